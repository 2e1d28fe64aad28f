// BufferRegistry: the engine-owned buffers that CaskBatchGet hands out for null buffer entries.
//
// Responsible for: handing out 4096-aligned buffers (from an AlignedBufferPool, so a buffer given
// back is reused, pre-faulted, by a later batch get instead of being mapped and faulted in again),
// remembering every address handed out until it is given back with CaskBatchGetFree, refusing (not
// crashing on) addresses it never handed out or that were already given back, and unmapping
// whatever is still outstanding when the engine stops.
// Locking: the addresses are spread over shards by address; each Shard::mutex guards its map and
// is held only for the map operation (the pool has its own lock).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "aligned_buffer_pool.h"

namespace caskbox {

class BufferRegistry {
public:
    // `cachedBytes`: how many bytes of given-back buffers are kept for reuse.
    explicit BufferRegistry(uint64_t cachedBytes) : pool_(cachedBytes) {}
    ~BufferRegistry() { FreeAll(); }

    // A tracked buffer of at least `size` bytes (at least `size` rounded up to 4096), or null.
    // `capacity` (optional) receives its usable size.
    void *Allocate(uint64_t size, uint64_t *capacity = nullptr);
    // Gives a tracked buffer back; false when `address` is not tracked.
    bool Free(void *address);
    // Stops tracking a buffer without unmapping it, for good: the kernel may still write into it.
    // False when `address` is not tracked.
    bool Abandon(void *address);
    // Unmaps everything outstanding; returns how many buffers that was.
    size_t FreeAll();
    uint64_t Outstanding() const { return outstanding_.load(std::memory_order_relaxed); }
    uint64_t CachedBytes() const { return pool_.CachedBytes(); }

private:
    static constexpr size_t kShards = 16;
    struct Shard {
        std::mutex mutex;
        std::unordered_map<void *, uint64_t> sizes;  // guarded by mutex; address -> capacity
    };
    Shard &ShardFor(void *address) {
        return shards_[(reinterpret_cast<uintptr_t>(address) >> 12) % kShards];
    }
    AlignedBufferPool pool_;
    std::array<Shard, kShards> shards_;
    std::atomic<uint64_t> outstanding_{0};
};

}  // namespace caskbox
