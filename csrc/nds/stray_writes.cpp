/*
 * Keeps a mutex-guarded list of (owner, task id, range) entries and answers whether any entry
 * overlaps a given byte range. Add and Remove change the list under the lock and republish its
 * size in count_, so both Overlaps calls can return false on an empty list without taking the
 * lock.
 */
#include "nds/stray_writes.h"

#include <algorithm>

namespace vor::trove::nds {

void StrayWrites::Add(const void *owner, uint64_t id, uint64_t begin, uint64_t length)
{
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back(Entry{owner, id, begin, length});
    // Stored under the lock, so the published sizes follow the same order as the list changes. The
    // release pairs with the acquire in Count.
    count_.store(entries_.size(), std::memory_order_release);
}

void StrayWrites::Remove(const void *owner, uint64_t id)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Drops every range of the pair at once. Ids are counted per owner, so the owner must match as
    // well.
    std::erase_if(entries_, [&](const Entry &entry) { return entry.owner == owner && entry.id == id; });
    count_.store(entries_.size(), std::memory_order_release);
}

bool StrayWrites::OverlapsLocked(uint64_t begin, uint64_t length) const
{
    if (length == 0) {
        return false;
    }
    // An end past the top of the address space is clamped rather than wrapped. With begin
    // UINT64_MAX - 15 and length 32, the end would wrap to 16 and miss every range. Ranges are
    // half-open [begin, end).
    const uint64_t end = begin + length < begin ? UINT64_MAX : begin + length;
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry &entry) {
        const uint64_t entryEnd = entry.begin + entry.length < entry.begin ? UINT64_MAX : entry.begin + entry.length;
        // Half-open ranges overlap when each starts before the other ends. So [0,8) and [8,16) do
        // not overlap, and a zero-length entry never matches.
        return entry.begin < end && begin < entryEnd;
    });
}

bool StrayWrites::Overlaps(uint64_t begin, uint64_t length) const
{
    // Lock-free shortcut for the usual case of no stray ranges.
    if (Count() == 0) {
        return false;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    return OverlapsLocked(begin, length);
}

bool StrayWrites::Overlaps(const std::vector<std::vector<uint64_t>> &layerAddresses,
                           const std::vector<std::vector<uint64_t>> &layerSizes) const
{
    if (Count() == 0) {
        return false;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // Only indices present in both outer vectors, and in both inner vectors of a key, are checked;
    // extra entries are ignored.
    const size_t keys = std::min(layerAddresses.size(), layerSizes.size());
    for (size_t key = 0; key < keys; ++key) {
        const size_t layers = std::min(layerAddresses[key].size(), layerSizes[key].size());
        for (size_t layer = 0; layer < layers; ++layer) {
            if (OverlapsLocked(layerAddresses[key][layer], layerSizes[key][layer])) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace vor::trove::nds
