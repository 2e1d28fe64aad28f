// AlignedBufferPool: 4096-aligned, pre-faulted buffers that are reused instead of freed.
//
// Responsible for: handing out page-aligned anonymous mappings whose pages are already present
// (MAP_POPULATE), so that neither a direct read into them nor the caller's first touch faults page
// by page; keeping buffers that are given back in free lists by size class, up to a bounded number
// of cached bytes (beyond it they are unmapped), and unmapping everything cached at destruction.
// Size classes: powers of two up to 64 KiB, then four steps per power of two (at most 25 % slack).
// Locking: `mutex_` guards the free lists and `cached_`; mapping and unmapping happen outside it.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace caskbox {

class AlignedBufferPool {
public:
    explicit AlignedBufferPool(uint64_t maxCachedBytes) : maxCached_(maxCachedBytes) {}
    ~AlignedBufferPool();
    AlignedBufferPool(const AlignedBufferPool &) = delete;
    AlignedBufferPool &operator=(const AlignedBufferPool &) = delete;

    // The capacity of the buffer that Take(size) hands out.
    static uint64_t ClassSize(uint64_t size);

    // A buffer of ClassSize(size) bytes, reused when one is cached; null when out of memory.
    void *Take(uint64_t size);
    // Gives back a buffer from Take together with its ClassSize; it is cached or unmapped.
    void Give(void *buffer, uint64_t capacity);
    // Unmaps a buffer from Take without caching it.
    static void Release(void *buffer, uint64_t capacity);

    uint64_t CachedBytes() const;
    uint64_t MaxCachedBytes() const { return maxCached_; }

private:
    const uint64_t maxCached_;
    mutable std::mutex mutex_;
    std::unordered_map<uint64_t, std::vector<void *>> free_;  // guarded by mutex_; by class size
    uint64_t cached_ = 0;                                     // guarded by mutex_
};

}  // namespace caskbox
