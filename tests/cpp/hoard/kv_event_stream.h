// Test side of the meta service's KV event stream: a ZeroMQ SUB socket, and msgpack decoded into
// a plain tree, so that tests check the bytes a vLLM consumer would get.
#pragma once

#include <msgpack.h>
#include <zmq.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hoard_test {

struct MapEntry;

struct Value {
    enum Kind { kNil, kBool, kUint, kInt, kDouble, kStr, kArray, kMap } kind = kNil;
    bool b = false;
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0;
    std::string s;
    std::vector<Value> items;
    // kMap with string keys, in order. (Entries are a struct of their own, completed after Value:
    // a std::pair holding Value, named inside Value, asks whether Value is destructible before it
    // is complete, which clang's standard-library checks refuse.)
    std::vector<MapEntry> fields;

    const Value* Field(const std::string& name) const;
};

struct MapEntry {
    std::string name;
    Value value;
};

inline const Value* Value::Field(const std::string& name) const
{
    for (const MapEntry& entry : fields) {
        if (entry.name == name) return &entry.value;
    }
    return nullptr;
}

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
            v.fields.push_back(MapEntry{std::move(name), FromObject(o.via.map.ptr[n].val)});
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
    std::vector<std::string> Receive(int timeout_ms)
    {
        std::vector<std::string> frames;
        zmq_pollitem_t item{socket_, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, timeout_ms) <= 0) {
            return frames;
        }
        for (;;) {
            zmq_msg_t part;
            zmq_msg_init(&part);
            if (zmq_msg_recv(&part, socket_, 0) < 0) {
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

private:
    void* context_ = nullptr;
    void* socket_ = nullptr;
    bool connected_ = false;
};

}  // namespace hoard_test
