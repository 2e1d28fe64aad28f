// Test side of the meta service's KV event stream: a ZeroMQ SUB socket, a replay request as vLLM's
// subscriber sends it, and msgpack decoded into a plain tree, so that tests check the bytes a vLLM
// consumer would get.
#pragma once

#include <msgpack.h>
#include <zmq.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace hoard_test {

struct Value {
    enum Kind { kNil, kBool, kUint, kInt, kDouble, kStr, kBin, kArray, kMap } kind = kNil;
    bool b = false;
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0;
    std::string s;  // kStr and kBin
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> fields;  // kMap with string keys, in order

    const Value* Field(const std::string& name) const
    {
        for (const auto& [k, v] : fields) {
            if (k == name) return &v;
        }
        return nullptr;
    }
};

inline Value FromObject(const msgpack_object& o)
{
    Value v;
    switch (o.type) {
    case MSGPACK_OBJECT_NIL: v.kind = Value::kNil; break;
    case MSGPACK_OBJECT_BOOLEAN: v.kind = Value::kBool; v.b = o.via.boolean; break;
    case MSGPACK_OBJECT_POSITIVE_INTEGER: v.kind = Value::kUint; v.u = o.via.u64; break;
    case MSGPACK_OBJECT_NEGATIVE_INTEGER: v.kind = Value::kInt; v.i = o.via.i64; break;
    case MSGPACK_OBJECT_FLOAT32:
    case MSGPACK_OBJECT_FLOAT64: v.kind = Value::kDouble; v.d = o.via.f64; break;
    case MSGPACK_OBJECT_STR: v.kind = Value::kStr; v.s.assign(o.via.str.ptr, o.via.str.size); break;
    case MSGPACK_OBJECT_BIN: v.kind = Value::kBin; v.s.assign(o.via.bin.ptr, o.via.bin.size); break;
    case MSGPACK_OBJECT_ARRAY:
        v.kind = Value::kArray;
        for (uint32_t n = 0; n < o.via.array.size; ++n) v.items.push_back(FromObject(o.via.array.ptr[n]));
        break;
    case MSGPACK_OBJECT_MAP:
        v.kind = Value::kMap;
        for (uint32_t n = 0; n < o.via.map.size; ++n) {
            const msgpack_object& key = o.via.map.ptr[n].key;
            std::string name = key.type == MSGPACK_OBJECT_STR ? std::string(key.via.str.ptr, key.via.str.size)
                                                              : std::string("<not a string>");
            v.fields.emplace_back(std::move(name), FromObject(o.via.map.ptr[n].val));
        }
        break;
    default: v.kind = Value::kNil; v.s = "<unexpected type>"; break;
    }
    return v;
}

// The one msgpack object that fills bytes exactly, or nothing.
inline std::optional<Value> Decode(const std::string& bytes)
{
    msgpack_unpacked result;
    msgpack_unpacked_init(&result);
    size_t offset = 0;
    std::optional<Value> value;
    if (msgpack_unpack_next(&result, bytes.data(), bytes.size(), &offset) == MSGPACK_UNPACK_SUCCESS &&
        offset == bytes.size()) {
        value = FromObject(result.data);
    }
    msgpack_unpacked_destroy(&result);
    return value;
}

inline uint64_t BigEndian(const std::string& bytes)
{
    uint64_t value = 0;
    for (unsigned char byte : bytes) value = (value << 8) | byte;
    return value;
}

// Receives the frames of one message on socket, waiting at most timeout_ms; empty when none came.
inline std::vector<std::string> ReceiveFrames(void* socket, int timeout_ms)
{
    std::vector<std::string> frames;
    zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, timeout_ms) <= 0) {
        return frames;
    }
    for (;;) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        if (zmq_msg_recv(&part, socket, 0) < 0) {
            zmq_msg_close(&part);
            break;
        }
        frames.emplace_back(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
        const bool more = zmq_msg_more(&part) != 0;
        zmq_msg_close(&part);
        if (!more) break;
    }
    return frames;
}

// What a replay request brought: the batches [sequence, payload] in the order they came, and
// whether the end marker (sequence -1, empty payload) closed them.
struct ReplayAnswer {
    std::vector<std::pair<uint64_t, std::string>> batches;
    bool ended = false;
    bool well_formed = true;  // every reply had two frames
};

// Asks a replay endpoint for everything from start on, in the frames of vLLM's replay protocol: the
// request is an empty delimiter and the number as 8 big-endian bytes (what a REQ socket sends),
// each reply a delimiter, a sequence number and a payload. A DEALER socket, since a REQ socket
// takes only the first of several replies. Waits at most timeout_ms for each reply.
inline ReplayAnswer Replay(const std::string& endpoint, uint64_t start, int timeout_ms = 10000)
{
    ReplayAnswer answer;
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_DEALER);
    const int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    unsigned char request[8];
    for (int i = 0; i < 8; ++i) request[i] = static_cast<unsigned char>(start >> (56 - 8 * i));
    if (zmq_connect(socket, endpoint.c_str()) == 0 && zmq_send(socket, "", 0, ZMQ_SNDMORE) == 0 &&
        zmq_send(socket, request, sizeof request, 0) == 8) {
        for (;;) {
            std::vector<std::string> frames = ReceiveFrames(socket, timeout_ms);
            if (frames.empty()) break;
            if (frames.size() != 3 || !frames[0].empty() || frames[1].size() != 8) {
                answer.well_formed = false;
                break;
            }
            if (frames[1] == std::string(8, '\xff')) {
                answer.ended = frames[2].empty();
                break;
            }
            answer.batches.emplace_back(BigEndian(frames[1]), std::move(frames[2]));
        }
    }
    zmq_close(socket);
    zmq_ctx_term(context);
    return answer;
}

// A block hash of the stream as one comparable text: an int's decimal digits, or "b:" and the
// bytes; "" for a value that is neither (a hash of the wrong type).
inline std::string HashText(const Value& hash)
{
    if (hash.kind == Value::kUint) return std::to_string(hash.u);
    if (hash.kind == Value::kBin) return "b:" + hash.s;
    return "";
}

// What a KV-aware router knows after reading a stream: the blocks stored and not removed since
// the last AllBlocksCleared. Events are read in either form (tagged maps or tagged arrays).
struct BlockIndex {
    std::set<std::string> blocks;
    size_t clears = 0;
    std::vector<std::string> types;  // every event's type, in order

    // False for a batch that is not [ts, [event...], rank] or an event it cannot read.
    bool Apply(const Value& batch)
    {
        if (batch.kind != Value::kArray || batch.items.size() != 3 || batch.items[1].kind != Value::kArray) {
            return false;
        }
        for (const Value& event : batch.items[1].items) {
            std::string type;
            const Value* hashes = nullptr;
            if (event.kind == Value::kMap) {
                if (const Value* t = event.Field("type")) type = t->s;
                hashes = event.Field("block_hashes");
            } else if (event.kind == Value::kArray && !event.items.empty()) {
                type = event.items[0].s;
                if (event.items.size() > 1) hashes = &event.items[1];
            } else {
                return false;
            }
            types.push_back(type);
            if (type == "AllBlocksCleared") {
                blocks.clear();
                ++clears;
                continue;
            }
            if (hashes == nullptr || hashes->kind != Value::kArray) return false;
            for (const Value& hash : hashes->items) {
                const std::string text = HashText(hash);
                if (text.empty()) return false;
                if (type == "BlockStored") {
                    blocks.insert(text);
                } else if (type == "BlockRemoved") {
                    blocks.erase(text);
                } else {
                    return false;
                }
            }
        }
        return true;
    }
};

class Subscriber {
public:
    Subscriber(const std::string& endpoint, const std::string& topic)
    {
        context_ = zmq_ctx_new();
        socket_ = zmq_socket(context_, ZMQ_SUB);
        const int linger = 0;
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(socket_, ZMQ_SUBSCRIBE, topic.data(), topic.size());
        connected_ = zmq_connect(socket_, endpoint.c_str()) == 0;
    }
    ~Subscriber()
    {
        zmq_close(socket_);
        zmq_ctx_term(context_);
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    bool connected() const { return connected_; }

    // The frames of the next message, waiting at most timeout_ms; empty when none came.
    std::vector<std::string> Receive(int timeout_ms) { return ReceiveFrames(socket_, timeout_ms); }

private:
    void* context_ = nullptr;
    void* socket_ = nullptr;
    bool connected_ = false;
};

}  // namespace hoard_test
