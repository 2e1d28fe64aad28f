// BufferRegistry: the caller memory ranges that the zero-copy calls may touch, each host memory
// or device memory of one accelerator device. Ranges never overlap; a transfer must lie inside one
// of them. Thread-safe (readers share the lock).
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>

namespace hoard::client {

class BufferRegistry {
public:
    static constexpr int32_t kHost = -1;

    // device: kHost, or the accelerator device whose memory the range is.
    int32_t Register(uint64_t address, uint64_t size, int32_t device = kHost);
    int32_t Unregister(uint64_t address, uint64_t size);
    // True when [address, address + size) lies inside one registered range (size 0: always).
    bool Covers(uint64_t address, uint64_t size) const;
    // Covers, and the memory kind of the range that holds it (kHost for size 0).
    bool Find(uint64_t address, uint64_t size, int32_t& device) const;
    void Clear();

private:
    mutable std::shared_mutex mutex_;
    struct Range {
        uint64_t end;  // exclusive
        int32_t device;
    };
    std::map<uint64_t, Range> ranges_;  // by start
};

}  // namespace hoard::client
