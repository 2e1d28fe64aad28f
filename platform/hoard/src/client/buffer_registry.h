// BufferRegistry: the caller memory ranges that the zero-copy calls may touch. Ranges never
// overlap; a transfer must lie inside one of them. Thread-safe (readers share the lock).
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>

namespace hoard::client {

class BufferRegistry {
public:
    int32_t Register(uint64_t address, uint64_t size);
    int32_t Unregister(uint64_t address, uint64_t size);
    // True when [address, address + size) lies inside one registered range (size 0: always).
    bool Covers(uint64_t address, uint64_t size) const;
    void Clear();

private:
    mutable std::shared_mutex mutex_;
    std::map<uint64_t, uint64_t> ranges_;  // start -> end (exclusive)
};

}  // namespace hoard::client
