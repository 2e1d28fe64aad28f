/*
 * Walks a serialized request on the wire without building it, counting unknown fields and repeated
 * elements at every depth. CountMessage follows the message's descriptor through tags and recurses
 * into nested messages, each confined to its declared length. CountPacked counts the elements of
 * packed fields. BoundedDeserialize refuses only an over-count; malformed input is passed on to
 * the real parser to refuse.
 */
#include "support/meta_parse_bounds.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <string>

#include "support/call_limits.h"

namespace hoard {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;

// Protobuf's own nesting limit: deeper messages do not parse anyway.
constexpr int kMaxDepth = 100;

// kOver stops the walk at once. kMalformed also stops it, but is reported as within bounds.
enum class Walk { kWithin, kOver, kMalformed };

// Counts the elements of the packed field of length bytes in: varints end in a byte below 0x80.
Walk CountPacked(CodedInputStream& in, const FieldDescriptor& field, uint32_t length, size_t& elements, size_t most)
{
    const WireFormatLite::WireType element = WireFormatLite::WireTypeForFieldType(
        static_cast<WireFormatLite::FieldType>(field.type()));
    if (element == WireFormatLite::WIRETYPE_FIXED32 || element == WireFormatLite::WIRETYPE_FIXED64) {
        // Fixed-width elements are counted by size: 40 bytes of fixed64 are 5 elements.
        elements += length / (element == WireFormatLite::WIRETYPE_FIXED32 ? 4 : 8);
        return in.Skip(static_cast<int>(length)) ? (elements > most ? Walk::kOver : Walk::kWithin) : Walk::kMalformed;
    }
    const void* data = nullptr;
    int size = 0;
    while (length > 0) {
        // Only bytes already buffered are scanned, without copying. No more data before length
        // runs out means the field is truncated.
        if (!in.GetDirectBufferPointer(&data, &size) || size <= 0) {
            return Walk::kMalformed;
        }
        const uint32_t take = std::min<uint32_t>(length, static_cast<uint32_t>(size));
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (uint32_t i = 0; i < take; ++i) {
            // Every varint ends in exactly one byte below 0x80, so bytes 0x96 0x01 0x05 count as
            // two elements.
            elements += bytes[i] < 0x80 ? 1 : 0;
        }
        in.Skip(static_cast<int>(take));
        length -= take;
        if (elements > most) {
            return Walk::kOver;
        }
    }
    return Walk::kWithin;
}

Walk CountMessage(CodedInputStream& in, const Descriptor* type, int depth, size_t& elements, size_t most)
{
    if (depth > kMaxDepth) {
        return Walk::kMalformed;
    }
    for (;;) {
        const uint32_t tag = in.ReadTag();
        // A zero tag also stops a nested walk before its limit; the caller checks that below.
        if (tag == 0) {
            return Walk::kWithin;  // the end (or a malformed tag: the parser says which)
        }
        const auto wire = WireFormatLite::GetTagWireType(tag);
        const FieldDescriptor* field =
            type != nullptr ? type->FindFieldByNumber(static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)))
                            : nullptr;
        const bool delimited = wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
        // An unknown field and each unpacked repeated entry count once. Packed entries are counted
        // element by element in CountPacked instead.
        if (field == nullptr) {
            ++elements;  // kept as an unknown field
        } else if (field->is_repeated() && !(delimited && field->is_packable())) {
            ++elements;
        }
        Walk walk = Walk::kWithin;
        if (field != nullptr && delimited && field->is_packable() && field->is_repeated()) {
            uint32_t length = 0;
            if (!in.ReadVarint32(&length)) {
                return Walk::kMalformed;
            }
            walk = CountPacked(in, *field, length, elements, most);
        } else if (field != nullptr && delimited && field->type() == FieldDescriptor::TYPE_MESSAGE) {
            uint32_t length = 0;
            if (!in.ReadVarint32(&length)) {
                return Walk::kMalformed;
            }
            // The limit keeps the nested walk inside the submessage's declared bytes.
            const CodedInputStream::Limit limit = in.PushLimit(static_cast<int>(length));
            walk = CountMessage(in, field->message_type(), depth + 1, elements, most);
            // A walk that ended on a zero tag before reaching the limit has not consumed the
            // submessage; it is accepted only when no bytes remain up to the limit.
            if (walk == Walk::kWithin && !in.ConsumedEntireMessage()) {
                walk = in.BytesUntilLimit() == 0 ? Walk::kWithin : Walk::kMalformed;
            }
            in.PopLimit(limit);
        } else if (!WireFormatLite::SkipField(&in, tag)) {
            return Walk::kMalformed;
        }
        if (walk != Walk::kWithin) {
            return walk;
        }
        if (elements > most) {
            return Walk::kOver;
        }
    }
}

}  // namespace

bool WithinParseBounds(const grpc::ByteBuffer& buffer, const Descriptor* type, size_t max_elements)
{
    // The reader needs a non-const buffer. If it cannot be set up, the message is let through and
    // the parser reports the problem.
    grpc::ProtoBufferReader reader(const_cast<grpc::ByteBuffer*>(&buffer));
    if (!reader.status().ok()) {
        return true;
    }
    CodedInputStream in(&reader);
    size_t elements = 0;
    return CountMessage(in, type, 0, elements, max_elements) != Walk::kOver;
}

grpc::Status BoundedDeserialize(grpc::ByteBuffer* buffer, grpc::protobuf::MessageLite* message,
                                const Descriptor* type,
                                grpc::Status (*parse)(grpc::ByteBuffer*, grpc::protobuf::MessageLite*))
{
    // A null buffer goes straight to the parser. An over-count frees the buffer's contents and
    // refuses the call without parsing.
    if (buffer != nullptr && !WithinParseBounds(*buffer, type, kMaxElementsPerCall)) {
        buffer->Clear();
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "request holds more elements than one call may carry (" +
                                std::to_string(kMaxElementsPerCall) + ")");
    }
    return parse(buffer, message);
}

}  // namespace hoard
