/*
 * Keeps the registered ranges in a map keyed by start address, each entry holding the exclusive
 * end and the device, so one ordered search finds the only range that could hold a given address.
 * Register, Unregister and Clear take the lock exclusively while Find takes it shared, and Covers
 * is Find with the device discarded.
 */
#include "client/buffer_registry.h"

#include <mutex>

#include "hoard/hrd_records.h"
#include "support/log.h"

namespace hoard::client {

int32_t BufferRegistry::Register(uint64_t address, uint64_t size, int32_t device)
{
    // Refuses a zero address, an empty range and a range whose end would wrap past 2^64 (for
    // example address 0xFFFFFFFFFFFFFFF0 with size 0x20).
    if (address == 0 || size == 0 || address + size < address) {
        HLOG_ERROR("cannot register %llu bytes at 0x%llx", static_cast<unsigned long long>(size),
                   static_cast<unsigned long long>(address));
        return HRD_ERR_INVALID_ARGUMENT;
    }
    const uint64_t end = address + size;
    std::unique_lock lock(mutex_);
    // Stored ranges never overlap, so only the first range starting at or after address and the
    // one before it can collide. For example, with [100, 200) stored, registering [150, 250) finds
    // no next range but a previous end of 200 > 150.
    auto next = ranges_.lower_bound(address);
    const bool overlaps_next = next != ranges_.end() && next->first < end;
    const bool overlaps_prev = next != ranges_.begin() && std::prev(next)->second.end > address;
    if (overlaps_next || overlaps_prev) {
        HLOG_ERROR("range of %llu bytes at 0x%llx overlaps a registered buffer",
                   static_cast<unsigned long long>(size), static_cast<unsigned long long>(address));
        return HRD_ERR_ALREADY_EXISTS;
    }
    ranges_.emplace(address, Range{end, device});
    return HRD_OK;
}

int32_t BufferRegistry::Unregister(uint64_t address, uint64_t size)
{
    std::unique_lock lock(mutex_);
    auto it = ranges_.find(address);
    // Only an exact match on both start and size is removed; a sub-range or a different size is
    // refused.
    if (it == ranges_.end() || it->second.end != address + size) {
        HLOG_ERROR("no registered buffer of %llu bytes at 0x%llx", static_cast<unsigned long long>(size),
                   static_cast<unsigned long long>(address));
        return HRD_ERR_NOT_REGISTERED;
    }
    ranges_.erase(it);
    return HRD_OK;
}

bool BufferRegistry::Covers(uint64_t address, uint64_t size) const
{
    int32_t device = kHost;
    return Find(address, size, device);
}

bool BufferRegistry::Find(uint64_t address, uint64_t size, int32_t& device) const
{
    device = kHost;
    if (size == 0) {
        return true;
    }
    if (address + size < address) {
        return false;
    }
    std::shared_lock lock(mutex_);
    // Stepping back from upper_bound gives the last range that starts at or before address, which
    // is the only candidate that can contain it.
    auto it = ranges_.upper_bound(address);
    if (it == ranges_.begin()) {
        return false;
    }
    --it;
    if (address < it->first || address + size > it->second.end) {
        return false;
    }
    device = it->second.device;
    return true;
}

void BufferRegistry::Clear()
{
    std::unique_lock lock(mutex_);
    ranges_.clear();
}

}  // namespace hoard::client
