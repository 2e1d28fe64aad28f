#include "buffer_registry.h"

#include <cstdlib>
#include <vector>

#include "record_format.h"

namespace caskbox {

void *BufferRegistry::Allocate(uint64_t size) {
    uint64_t rounded = AlignUp(size == 0 ? 1 : size, kBlockSize);
    void *p = nullptr;
    if (posix_memalign(&p, kBlockSize, rounded) != 0) return nullptr;
    Shard &shard = ShardFor(p);
    try {
        std::lock_guard<std::mutex> lock(shard.mutex);
        shard.sizes.emplace(p, rounded);
    } catch (...) {
        std::free(p);
        return nullptr;
    }
    outstanding_.fetch_add(1, std::memory_order_relaxed);
    return p;
}

bool BufferRegistry::Free(void *address) {
    Shard &shard = ShardFor(address);
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        auto it = shard.sizes.find(address);
        if (it == shard.sizes.end()) return false;
        shard.sizes.erase(it);
    }
    outstanding_.fetch_sub(1, std::memory_order_relaxed);
    std::free(address);
    return true;
}

size_t BufferRegistry::FreeAll() {
    size_t count = 0;
    for (auto &shard : shards_) {
        std::vector<void *> victims;
        {
            std::lock_guard<std::mutex> lock(shard.mutex);
            for (auto &kv : shard.sizes) victims.push_back(kv.first);
            shard.sizes.clear();
        }
        for (void *p : victims) std::free(p);
        count += victims.size();
    }
    outstanding_.store(0);
    return count;
}

}  // namespace caskbox
