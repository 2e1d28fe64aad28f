#include "client/pending_writes.h"

#include <algorithm>
#include <iterator>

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
    it->second = Record{write_id, gva, size, {}};
    byGva_[gva] = Span{size, Range{write_id, open_until_ms}, &it->second};
}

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

void PendingWrites::Copied(uint64_t write_id, uint64_t gva, uint64_t size)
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
    auto& copied = record.copied;
    // Merge with every interval that touches [begin, end).
    auto it = copied.upper_bound(begin);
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

int32_t PendingWrites::Take(const std::string& key, int32_t result, uint64_t& write_id)
{
    std::lock_guard lock(mutex_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) {
        HLOG_ERROR("no unfinished allocation for a key of %zu bytes", key.size());
        return HRD_ERR_NOT_FOUND;
    }
    const Record& record = it->second;
    if (result == 0 && record.CopiedBytes() < record.size) {
        HLOG_ERROR("write %llu finished as done with %llu of its %llu bytes copied: not published",
                   static_cast<unsigned long long>(record.write_id),
                   static_cast<unsigned long long>(record.CopiedBytes()),
                   static_cast<unsigned long long>(record.size));
        return HRD_ERR_INVALID_ARGUMENT;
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
