// MemoryRegistry: the memory ranges registered for each opened file.
//
// A read may only land inside a range registered for the file it reads from, the way a
// direct-storage transfer may only target memory pinned for it. Registrations may overlap or
// repeat; each one is removed by its own unregistration. A destination must lie inside a single
// registration. One shared mutex guards the table: reads check under a shared lock.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <unordered_map>

namespace nds {

class MemoryRegistry {
public:
    // 0, or -EINVAL for a null address, a zero length or a range that wraps around.
    int Register(int fd, const void *addr, uint64_t length);
    // 0, or -ENOENT when no registration of exactly this range exists for the file.
    int Unregister(int fd, const void *addr, uint64_t length);
    // True when [addr, addr + length) lies inside one registration of the file.
    bool Covers(int fd, const void *addr, uint64_t length) const;
    void Clear();

private:
    mutable std::shared_mutex mutex_;
    // fd -> start address -> lengths registered at that start
    std::unordered_map<int, std::multimap<uintptr_t, uint64_t>> ranges_;
};

}  // namespace nds
