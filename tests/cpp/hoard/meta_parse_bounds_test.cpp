// The meta service's requests are counted on the wire before gRPC parses them: a request with
// more elements than a call may carry (at any depth, packed or not, known fields or not) is
// refused without being built, while the largest legal requests pass.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <grpcpp/support/byte_buffer.h>

#include "support/call_limits.h"
#include "support/meta_proto.h"

namespace {

namespace meta = hoard::meta;

// Wraps the bytes in a single-slice ByteBuffer, the form in which gRPC hands incoming request
// bytes to deserialization.
grpc::ByteBuffer Wire(const std::string& bytes)
{
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
}

// What the service's handler gets for request bytes of type T.
template <typename T>
grpc::StatusCode Parsed(const std::string& bytes)
{
    grpc::ByteBuffer buffer = Wire(bytes);
    T message;
    // Goes through SerializationTraits<T>, the hook gRPC calls for incoming messages, so the code
    // seen here is the one the handler's caller would get; only the error code is kept.
    return grpc::SerializationTraits<T>::Deserialize(&buffer, &message).error_code();
}

TEST(MetaParseBounds, RequestsWithTooManyElementsAreRefusedBeforeParsing)
{
    // Cases that loop with `i <= most` build most + 1 elements, exactly one over the limit.
    constexpr size_t most = hoard::kMaxElementsPerCall;
    struct Case {
        const char* what;
        std::function<std::string()> bytes;
        std::function<grpc::StatusCode(const std::string&)> parse;
        grpc::StatusCode expected;
    };
    // Each case pairs a builder of wire bytes with the parse for its message type and the status
    // that parse must give.
    const std::vector<Case> cases = {
        {"4096 keys of 8 bytes",
         [] {
             meta::KeyList keys;
             // Exactly kMaxKeysPerCall keys, the largest legal key list, which must still parse.
             for (size_t i = 0; i < hoard::kMaxKeysPerCall; ++i) {
                 keys.add_keys(std::string(8, 'k'));
             }
             return keys.SerializeAsString();
         },
         Parsed<meta::KeyList>, grpc::StatusCode::OK},
        {"one empty key more than the elements a call may carry",
         [] {
             meta::KeyList keys;
             // most + 1 empty keys keep the request as small as it can be, so a refusal comes from
             // the element count and not from the byte size.
             for (size_t i = 0; i <= most; ++i) {
                 keys.add_keys("");
             }
             return keys.SerializeAsString();
         },
         Parsed<meta::KeyList>, grpc::StatusCode::RESOURCE_EXHAUSTED},
        {"the largest finish: 4096 items with 8 checks each",
         [] {
             meta::PutFinishRequest finish;
             // Items and their nested checks together form the largest legal finish request, which
             // must not be refused.
             for (size_t i = 0; i < hoard::kMaxKeysPerCall; ++i) {
                 meta::FinishItem* item = finish.add_items();
                 item->set_key("key" + std::to_string(i));
                 for (int r = 0; r < 8; ++r) {
                     item->add_checks()->set_page_sum(r + 1);
                 }
             }
             return finish.SerializeAsString();
         },
         Parsed<meta::PutFinishRequest>, grpc::StatusCode::OK},
        {"one finish item with too many checks",
         [] {
             meta::PutFinishRequest finish;
             meta::FinishItem* item = finish.add_items();
             // All checks sit in one item, so the limit must hold for elements nested below the
             // top level, not only for top-level ones.
             for (size_t i = 0; i <= most; ++i) {
                 item->add_checks();
             }
             return finish.SerializeAsString();
         },
         Parsed<meta::PutFinishRequest>, grpc::StatusCode::RESOURCE_EXHAUSTED},
        {"a packed list of too many released reservations",
         [] {
             meta::ReserveRequest reserve;
             for (size_t i = 0; i <= most; ++i) {
                 // Packed values share one length-delimited field on the wire, yet each value must
                 // count as an element.
                 reserve.add_release(1);
             }
             return reserve.SerializeAsString();
         },
         Parsed<meta::ReserveRequest>, grpc::StatusCode::RESOURCE_EXHAUSTED},
        {"4096 released reservations of large ids",
         [] {
             meta::ReserveRequest reserve;
             for (size_t i = 0; i < hoard::kMaxKeysPerCall; ++i) {
                 // UINT64_MAX - i makes every varint as wide as it can be, so this is the largest
                 // legal packed list in bytes.
                 reserve.add_release(UINT64_MAX - i);
             }
             return reserve.SerializeAsString();
         },
         Parsed<meta::ReserveRequest>, grpc::StatusCode::OK},
        {"too many fields the schema does not know",
         [] {
             std::string bytes;
             // Fields the schema does not know are counted too, even though no generated member
             // would hold them.
             for (size_t i = 0; i <= most; ++i) {
                 bytes += std::string("\x78\x00", 2);  // field 15, varint 0
             }
             return bytes;
         },
         Parsed<meta::ClientRef>, grpc::StatusCode::RESOURCE_EXHAUSTED},
        {"a singular field sent many times (merged, not kept)",
         [] {
             std::string bytes;
             // The same singular field repeated most + 1 times still gives one value after
             // parsing, and the expected OK shows such repeats are not counted as elements.
             for (size_t i = 0; i <= most; ++i) {
                 bytes += std::string("\x08\x01", 2);  // client_id = 1
             }
             return bytes;
         },
         Parsed<meta::ClientRef>, grpc::StatusCode::OK},
        {"malformed bytes are left to the parser",
         [] { return std::string("\x0a\xff\xff", 3); }, Parsed<meta::KeyList>, grpc::StatusCode::INTERNAL},
    };
    // c.bytes() is called here, so each input is built only when its case runs.
    for (const Case& c : cases) {
        EXPECT_EQ(c.parse(c.bytes()), c.expected) << c.what;
    }
}

}  // namespace
