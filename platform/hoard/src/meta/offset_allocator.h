// OffsetAllocator: space inside one segment, handed out as (offset, size) ranges.
//
// Best fit over the free ranges, kept twice: by offset (to merge a freed range with its
// neighbours) and by size (to find the smallest range that fits). Allocate and Free are
// O(log n) in the number of free ranges; allocated ranges cost nothing here, their owners
// remember them. Sizes are rounded up to the alignment, which is also the alignment of every
// offset. Not thread-safe: the meta store's lock guards it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace hoard::meta {

class OffsetAllocator {
public:
    static constexpr uint64_t kAlignment = 64;

    explicit OffsetAllocator(uint64_t capacity);

    // Offset of a new range of at least size bytes, or nothing when no free range fits.
    std::optional<uint64_t> Allocate(uint64_t size);
    // Gives back a range from Allocate with the same size.
    void Free(uint64_t offset, uint64_t size);
    // Takes the given range (aligned offset), as Allocate would have: false when any of it is
    // not free.
    bool Reserve(uint64_t offset, uint64_t size);

    // Sizes in the last alignment step below 2^64 would wrap around to 0: they round down to the
    // largest aligned value instead, which no segment holds.
    static uint64_t Rounded(uint64_t size)
    {
        return size > UINT64_MAX - (kAlignment - 1) ? UINT64_MAX / kAlignment * kAlignment
                                                    : (size + kAlignment - 1) / kAlignment * kAlignment;
    }
    uint64_t capacity() const { return capacity_; }
    uint64_t used() const { return used_; }
    uint64_t largest_free() const;

private:
    void Insert(uint64_t offset, uint64_t size);
    void Erase(std::map<uint64_t, uint64_t>::iterator it);

    uint64_t capacity_;
    uint64_t used_ = 0;
    std::map<uint64_t, uint64_t> byOffset_;            // offset -> size
    std::set<std::pair<uint64_t, uint64_t>> bySize_;   // (size, offset)
};

}  // namespace hoard::meta
