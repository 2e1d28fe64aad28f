// MetaParseBounds: the meta service's requests are counted before they are parsed. gRPC parses a
// request whole before the service sees it, and parsed protobuf costs far more than its wire
// form when it holds many small elements (an empty key: 2 bytes on the wire, about 60 in memory),
// so a message within the size limit could still cost some 30 times its size. Each request type
// here is walked on the wire first (no allocation): one that holds more repeated elements or
// unknown fields than kMaxElementsPerCall, at any depth, is refused with RESOURCE_EXHAUSTED
// before anything is built from it.
//
// Included by the generated hoard_meta.grpc.pb.h (protoc's additional_header_includes), so that
// every user of the service's types sees the same serialization.
#pragma once

#include <cstddef>

#include <google/protobuf/descriptor.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/byte_buffer.h>

#include "hoard_meta.pb.h"

namespace hoard {

// Whether buffer, a serialized message of type, holds at most max_elements repeated elements and
// unknown fields in all. A malformed message passes (the parser refuses it).
bool WithinParseBounds(const grpc::ByteBuffer& buffer, const google::protobuf::Descriptor* type,
                       size_t max_elements);

// Deserialize for a request of type T: counted first, parsed only within the bounds.
grpc::Status BoundedDeserialize(grpc::ByteBuffer* buffer, grpc::protobuf::MessageLite* message,
                                const google::protobuf::Descriptor* type,
                                grpc::Status (*parse)(grpc::ByteBuffer*, grpc::protobuf::MessageLite*));

}  // namespace hoard

#define HOARD_BOUNDED_PARSE(Type)                                                                          \
    namespace grpc {                                                                                       \
    template <>                                                                                            \
    class SerializationTraits<Type, void> {                                                                \
    public:                                                                                                \
        static Status Serialize(const protobuf::MessageLite& message, ByteBuffer* buffer, bool* own_buffer) \
        {                                                                                                  \
            return GenericSerialize<ProtoBufferWriter, Type>(message, buffer, own_buffer);                 \
        }                                                                                                  \
        static Status Deserialize(ByteBuffer* buffer, protobuf::MessageLite* message)                      \
        {                                                                                                  \
            return ::hoard::BoundedDeserialize(buffer, message, Type::descriptor(),                        \
                                               &GenericDeserialize<ProtoBufferReader, Type>);              \
        }                                                                                                  \
    };                                                                                                     \
    }

HOARD_BOUNDED_PARSE(::vor::hrd::meta::HealthRequest)
HOARD_BOUNDED_PARSE(::vor::hrd::meta::RegisterChallengeRequest)
HOARD_BOUNDED_PARSE(::vor::hrd::meta::RegisterClientRequest)
HOARD_BOUNDED_PARSE(::vor::hrd::meta::HeartbeatRequest)
HOARD_BOUNDED_PARSE(::vor::hrd::meta::MountSegmentRequest)
HOARD_BOUNDED_PARSE(::vor::hrd::meta::ClientRef)
HOARD_BOUNDED_PARSE(::vor::hrd::meta::GetSegmentsRequest)
HOARD_BOUNDED_PARSE(::vor::hrd::meta::PutStartRequest)
HOARD_BOUNDED_PARSE(::vor::hrd::meta::PutFinishRequest)
HOARD_BOUNDED_PARSE(::vor::hrd::meta::ReserveRequest)
HOARD_BOUNDED_PARSE(::vor::hrd::meta::PutPublishRequest)
HOARD_BOUNDED_PARSE(::vor::hrd::meta::LookupRequest)
HOARD_BOUNDED_PARSE(::vor::hrd::meta::KeyList)
HOARD_BOUNDED_PARSE(::vor::hrd::meta::LeaseRequest)

#undef HOARD_BOUNDED_PARSE
