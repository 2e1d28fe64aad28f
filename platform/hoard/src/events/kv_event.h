// One change of the store as KV events tell it, and how the stream is shaped.
#pragma once

#include <cstdint>
#include <string>

namespace hoard::events {

enum class KvEventKind : uint8_t { kStored, kRemoved, kCleared };

struct KvEvent {
    KvEventKind kind = KvEventKind::kStored;
    std::string key;         // empty for kCleared
    std::string backend_id;  // the writer's, for kStored
};

struct KvEventFormat {
    bool hash_as_int = true;   // block hashes as unsigned 64-bit integers, else as bytes
    uint32_t block_size = 0;   // sent as it is (0: not configured)
    std::string model_name;    // empty: left out
    std::string tenant_id;     // empty: left out
    // Events as tagged arrays (vLLM 0.9 to 0.23) instead of tagged maps (vLLM 0.24 and later).
    bool array_like = false;
    int32_t data_parallel_rank = 0;
};

}  // namespace hoard::events
