// StagingPool: host buffers that device transfers stage their bytes through, kept for the next
// transfer. A fresh buffer per call costs a page fault per 4 KiB (the allocator hands large blocks
// back to the kernel when they are freed), more than the copy itself; a kept buffer is warm.
// Bounded: at most kMaxIdleBytes stay idle, larger leftovers are freed. Thread-safe (mutex_ guards
// the idle list).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace hoard::client {

class StagingPool {
public:
    static constexpr uint64_t kMaxIdleBytes = uint64_t{512} << 20;

    struct Buffer {
        std::unique_ptr<uint8_t[]> data;
        uint64_t size = 0;
    };

    // A buffer of at least bytes (an idle one no more than twice as large, else a new one); an
    // empty Buffer when the host is out of memory.
    Buffer Take(uint64_t bytes);
    void GiveBack(Buffer buffer);
    uint64_t IdleBytes() const;

private:
    mutable std::mutex mutex_;
    std::vector<Buffer> idle_;
    uint64_t idleBytes_ = 0;
};

}  // namespace hoard::client
