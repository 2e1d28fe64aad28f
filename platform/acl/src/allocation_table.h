// AllocationTable: the live allocations of one memory kind (device memory, or pinned host memory).
//
// The simulator's "device memory" is ordinary host memory; this table is what makes it behave like
// device memory: copies and memsets are checked against it, so a device-side range that strays
// outside one live allocation is refused instead of scribbling over the host heap.
// Locking: one shared mutex guards the map and the per-device byte counts. Copies hold it shared
// while they touch device memory (see HoldShared), so Release cannot free a block under a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "acl_runtime.h"

namespace aclsim {

class AllocationTable {
public:
    static constexpr size_t kAlignment = 4096;

    explicit AllocationTable(const char *kind) : kind_(kind) {}
    AllocationTable(const AllocationTable &) = delete;
    AllocationTable &operator=(const AllocationTable &) = delete;

    // Allocates `size` bytes (aligned to kAlignment) charged to `device`; fails with
    // ACL_ERROR_BAD_ALLOC when the device would exceed `deviceLimit` bytes or the host is out of
    // memory.
    aclError Allocate(size_t size, int32_t device, uint64_t deviceLimit, void **out);
    // Frees a block handed out by Allocate; any other pointer is ACL_ERROR_INVALID_PARAM.
    aclError Release(void *ptr);

    // True when [ptr, ptr + length) lies inside one live allocation (length 0: ptr inside one).
    bool Contains(const void *ptr, size_t length) const;
    // Contains, and the device the allocation is charged to.
    bool DeviceOf(const void *ptr, size_t length, int32_t *device) const;
    // The same check for a caller that already holds the table through HoldShared.
    bool ContainsHeld(const void *ptr, size_t length) const;
    std::shared_lock<std::shared_mutex> HoldShared() const { return std::shared_lock(mutex_); }

    size_t LiveCount() const;
    uint64_t BytesOnDevice(int32_t device) const;
    const char *Kind() const { return kind_; }

private:
    struct Block {
        size_t size;
        int32_t device;
    };

    const char *kind_;
    mutable std::shared_mutex mutex_;
    std::map<uintptr_t, Block> blocks_;
    std::unordered_map<int32_t, uint64_t> bytesPerDevice_;
};

// Process-wide tables. Created on first use and never destroyed, so stream threads that outlive
// static destruction at exit never see a dead table.
AllocationTable &DeviceMemory();
AllocationTable &PinnedHostMemory();

}  // namespace aclsim
