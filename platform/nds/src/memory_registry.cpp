/*
 * Keeps each descriptor's registrations in a multimap from start address to length, guarded by a
 * shared mutex. Register and Unregister take the mutex exclusively, and Covers takes it shared.
 * Duplicate registrations stay side by side, and each exact-match unregistration removes one of
 * them.
 */
#include "memory_registry.h"

#include <cerrno>
#include <mutex>

namespace nds {

int MemoryRegistry::Register(int fd, const void *addr, uint64_t length) {
    const auto start = reinterpret_cast<uintptr_t>(addr);
    if (addr == nullptr || length == 0 || length - 1 > UINTPTR_MAX - start) {
        return -EINVAL;
    }
    std::unique_lock lock(mutex_);
    ranges_[fd].emplace(start, length);
    return 0;
}

int MemoryRegistry::Unregister(int fd, const void *addr, uint64_t length) {
    std::unique_lock lock(mutex_);
    auto file = ranges_.find(fd);
    if (file == ranges_.end()) {
        return -ENOENT;
    }
    auto [first, last] = file->second.equal_range(reinterpret_cast<uintptr_t>(addr));
    for (auto it = first; it != last; ++it) {
        if (it->second == length) {
            file->second.erase(it);
            if (file->second.empty()) {
                ranges_.erase(file);
            }
            return 0;
        }
    }
    return -ENOENT;
}

bool MemoryRegistry::Covers(int fd, const void *addr, uint64_t length) const {
    const auto start = reinterpret_cast<uintptr_t>(addr);
    if (length > 0 && length - 1 > UINTPTR_MAX - start) {
        return false;
    }
    std::shared_lock lock(mutex_);
    auto file = ranges_.find(fd);
    if (file == ranges_.end()) {
        return false;
    }
    // Every registration starting at or below addr is a candidate; there are few per file.
    const auto &ranges = file->second;
    // Because registrations may overlap, the nearest start below addr may be too short while an
    // earlier, longer one holds the range, so every start up to addr is tried. With 0x100 bytes at
    // 0x1000 and 0x2000 bytes at 0x800, addr 0x1080 with length 0x200 fails the first and passes
    // the second.
    for (auto it = ranges.upper_bound(start); it != ranges.begin();) {
        --it;
        const uintptr_t offset = start - it->first;
        if (offset < it->second && length <= it->second - offset) {
            return true;
        }
    }
    return false;
}

void MemoryRegistry::Clear() {
    std::unique_lock lock(mutex_);
    ranges_.clear();
}

}  // namespace nds
