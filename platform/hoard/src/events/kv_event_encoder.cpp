/*
 * Builds one msgpack batch of KV events in the shape vLLM decodes. EncodeKvEventBatch writes the
 * outer array and passes each event to PackAsArray or PackAsMap. Both of these use PackHashes for
 * the hash list. Packer wraps a msgpack buffer and remembers whether any write failed, so the
 * caller gets the whole batch or an empty string.
 */
#include "events/kv_event_encoder.h"

#include <msgpack.h>

#include <string_view>

#include "events/block_hash.h"

namespace hoard::events {
namespace {

constexpr std::string_view kMedium = "CPU";

class Packer {
public:
    Packer()
    {
        msgpack_sbuffer_init(&buffer_);
        msgpack_packer_init(&packer_, &buffer_, msgpack_sbuffer_write);
    }
    ~Packer() { msgpack_sbuffer_destroy(&buffer_); }
    // Not copyable, because packer_ keeps a pointer to buffer_ inside the same object.
    Packer(const Packer&) = delete;
    Packer& operator=(const Packer&) = delete;

    void Array(size_t n) { Check(msgpack_pack_array(&packer_, n)); }
    void Map(size_t n) { Check(msgpack_pack_map(&packer_, n)); }
    void Nil() { Check(msgpack_pack_nil(&packer_)); }
    void Uint(uint64_t v) { Check(msgpack_pack_uint64(&packer_, v)); }
    void Int(int64_t v) { Check(msgpack_pack_int64(&packer_, v)); }
    void Double(double v) { Check(msgpack_pack_double(&packer_, v)); }
    void Str(std::string_view s)
    {
        Check(msgpack_pack_str(&packer_, s.size()));
        Check(msgpack_pack_str_body(&packer_, s.data(), s.size()));
    }
    void Bin(std::string_view b)
    {
        Check(msgpack_pack_bin(&packer_, b.size()));
        Check(msgpack_pack_bin_body(&packer_, b.data(), b.size()));
    }
    std::string Take() const { return ok_ ? std::string(buffer_.data, buffer_.size) : std::string(); }

private:
    // Once any write fails, ok_ stays false; later writes still run, and Take returns an empty
    // string.
    void Check(int rc) { ok_ = ok_ && rc == 0; }

    msgpack_sbuffer buffer_;
    msgpack_packer packer_;
    bool ok_ = true;
};

// Only digits and lower-case letters reach this, since BlockHash::hex is always lower-case.
int HexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The whole hash as big-endian bytes (vLLM's bytes hashes, such as a sha256 digest); an odd
// number of hex digits gets a leading zero.
std::string HashBytes(const BlockHash& hash)
{
    const std::string& hex = hash.hex;
    std::string bytes((hex.size() + 1) / 2, '\0');
    size_t digit = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        int high = 0;
        // With an odd digit count, the first byte gets only a low digit. Example: "fff" gives two
        // bytes, 0x0f then 0xff, while "ff" gives one byte, 0xff.
        if (i > 0 || hex.size() % 2 == 0) {
            high = HexValue(hex[digit++]);
        }
        const int low = HexValue(hex[digit++]);
        bytes[i] = static_cast<char>((high << 4) | low);
    }
    return bytes;
}

void PackHashes(Packer& p, const KvEvent& event, const KvEventFormat& format)
{
    const BlockHash hash = BlockHashOfKey(event.key);
    // Each event names exactly one block, so the hash list always has one element.
    p.Array(1);
    if (format.hash_as_int) {
        p.Uint(hash.low64);
    } else {
        p.Bin(HashBytes(hash));
    }
}

void PackAsArray(Packer& p, const KvEvent& event, const KvEventFormat& format)
{
    switch (event.kind) {
    case KvEventKind::kStored:
        // Eight elements: the tag and seven fields. The count must match the values packed below,
        // or a decoder misreads the rest of the stream.
        p.Array(8);
        p.Str("BlockStored");
        PackHashes(p, event, format);
        p.Nil();      // parent_block_hash
        p.Array(0);   // token_ids
        p.Uint(format.block_size);
        p.Nil();      // lora_id
        p.Str(kMedium);
        p.Nil();      // lora_name
        break;
    case KvEventKind::kRemoved:
        p.Array(3);
        p.Str("BlockRemoved");
        PackHashes(p, event, format);
        p.Str(kMedium);
        break;
    case KvEventKind::kCleared:
        p.Array(1);
        p.Str("AllBlocksCleared");
        break;
    }
}

void PackAsMap(Packer& p, const KvEvent& event, const KvEventFormat& format)
{
    const bool model = !format.model_name.empty();
    const bool tenant = !format.tenant_id.empty();
    const size_t tags = (model ? 1 : 0) + (tenant ? 1 : 0);
    auto pack_tags = [&] {
        if (model) {
            p.Str("model_name");
            p.Str(format.model_name);
        }
        if (tenant) {
            p.Str("tenant_id");
            p.Str(format.tenant_id);
        }
    };
    switch (event.kind) {
    case KvEventKind::kStored: {
        const bool backend = !event.backend_id.empty();
        // Eight fixed pairs plus one per optional tag and for backend_id. Every conditional pair
        // written below must be counted here. Example: model set, tenant empty and backend set
        // gives 10.
        p.Map(8 + tags + (backend ? 1 : 0));
        p.Str("type");
        p.Str("BlockStored");
        p.Str("block_hashes");
        PackHashes(p, event, format);
        p.Str("parent_block_hash");
        p.Nil();
        p.Str("token_ids");
        p.Array(0);
        p.Str("block_size");
        p.Uint(format.block_size);
        p.Str("lora_id");
        p.Nil();
        p.Str("medium");
        p.Str(kMedium);
        p.Str("lora_name");
        p.Nil();
        pack_tags();
        if (backend) {
            p.Str("backend_id");
            p.Str(event.backend_id);
        }
        break;
    }
    case KvEventKind::kRemoved:
        p.Map(3 + tags);
        p.Str("type");
        p.Str("BlockRemoved");
        p.Str("block_hashes");
        PackHashes(p, event, format);
        p.Str("medium");
        p.Str(kMedium);
        pack_tags();
        break;
    case KvEventKind::kCleared:
        p.Map(1 + tags);
        p.Str("type");
        p.Str("AllBlocksCleared");
        pack_tags();
        break;
    }
}

}  // namespace

std::string EncodeKvEventBatch(double timestamp, const KvEvent* events, size_t count,
                               const KvEventFormat& format)
{
    Packer p;
    p.Array(3);
    p.Double(timestamp);
    // count may be 0, which gives an empty event list.
    p.Array(count);
    for (size_t i = 0; i < count; ++i) {
        // The format is fixed for the whole batch, so array and map events are never mixed in one
        // message.
        if (format.array_like) {
            PackAsArray(p, events[i], format);
        } else {
            PackAsMap(p, events[i], format);
        }
    }
    p.Int(format.data_parallel_rank);
    return p.Take();
}

}  // namespace hoard::events
