/*
 * Hands out page-aligned anonymous mappings that are pre-faulted with MAP_POPULATE and rounded up
 * to a size class, and keeps buffers that are given back in per-class free lists. Take reuses a
 * cached buffer of the same class before it maps a new one. Give must receive the class capacity,
 * because that value is both the free-list key and the munmap length.
 */
#include "aligned_buffer_pool.h"

#include <sys/mman.h>

#include <bit>

namespace caskbox {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kSmallLimit = 64 * 1024;

}  // namespace

AlignedBufferPool::~AlignedBufferPool() {
    for (auto &[capacity, buffers] : free_) {
        for (void *b : buffers) Release(b, capacity);
    }
}

uint64_t AlignedBufferPool::ClassSize(uint64_t size) {
    if (size <= kPage) return kPage;
    // Between one page and 64 KiB, sizes round up to a power of two; for example, 5000 becomes
    // 8192.
    if (size <= kSmallLimit) return std::bit_ceil(size);
    const uint64_t step = std::bit_floor(size) / 4;
    // Rounds up to a quarter of the largest power of two not above size; for example, 100000 gives
    // step 16384 and 114688.
    return (size + step - 1) / step * step;
}

void *AlignedBufferPool::Take(uint64_t size) {
    const uint64_t capacity = ClassSize(size);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = free_.find(capacity);
        if (it != free_.end() && !it->second.empty()) {
            void *b = it->second.back();
            it->second.pop_back();
            // Keeps cached_ equal to the total capacity of all buffers in the free lists.
            cached_ -= capacity;
            return b;
        }
    }
    // Mapping happens outside the lock; a failed mmap returns null instead of MAP_FAILED.
    void *b = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return b == MAP_FAILED ? nullptr : b;
}

void AlignedBufferPool::Give(void *buffer, uint64_t capacity) {
    if (buffer == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once the cap would be exceeded, the buffer is unmapped rather than cached.
        if (cached_ + capacity <= maxCached_) {
            try {
                free_[capacity].push_back(buffer);
                cached_ += capacity;
                return;
            } catch (...) {
                // no room for the bookkeeping: unmap instead
            }
        }
    }
    Release(buffer, capacity);
}

void AlignedBufferPool::Release(void *buffer, uint64_t capacity) {
    if (buffer != nullptr) munmap(buffer, capacity);
}

uint64_t AlignedBufferPool::CachedBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cached_;
}

}  // namespace caskbox
