#include "region_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "cask_sdk.h"
#include "engine_log.h"

namespace caskbox {

namespace {

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Takes the next sequence number unless the bound is reached (see kMaxRecordSeq): a record with a
// number at or past it would be refused by recovery.
int32_t SeqExhausted() {
    CASK_LOG_RATELIMITED(kError, "no sequence number left below %llu: the write is refused",
                         static_cast<unsigned long long>(kMaxRecordSeq));
    return CASK_ERR_INTERNAL;
}

bool TakeSeq(std::atomic<uint64_t> &counter, uint64_t *seq) {
    uint64_t cur = counter.load();
    do {
        if (cur >= kMaxRecordSeq) return false;
    } while (!counter.compare_exchange_weak(cur, cur + 1));
    *seq = cur;
    return true;
}

}  // namespace

RegionManager::RegionManager(DiskFile &file, uint64_t regionSize, uint32_t regionCount, uint32_t cleanTarget,
                             EpochLeaseState lease, DurableMarkState mark, std::function<void()> wakeReclaimer,
                             std::function<void()> onSeal, EventSink sink)
    : file_(file),
      regionSize_(regionSize),
      cleanTarget_(std::max<uint32_t>(1, cleanTarget)),
      wakeReclaimer_(std::move(wakeReclaimer)),
      onSeal_(std::move(onSeal)),
      sink_(std::move(sink)),
      mark_(mark),
      lease_(lease) {
    regions_.reserve(regionCount);
    for (uint32_t i = 0; i < regionCount; i++) {
        regions_.push_back(std::make_unique<Region>(i, kSuperblockSize + i * regionSize));
        clean_.push_back(i);
    }
}

bool RegionManager::Restore(const std::vector<RecoveredRegion> &found, const std::vector<uint64_t> &tornHeaders) {
    std::unique_lock<std::mutex> lock(mutex_);
    clean_.clear();
    fifo_.Reset();
    const uint32_t n = RegionCount();
    std::vector<uint32_t> valid;
    for (uint32_t i = 0; i < n && i < found.size(); i++) {
        if (found[i].valid) valid.push_back(i);
    }
    std::stable_sort(valid.begin(), valid.end(),
                     [&](uint32_t a, uint32_t b) { return found[a].epoch < found[b].epoch; });
    if (valid.empty()) {
        active_ = kNone;
        cursor_ = 0;
        nextEpoch_ = std::max<uint64_t>(1, lease_.limit);
        for (uint32_t i = 0; i < n; i++) {
            regions_[i]->state = RegionState::kClean;
            clean_.push_back(i);
        }
        appendLsn_ = durableLsn_ = 0;
        return true;
    }
    for (size_t k = 0; k < valid.size(); k++) {
        Region &r = *regions_[valid[k]];
        r.Activate(found[valid[k]].epoch);
        if (k + 1 < valid.size()) {
            r.state = RegionState::kSealed;
            fifo_.Track(valid[k]);
        }
    }
    active_ = valid.back();
    regions_[active_]->state = RegionState::kActive;
    cursor_ = std::min(found[active_].endCursor, regionSize_);
    // Epochs below the lease limit may have been used by regions whose header did not survive.
    nextEpoch_ = std::max(found[active_].epoch + 1, lease_.limit);
    for (uint32_t k = 1; k <= n; k++) {
        uint32_t i = (active_ + k) % n;
        if (!found[i].valid) {
            regions_[i]->state = RegionState::kClean;
            clean_.push_back(i);
        }
    }
    appendLsn_ = durableLsn_ = Lsn(found[active_].epoch, cursor_);
    lock.unlock();
    // A torn record never became durable; once the durable mark passes it (the next sync points
    // will), it would read as damaged and shadow the older value of its key. Clear its header.
    static const RecordHeader kZeroHeader {};
    for (uint64_t offset : tornHeaders) {
        if (!file_.WriteAt(&kZeroHeader, sizeof(kZeroHeader), offset)) return false;
    }
    // Nothing may follow the last valid record of the active region: a later crash could otherwise
    // let recovery walk from new records into records it dropped this time.
    uint64_t base = regions_[active_]->FileOffset();
    if (!file_.ZeroRange(base + cursor_, regionSize_ - cursor_)) return false;
    return file_.Sync();
}

int32_t RegionManager::CoverNextEpochLocked() {
    if (nextEpoch_ < lease_.limit) return CASK_OK;
    EpochLease lease {};
    lease.magic = kLeaseMagic;
    lease.version = kFormatVersion;
    lease.generation = lease_.generation + 1;
    lease.limit = nextEpoch_ + kEpochLeaseStep;
    SealEpochLease(&lease);
    if (!file_.WriteAt(&lease, sizeof(lease), kLeaseSlotOffset[lease.generation % 2]) || !file_.Sync()) {
        CASK_LOG_RATELIMITED(kError, "could not record the epoch lease of %s; no region is allocated",
                             file_.Path().c_str());
        return CASK_ERR_IO;
    }
    lease_.generation = lease.generation;
    lease_.limit = lease.limit;
    return CASK_OK;
}

int32_t RegionManager::AllocateLocked(uint64_t contLen, uint64_t contSeq, uint32_t prevRegion) {
    if (int32_t rc = CoverNextEpochLocked(); rc != CASK_OK) return rc;
    uint32_t next = clean_.front();
    Region &r = *regions_[next];
    RegionHeader rh {};
    rh.magic = kRegionMagic;
    rh.version = kFormatVersion;
    rh.epoch = nextEpoch_;
    rh.regionIndex = next;
    rh.prevRegion = prevRegion;
    rh.contLen = contLen;
    rh.contSeq = contSeq;
    SealRegionHeader(&rh);
    if (!file_.WriteAt(&rh, sizeof(rh), r.FileOffset())) return CASK_ERR_IO;
    clean_.pop_front();
    r.Activate(nextEpoch_++);
    r.state = RegionState::kActive;
    if (active_ != kNone) {
        regions_[active_]->state = RegionState::kSealed;
        fifo_.Track(active_);
        if (onSeal_) onSeal_();
    }
    active_ = next;
    cursor_ = contLen > 0 ? kBlockSize + contLen : sizeof(RegionHeader);
    if (clean_.size() < cleanTarget_ && wakeReclaimer_) wakeReclaimer_();
    return CASK_OK;
}

int32_t RegionManager::Reserve(uint64_t valueLen, std::atomic<uint64_t> &seqCounter, uint32_t timeoutMs,
                               Reservation *out) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Waits for a clean region; false on timeout or stop.
    auto waitForClean = [&]() -> int32_t {
        while (clean_.empty()) {
            if (stopping_) return CASK_ERR_NOT_INITIALIZED;
            if (file_.SyncFailed()) return CASK_ERR_IO;
            if (wakeReclaimer_) wakeReclaimer_();
            if (spaceCv_.wait_until(lock, deadline) == std::cv_status::timeout && clean_.empty())
                return CASK_ERR_NO_SPACE;
        }
        return CASK_OK;
    };
    for (;;) {
        if (stopping_) return CASK_ERR_NOT_INITIALIZED;
        // After a failed sync nothing written to this file can be called durable any more.
        if (file_.SyncFailed()) return CASK_ERR_IO;
        if (active_ == kNone) {
            int32_t rc = waitForClean();
            if (rc != CASK_OK) return rc;
            if (active_ != kNone) continue;  // another writer allocated meanwhile
            rc = AllocateLocked(0, 0, kNone);
            if (rc != CASK_OK) return rc;
            continue;
        }
        const uint64_t headerPos = HeaderPosFor(cursor_);
        const uint64_t valuePos = headerPos + kHeaderSlot;
        const bool fitsWhole = valueLen == 0 ? valuePos <= regionSize_ : valuePos + valueLen <= regionSize_;
        if (fitsWhole) {
            Region &r = *regions_[active_];
            out->region = active_;
            out->epoch = r.Epoch();
            out->headerPos = headerPos;
            out->part1Len = valueLen;
            out->contRegion = kNoRegion;
            out->contEpoch = 0;
            out->contLen = 0;
            if (!TakeSeq(seqCounter, &out->seq)) return SeqExhausted();
            out->startLsn = Lsn(out->epoch, headerPos);
            out->endLsn = Lsn(out->epoch, valuePos + valueLen);
            cursor_ = valuePos + valueLen;
            r.OpenForWrite();
            break;
        }
        // Waiting releases the mutex; when another writer moved the log on meanwhile, start over.
        const uint32_t activeBefore = active_;
        const uint64_t epochBefore = regions_[active_]->Epoch();
        const uint64_t cursorBefore = cursor_;
        auto changed = [&] {
            return active_ == kNone || active_ != activeBefore || cursor_ != cursorBefore ||
                   regions_[active_]->Epoch() != epochBefore;
        };
        if (valueLen == 0 || valuePos >= regionSize_) {
            // Not even the header (or one value byte) fits: start the record in a fresh region.
            int32_t rc = waitForClean();
            if (rc != CASK_OK) return rc;
            if (changed()) continue;
            rc = AllocateLocked(0, 0, kNone);
            if (rc != CASK_OK) return rc;
            continue;
        }
        // The value continues into the next region.
        int32_t rc = waitForClean();
        if (rc != CASK_OK) return rc;
        if (changed()) continue;
        const uint32_t first = active_;
        const uint64_t firstEpoch = regions_[first]->Epoch();
        const uint64_t part1 = regionSize_ - valuePos;
        const uint64_t rest = valueLen - part1;
        uint64_t seq = 0;
        if (!TakeSeq(seqCounter, &seq)) return SeqExhausted();
        rc = AllocateLocked(rest, seq, first);
        if (rc != CASK_OK) return rc;  // the sequence number is simply skipped
        Region &r1 = *regions_[first];
        Region &r2 = *regions_[active_];
        out->region = first;
        out->epoch = firstEpoch;
        out->headerPos = headerPos;
        out->part1Len = part1;
        out->contRegion = active_;
        out->contEpoch = r2.Epoch();
        out->contLen = rest;
        out->seq = seq;
        out->startLsn = Lsn(firstEpoch, headerPos);
        out->endLsn = Lsn(out->contEpoch, kBlockSize + rest);
        r1.OpenForWrite();
        r2.OpenForWrite();
        break;
    }
    inflight_.insert(out->startLsn);
    appendLsn_ = std::max(appendLsn_, out->endLsn);
    return CASK_OK;
}

void RegionManager::Complete(const Reservation &r, bool ok, MetaEvent *event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inflight_.erase(r.startLsn);
        if (ok && event != nullptr) pending_.push_back(Pending{r.endLsn, std::move(*event)});
    }
    regions_[r.region]->CloseForWrite();
    if (r.contRegion != kNoRegion) regions_[r.contRegion]->CloseForWrite();
}

bool RegionManager::Flush() {
    std::lock_guard<std::mutex> emit(emitMutex_);
    return FlushEmitLocked();
}

bool RegionManager::FlushEmitLocked() {
    uint64_t prefix, durable;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        prefix = CompletedPrefixLocked();
        durable = durableLsn_;
    }
    if (durable > mark_.lsn && !file_.SyncFailed()) {
        // Made durable by this sync together with the records. A failed write only leaves an
        // older mark, which is still true.
        DurableMark mark {};
        mark.magic = kMarkMagic;
        mark.version = kFormatVersion;
        mark.generation = mark_.generation + 1;
        mark.lsn = durable;
        SealDurableMark(&mark);
        if (file_.WriteAt(&mark, sizeof(mark), kMarkSlotOffset[mark.generation % 2])) {
            mark_.generation = mark.generation;
            mark_.lsn = durable;
        }
    }
    if (!file_.Sync()) {
        spaceCv_.notify_all();  // writers waiting for space give up on this file
        return false;
    }
    std::vector<Pending> released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        durableLsn_ = std::max(durableLsn_, prefix);
        auto split = std::stable_partition(pending_.begin(), pending_.end(),
                                           [&](const Pending &p) { return p.endLsn > durableLsn_; });
        released.assign(std::make_move_iterator(split), std::make_move_iterator(pending_.end()));
        pending_.erase(split, pending_.end());
    }
    // Records complete in any order; their events go out in the order of the log.
    std::stable_sort(released.begin(), released.end(),
                     [](const Pending &a, const Pending &b) { return a.endLsn < b.endLsn; });
    std::vector<MetaEvent> events;
    events.reserve(released.size());
    for (auto &p : released) events.push_back(std::move(p.event));
    if (sink_) sink_(events);
    return true;
}

bool RegionManager::NeedsReclaim() const {
    if (file_.SyncFailed()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return clean_.size() < cleanTarget_ && fifo_.Size() > 0;
}

bool RegionManager::EvictOldest(Index &index, uint32_t graceMs, const std::atomic<bool> &stopping,
                                std::atomic<uint64_t> &regionsEvicted, std::atomic<uint64_t> &keysEvicted) {
    if (file_.SyncFailed()) return false;
    uint32_t victim;
    uint64_t epoch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto v = fifo_.PickVictim();
        if (!v) return false;
        victim = *v;
        regions_[victim]->state = RegionState::kEvicting;
        epoch = regions_[victim]->Epoch();
    }
    Region &r = *regions_[victim];
    r.BeginEvict();  // new readers and address look-ups fail from here on
    r.WaitIdle();    // readers finish their read, writers their record and index update
    {
        std::lock_guard<std::mutex> emit(emitMutex_);
        // Invalidate the region on disk, durably, before its keys are dropped: otherwise a restart
        // could bring back keys reported evicted, or a put that a tombstone in a later (and later
        // reclaimed) region deleted. The sync point that makes it durable also sends the stored
        // events of the victim's records ahead of its evicted events.
        RegionHeader zero {};
        const bool cleared = file_.WriteAt(&zero, sizeof(zero), r.FileOffset());
        if (!cleared || !FlushEmitLocked()) {
            CASK_LOG_RATELIMITED(kError,
                                 "reclaim: could not invalidate region %u of %s on disk; it keeps its keys and is not "
                                 "reused",
                                 victim, file_.Path().c_str());
            r.CancelEvict();
            std::lock_guard<std::mutex> lock(mutex_);
            r.state = RegionState::kSealed;
            fifo_.PutBack(victim);
            return false;
        }
        uint64_t dropped = 0;
        std::vector<MetaEvent> evicted;
        for (const std::string &key : r.TakeKeys()) {
            IndexEntry e;
            if (index.RemoveIfIn(key, file_.Index(), victim, epoch, &e) && !e.tombstone) {
                ++dropped;
                evicted.push_back(MetaEvent{CASK_META_EVENT_EVICTED, key, e.valueLen});
            }
        }
        regionsEvicted.fetch_add(1, std::memory_order_relaxed);
        keysEvicted.fetch_add(dropped, std::memory_order_relaxed);
        if (sink_) sink_(evicted);
    }
    // Disk addresses handed out for direct reads stay valid for graceMs after the last hand-out.
    const int64_t graceNs = static_cast<int64_t>(graceMs) * 1000000;
    while (!stopping.load()) {
        int64_t last = r.LastAddressHandoutNs();
        int64_t left = last == 0 ? 0 : last + graceNs - NowNs();
        if (left <= 0) break;
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(left, 10000000)));
    }
    r.FinishEvict();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        r.state = RegionState::kClean;
        clean_.push_back(victim);
    }
    spaceCv_.notify_all();
    return true;
}

void RegionManager::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    spaceCv_.notify_all();
}

uint64_t RegionManager::UsedBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t full = regions_.size() - clean_.size() - (active_ != kNone ? 1 : 0);
    return full * regionSize_ + (active_ != kNone ? cursor_ : 0);
}

}  // namespace caskbox
