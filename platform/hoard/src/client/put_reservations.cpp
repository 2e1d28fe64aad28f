#include "client/put_reservations.h"

#include <algorithm>

namespace hoard::client {
namespace {

// The service's allocation granule: every object starts on it and takes whole granules.
constexpr uint64_t kGranule = 64;
// Objects of a guard page or more start on a page of their own: a neighbour written while one
// is read then never shares a guard page with it (which would make the read retry). Such objects
// are large enough for the gap to cost little.
constexpr uint64_t kGuardPage = 4096;

uint64_t StartOf(uint64_t at, uint64_t size)
{
    return size >= kGuardPage ? (at + kGuardPage - 1) / kGuardPage * kGuardPage : at;
}

// A period that started no earlier than sent_ms, less a margin for clock granularity.
uint64_t SafeUntil(uint64_t sent_ms, uint64_t period_ms) { return sent_ms + period_ms - period_ms / 10; }

}  // namespace

uint64_t PutReservations::Rounded(uint64_t size)
{
    return (std::max<uint64_t>(size, 1) + kGranule - 1) / kGranule * kGranule;
}

uint64_t PutReservations::Footprint(const std::vector<uint64_t>& sizes)
{
    uint64_t need = 0;
    for (uint64_t size : sizes) {
        need += Rounded(size) + (size >= kGuardPage ? kGuardPage - kGranule : 0);
    }
    return need;
}

bool PutReservations::Place(const std::vector<uint64_t>& sizes, uint32_t want_segment, uint64_t now_ms,
                            std::vector<Slot>& out)
{
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(current_);
    if (it == blocks_.end()) {
        return false;
    }
    Block& block = it->second;
    // A copy must end well inside the open time: leave a quarter of it.
    if (block.retired || (want_segment != 0 && block.segment_id != want_segment) ||
        now_ms + block.open_ms / 4 >= block.open_until_ms) {
        return false;
    }
    uint64_t end = block.offset + block.used;
    for (uint64_t size : sizes) {
        end = StartOf(end, size) + Rounded(size);
    }
    if (end > block.offset + block.size) {
        return false;
    }
    out.clear();
    for (uint64_t size : sizes) {
        const uint64_t at = StartOf(block.offset + block.used, size);
        out.push_back({current_, block.segment_id, at, block.open_until_ms});
        block.used = at + Rounded(size) - block.offset;
    }
    block.in_flight += sizes.size();
    return true;
}

void PutReservations::Done(uint64_t reservation_id, size_t count)
{
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(reservation_id);
    if (it != blocks_.end()) {
        it->second.in_flight -= std::min<uint64_t>(count, it->second.in_flight);
    }
}

void PutReservations::Adopt(const meta::Reservation& granted, uint64_t sent_ms)
{
    std::lock_guard lock(mutex_);
    if (granted.id() == 0 || granted.open_ms() == 0) {
        return;
    }
    auto current = blocks_.find(current_);
    if (current != blocks_.end()) {
        current->second.retired = true;
    }
    Block& block = blocks_[granted.id()];
    block.segment_id = granted.segment_id();
    block.offset = granted.offset();
    block.size = granted.size();
    block.open_ms = granted.open_ms();
    block.open_until_ms = SafeUntil(sent_ms, granted.open_ms());
    current_ = granted.id();
}

void PutReservations::Renewed(uint64_t reservation_id, uint64_t sent_ms, uint64_t open_ms)
{
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(reservation_id);
    if (it == blocks_.end()) {
        return;
    }
    if (open_ms == 0) {
        it->second.retired = true;
        return;
    }
    it->second.open_until_ms = std::max(it->second.open_until_ms, SafeUntil(sent_ms, open_ms));
}

uint64_t PutReservations::CurrentId()
{
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(current_);
    return it == blocks_.end() || it->second.retired ? 0 : current_;
}

bool PutReservations::RunningLow(uint64_t next_bytes)
{
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(current_);
    return it == blocks_.end() || it->second.retired || it->second.size - it->second.used < next_bytes;
}

std::vector<uint64_t> PutReservations::TakeReleasable()
{
    std::lock_guard lock(mutex_);
    std::vector<uint64_t> ids;
    for (auto it = blocks_.begin(); it != blocks_.end();) {
        if (it->second.retired && it->second.in_flight == 0) {
            ids.push_back(it->first);
            it = blocks_.erase(it);
        } else {
            ++it;
        }
    }
    return ids;
}

void PutReservations::Clear()
{
    std::lock_guard lock(mutex_);
    blocks_.clear();
    current_ = 0;
}

}  // namespace hoard::client
