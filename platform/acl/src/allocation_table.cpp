#include "allocation_table.h"

#include <cstdlib>
#include <new>

#include "sim_log.h"

namespace aclsim {

aclError AllocationTable::Allocate(size_t size, int32_t device, uint64_t deviceLimit, void **out) {
    if (size > SIZE_MAX - kAlignment) {
        LogError("Allocate", "%s allocation of %zu bytes is too large", kind_, size);
        return ACL_ERROR_BAD_ALLOC;
    }
    const size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
    std::unique_lock lock(mutex_);
    uint64_t &used = bytesPerDevice_[device];
    if (rounded > deviceLimit || used > deviceLimit - rounded) {
        LogError("Allocate", "%s allocation of %zu bytes exceeds device %d capacity (%llu of %llu used)",
                 kind_, size, device, static_cast<unsigned long long>(used),
                 static_cast<unsigned long long>(deviceLimit));
        return ACL_ERROR_BAD_ALLOC;
    }
    void *ptr = std::aligned_alloc(kAlignment, rounded);
    if (ptr == nullptr) {
        LogError("Allocate", "%s allocation of %zu bytes failed: host out of memory", kind_, size);
        return ACL_ERROR_BAD_ALLOC;
    }
    try {
        blocks_.emplace(reinterpret_cast<uintptr_t>(ptr), Block{size, device});
    } catch (const std::bad_alloc &) {
        std::free(ptr);
        LogError("Allocate", "%s allocation table is out of memory", kind_);
        return ACL_ERROR_BAD_ALLOC;
    }
    used += rounded;
    *out = ptr;
    return ACL_SUCCESS;
}

aclError AllocationTable::Release(void *ptr) {
    std::unique_lock lock(mutex_);
    auto it = blocks_.find(reinterpret_cast<uintptr_t>(ptr));
    if (it == blocks_.end()) {
        LogError("Release", "%p is not a live %s allocation", ptr, kind_);
        return ACL_ERROR_INVALID_PARAM;
    }
    const size_t rounded = (it->second.size + kAlignment - 1) / kAlignment * kAlignment;
    bytesPerDevice_[it->second.device] -= rounded;
    blocks_.erase(it);
    lock.unlock();
    std::free(ptr);
    return ACL_SUCCESS;
}

bool AllocationTable::Contains(const void *ptr, size_t length) const {
    std::shared_lock lock(mutex_);
    return ContainsHeld(ptr, length);
}

bool AllocationTable::ContainsHeld(const void *ptr, size_t length) const {
    const auto address = reinterpret_cast<uintptr_t>(ptr);
    auto it = blocks_.upper_bound(address);
    if (it == blocks_.begin()) {
        return false;
    }
    --it;
    const uintptr_t offset = address - it->first;
    if (offset >= it->second.size) {
        return false;
    }
    return length <= it->second.size - offset;
}

bool AllocationTable::DeviceOf(const void *ptr, size_t length, int32_t *device) const {
    const auto address = reinterpret_cast<uintptr_t>(ptr);
    std::shared_lock lock(mutex_);
    auto it = blocks_.upper_bound(address);
    if (it == blocks_.begin()) {
        return false;
    }
    --it;
    const uintptr_t offset = address - it->first;
    if (offset >= it->second.size || length > it->second.size - offset) {
        return false;
    }
    *device = it->second.device;
    return true;
}

size_t AllocationTable::LiveCount() const {
    std::shared_lock lock(mutex_);
    return blocks_.size();
}

uint64_t AllocationTable::BytesOnDevice(int32_t device) const {
    std::shared_lock lock(mutex_);
    auto it = bytesPerDevice_.find(device);
    return it == bytesPerDevice_.end() ? 0 : it->second;
}

AllocationTable &DeviceMemory() {
    static AllocationTable *table = new AllocationTable("device");
    return *table;
}

AllocationTable &PinnedHostMemory() {
    static AllocationTable *table = new AllocationTable("pinned host");
    return *table;
}

}  // namespace aclsim
