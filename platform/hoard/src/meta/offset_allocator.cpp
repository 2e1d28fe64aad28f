/*
 * Keeps a segment's free ranges in two indexes that Insert and Erase change together. Allocate
 * splits the smallest fitting range, Free merges a returned range with the free ranges touching
 * it, and Reserve carves out a range at an offset the caller chooses.
 */
#include "meta/offset_allocator.h"

namespace hoard::meta {

// Capacity rounds down to the alignment, e.g. 1000 gives 960; a capacity under 64 leaves no free
// range, so every Allocate fails.
OffsetAllocator::OffsetAllocator(uint64_t capacity) : capacity_(capacity / kAlignment * kAlignment)
{
    if (capacity_ > 0) {
        Insert(0, capacity_);
    }
}

void OffsetAllocator::Insert(uint64_t offset, uint64_t size)
{
    byOffset_.emplace(offset, size);
    bySize_.emplace(size, offset);
}

void OffsetAllocator::Erase(std::map<uint64_t, uint64_t>::iterator it)
{
    bySize_.erase({it->second, it->first});
    byOffset_.erase(it);
}

std::optional<uint64_t> OffsetAllocator::Allocate(uint64_t size)
{
    const uint64_t need = Rounded(size == 0 ? 1 : size);
    // Pairs sort by size then offset, so this finds the smallest free range of at least need
    // bytes, and the lowest offset among ranges of equal size.
    auto fit = bySize_.lower_bound({need, 0});
    if (fit == bySize_.end()) {
        return std::nullopt;
    }
    const uint64_t freeSize = fit->first;
    const uint64_t offset = fit->second;
    Erase(byOffset_.find(offset));
    if (freeSize > need) {
        Insert(offset + need, freeSize - need);
    }
    used_ += need;
    return offset;
}

void OffsetAllocator::Free(uint64_t offset, uint64_t size)
{
    uint64_t start = offset;
    uint64_t length = Rounded(size == 0 ? 1 : size);
    used_ -= length;
    // First free range at or after offset. It is merged if it starts where the freed range ends,
    // then the range before it if that one ends at start; e.g. freeing 64 bytes at 64 between free
    // [0,64) and [128,192) leaves one range [0,192).
    auto next = byOffset_.lower_bound(offset);
    if (next != byOffset_.end() && start + length == next->first) {
        length += next->second;
        auto after = std::next(next);
        Erase(next);
        next = after;
    }
    if (next != byOffset_.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == start) {
            start = prev->first;
            length += prev->second;
            Erase(prev);
        }
    }
    Insert(start, length);
}

bool OffsetAllocator::Reserve(uint64_t offset, uint64_t size)
{
    const uint64_t need = Rounded(size == 0 ? 1 : size);
    // Compared as a subtraction so that offset plus need cannot overflow.
    if (offset % kAlignment != 0 || offset > capacity_ || need > capacity_ - offset) {
        return false;
    }
    auto holder = byOffset_.upper_bound(offset);
    if (holder == byOffset_.begin()) {
        return false;
    }
    --holder;
    const uint64_t start = holder->first;
    const uint64_t end = holder->first + holder->second;
    if (offset + need > end) {
        return false;
    }
    Erase(holder);
    if (offset > start) {
        Insert(start, offset - start);
    }
    if (offset + need < end) {
        Insert(offset + need, end - offset - need);
    }
    used_ += need;
    return true;
}

uint64_t OffsetAllocator::largest_free() const { return bySize_.empty() ? 0 : bySize_.rbegin()->first; }

}  // namespace hoard::meta
