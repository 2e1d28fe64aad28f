// AllocationTable: the live allocations of one memory kind (device memory, or pinned host memory).
//
// The simulator's "device memory" is ordinary host memory; this table is what makes it behave like
// device memory: copies and memsets are checked against it, so a device-side range that strays
// outside one live allocation is refused instead of scribbling over the host heap.
// Blocks are mapped pages of their own (mmap), so that one can be shared with another process in
// place: Export moves a block's pages into a memory file at the same address and names it by an
// export key; Import maps such a file of another process and tracks it as device memory here too.
// The exporter's file closes when it frees the block or dies, so no new import succeeds after
// that; an importer keeps its pages until its last Close (imports are counted per key).
// Locking: one shared mutex guards the map, the imports and the per-device byte counts. Copies hold
// it shared while they touch device memory (see HoldShared), so Release cannot free a block under
// a copy, nor Export move its pages under one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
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
    // Frees a block handed out by Allocate; any other pointer (imported memory included) is
    // ACL_ERROR_INVALID_PARAM.
    aclError Release(void *ptr);

    // The export key of the block that starts at ptr and holds at least size bytes (the same key
    // when asked again). key receives at most keyLength - 1 characters and a NUL.
    aclError Export(void *ptr, size_t size, char *key, size_t keyLength);
    // Maps the block named by key (exported by another process, or this one) as device memory of
    // device; a key imported already gives the same address and counts one more import.
    aclError Import(const char *key, int32_t device, void **ptr);
    // Drops one import of key; the last one unmaps it.
    aclError CloseImport(const char *key);
    size_t LiveImports() const;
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
        size_t size = 0;
        int32_t device = 0;
        bool imported = false;
        int exportFd = -1;   // the memory file behind an exported block
        std::string key;     // its export key (exported or imported blocks)
    };
    struct ImportedKey {
        uintptr_t address;
        size_t references;
    };

    const char *kind_;
    mutable std::shared_mutex mutex_;
    std::map<uintptr_t, Block> blocks_;
    std::unordered_map<std::string, ImportedKey> imports_;
    std::unordered_map<int32_t, uint64_t> bytesPerDevice_;
};

// Process-wide tables. Created on first use and never destroyed, so stream threads that outlive
// static destruction at exit never see a dead table.
AllocationTable &DeviceMemory();
AllocationTable &PinnedHostMemory();

}  // namespace aclsim
