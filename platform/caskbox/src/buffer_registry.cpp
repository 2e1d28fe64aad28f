/*
 * Keeps the engine-owned buffers in sixteen address-keyed maps. Allocate takes a buffer from the
 * pool and records its rounded capacity. Free looks the address up, removes it and gives the
 * buffer back to the pool with that capacity. Abandon only removes the record. FreeAll empties
 * every shard and releases the buffers directly instead of pooling them.
 */
#include "buffer_registry.h"

#include <vector>

namespace caskbox {

void *BufferRegistry::Allocate(uint64_t size, uint64_t *capacity) {
    const uint64_t rounded = AlignedBufferPool::ClassSize(size);
    void *p = pool_.Take(size);
    if (p == nullptr) return nullptr;
    Shard &shard = ShardFor(p);
    // The map insert can throw. The buffer then goes back to the pool and the caller gets null, so
    // nothing is handed out untracked.
    try {
        std::lock_guard<std::mutex> lock(shard.mutex);
        shard.sizes.emplace(p, rounded);
    } catch (...) {
        pool_.Give(p, rounded);
        return nullptr;
    }
    outstanding_.fetch_add(1, std::memory_order_relaxed);
    if (capacity != nullptr) *capacity = rounded;
    return p;
}

bool BufferRegistry::Free(void *address) {
    Shard &shard = ShardFor(address);
    uint64_t capacity = 0;
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        auto it = shard.sizes.find(address);
        if (it == shard.sizes.end()) return false;
        capacity = it->second;
        shard.sizes.erase(it);
    }
    outstanding_.fetch_sub(1, std::memory_order_relaxed);
    pool_.Give(address, capacity);
    return true;
}

bool BufferRegistry::Abandon(void *address) {
    Shard &shard = ShardFor(address);
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        if (shard.sizes.erase(address) == 0) return false;
    }
    outstanding_.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

size_t BufferRegistry::FreeAll() {
    size_t count = 0;
    for (auto &shard : shards_) {
        std::unordered_map<void *, uint64_t> victims;
        {
            std::lock_guard<std::mutex> lock(shard.mutex);
            victims.swap(shard.sizes);
        }
        for (auto &[p, capacity] : victims) AlignedBufferPool::Release(p, capacity);
        count += victims.size();
    }
    // Set to zero rather than counted down, because every shard was just emptied.
    outstanding_.store(0);
    return count;
}

}  // namespace caskbox
