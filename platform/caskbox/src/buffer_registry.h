// BufferRegistry: the engine-owned buffers that CaskBatchGet hands out for null buffer entries.
//
// Responsible for: allocating 4096-aligned buffers, remembering every address handed out until it
// is given back with CaskBatchGetFree, refusing (not crashing on) addresses it never handed out or
// that were already freed, and freeing whatever is still outstanding when the engine stops.
// Locking: the addresses are spread over shards by address; each Shard::mutex guards its map and
// is held only for the map operation (allocation and free() happen outside it).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace caskbox {

class BufferRegistry {
public:
    ~BufferRegistry() { FreeAll(); }

    // A tracked buffer of at least `size` bytes (rounded up to 4096), or null.
    void *Allocate(uint64_t size);
    // Gives a tracked buffer back; false when `address` is not tracked.
    bool Free(void *address);
    // Frees everything outstanding; returns how many buffers that was.
    size_t FreeAll();
    uint64_t Outstanding() const { return outstanding_.load(std::memory_order_relaxed); }

private:
    static constexpr size_t kShards = 16;
    struct Shard {
        std::mutex mutex;
        std::unordered_map<void *, uint64_t> sizes;  // guarded by mutex
    };
    Shard &ShardFor(void *address) {
        return shards_[(reinterpret_cast<uintptr_t>(address) >> 12) % kShards];
    }
    std::array<Shard, kShards> shards_;
    std::atomic<uint64_t> outstanding_{0};
};

}  // namespace caskbox
