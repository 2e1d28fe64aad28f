/*
 * Tracks writes the service has allocated but not yet finished, indexed both by key and by
 * starting address, under one mutex. Add registers an allocation, and Find maps an address range
 * to the write it lies in. Copied records each copied range with its CRC and the union of bytes
 * covered. Take checks that a successful write was fully covered by non-overlapping copies, folds
 * their CRCs into one and forgets the write.
 */
#include "client/pending_writes.h"

#include <algorithm>
#include <iterator>

#include "crc32c.h"
#include "hoard/hrd_records.h"
#include "support/log.h"

namespace hoard::client {

uint64_t PendingWrites::Record::CopiedBytes() const
{
    uint64_t total = 0;
    for (const auto& [begin, end] : copied) {
        total += end - begin;
    }
    return total;
}

// Only the span still tagged with this record's write_id is erased, since a later Add may have put
// another write at the same gva.
void PendingWrites::DropSpan(const Record& record)
{
    auto span = byGva_.find(record.gva);
    if (span != byGva_.end() && span->second.range.write_id == record.write_id) {
        byGva_.erase(span);
    }
}

void PendingWrites::Add(const std::string& key, uint64_t write_id, uint64_t gva, uint64_t size,
                        uint64_t open_until_ms)
{
    std::lock_guard lock(mutex_);
    auto [it, inserted] = byKey_.try_emplace(key);
    if (!inserted) {
        // The service granted a new allocation, so it has given up the older one.
        DropSpan(it->second);
    }
    it->second = Record{write_id, gva, size, {}, {}, false};
    byGva_[gva] = Span{size, Range{write_id, open_until_ms}, &it->second};
}

// upper_bound followed by a step back gives the last span starting at or below gva. The whole
// request must lie inside that span, and end < gva rejects wraparound. Example: a span at 4096 of
// size 256; gva 4224 with size 128 fits exactly, while size 129 does not.
bool PendingWrites::Find(uint64_t gva, uint64_t size, Range& range)
{
    std::lock_guard lock(mutex_);
    auto it = byGva_.upper_bound(gva);
    if (it == byGva_.begin()) {
        return false;
    }
    --it;
    const uint64_t end = gva + size;
    if (end < gva || gva < it->first || end > it->first + it->second.size) {
        return false;
    }
    range = it->second.range;
    return true;
}

void PendingWrites::Copied(uint64_t write_id, uint64_t gva, uint64_t size, uint32_t crc)
{
    if (size == 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    auto span = byGva_.upper_bound(gva);
    if (span == byGva_.begin() || (--span)->second.range.write_id != write_id) {
        return;  // finished or replaced meanwhile
    }
    Record& record = *span->second.record;
    uint64_t begin = gva - record.gva;
    uint64_t end = begin + size;
    auto& sums = record.checksums;
    // Reporting the same begin and end again replaces the CRC without counting as overlap; any
    // other range that meets a recorded one sets overlapped.
    auto same = sums.find(begin);
    if (same != sums.end() && same->second.end == end) {
        same->second.crc = crc;  // the same range copied again
    } else {
        auto next = sums.lower_bound(begin);
        const bool hits_next = next != sums.end() && next->first < end;
        const bool hits_prev = next != sums.begin() && std::prev(next)->second.end > begin;
        record.overlapped = record.overlapped || hits_next || hits_prev;
        sums.emplace_hint(next, begin, Record::Checksum{end, crc});
    }
    auto& copied = record.copied;
    // Merge with every interval that touches [begin, end).
    auto it = copied.upper_bound(begin);
    // Intervals that only touch also merge: with [0,100) and [200,300) recorded, copying [100,200)
    // leaves the single interval [0,300).
    if (it != copied.begin() && std::prev(it)->second >= begin) {
        --it;
    }
    while (it != copied.end() && it->first <= end) {
        begin = std::min(begin, it->first);
        end = std::max(end, it->second);
        it = copied.erase(it);
    }
    copied.emplace(begin, end);
}

int32_t PendingWrites::Take(const std::string& key, int32_t result, uint64_t& write_id, uint32_t& whole_crc)
{
    std::lock_guard lock(mutex_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) {
        HLOG_ERROR("no unfinished allocation for a key of %zu bytes", key.size());
        return HRD_ERR_NOT_FOUND;
    }
    const Record& record = it->second;
    // A refusal returns before the erase, so the record stays registered.
    if (result == 0 && record.CopiedBytes() < record.size) {
        HLOG_ERROR("write %llu finished as done with %llu of its %llu bytes copied: not published",
                   static_cast<unsigned long long>(record.write_id),
                   static_cast<unsigned long long>(record.CopiedBytes()),
                   static_cast<unsigned long long>(record.size));
        return HRD_ERR_INVALID_ARGUMENT;
    }
    if (result == 0 && record.overlapped) {
        HLOG_ERROR("write %llu finished as done after copies that overlapped: its bytes cannot be vouched "
                   "for, not published", static_cast<unsigned long long>(record.write_id));
        return HRD_ERR_INVALID_ARGUMENT;
    }
    whole_crc = 0;
    if (result == 0) {
        // Disjoint ranges that cover the object: the CRC of the whole is the XOR of each range's
        // CRC moved past the bytes after it.
        for (const auto& [begin, sum] : record.checksums) {
            // Example: size 300 with ranges [0,100) and [100,300). The first CRC shifts past 200
            // bytes and the last past none.
            whole_crc ^= caskbox::Crc32cShift(sum.crc, record.size - sum.end);
        }
    }
    write_id = record.write_id;
    DropSpan(record);
    byKey_.erase(it);
    return HRD_OK;
}

void PendingWrites::Clear()
{
    std::lock_guard lock(mutex_);
    byKey_.clear();
    byGva_.clear();
}

}  // namespace hoard::client
