/*
 * Hands out host buffers for staging, reusing an idle one that fits closely, and keeps returned
 * buffers up to kMaxIdleBytes. Take searches the idle list under mutex_ and allocates outside the
 * lock when nothing fits; GiveBack appends at the back, so the front holds the buffers given back
 * earliest.
 */
#include "client/staging_pool.h"

#include <new>

namespace hoard::client {

StagingPool::Buffer StagingPool::Take(uint64_t bytes)
{
    {
        std::lock_guard lock(mutex_);
        size_t best = idle_.size();
        for (size_t i = 0; i < idle_.size(); ++i) {
            const uint64_t size = idle_[i].size;
            // Best fit within a factor of two: for 3 MiB, a 4 MiB idle buffer qualifies (4 / 2 = 2
            // <= 3) but an 8 MiB one does not (8 / 2 = 4 > 3); among those that fit, the smallest
            // wins.
            if (size >= bytes && size / 2 <= bytes && (best == idle_.size() || size < idle_[best].size)) {
                best = i;
            }
        }
        if (best != idle_.size()) {
            Buffer found = std::move(idle_[best]);
            // Removed by moving the last idle buffer into its slot, which reorders the list.
            idle_[best] = std::move(idle_.back());
            idle_.pop_back();
            idleBytes_ -= found.size;
            return found;
        }
    }
    Buffer fresh;
    // nothrow: an out-of-memory host yields an empty Buffer of size 0 instead of an exception.
    fresh.data.reset(new (std::nothrow) uint8_t[bytes]);
    fresh.size = fresh.data ? bytes : 0;
    return fresh;
}

void StagingPool::GiveBack(Buffer buffer)
{
    // An empty Buffer, as a failed Take returns, holds nothing to keep.
    if (!buffer.data) {
        return;
    }
    std::lock_guard lock(mutex_);
    // Room is made by dropping the oldest idle buffers; one larger than the bound is not kept.
    if (buffer.size > kMaxIdleBytes) {
        return;
    }
    // Evicts from the front, where the buffers given back earliest sit.
    while (idleBytes_ + buffer.size > kMaxIdleBytes && !idle_.empty()) {
        idleBytes_ -= idle_.front().size;
        idle_.erase(idle_.begin());
    }
    idleBytes_ += buffer.size;
    idle_.push_back(std::move(buffer));
}

uint64_t StagingPool::IdleBytes() const
{
    std::lock_guard lock(mutex_);
    return idleBytes_;
}

}  // namespace hoard::client
