// RegionManager: the log-structured space of one disk file (after CacheLib's navy RegionManager).
//
// Responsible for:
//  - reserving space for records: the active region is filled sequentially; a value that does not
//    fit continues at offset 4096 of the next region allocated in the same file, which becomes
//    the active region (its RegionHeader names the continuation);
//  - allocating clean regions in ring order and writing their RegionHeader with a fresh epoch;
//  - sealing full regions and tracking them in FIFO order (FifoPolicy);
//  - reclaiming (evicting) the oldest sealed region: it stops new readers, waits until no reader or
//    writer is inside and the disk-address grace period has passed, drops the region's keys from
//    the Index, and invalidates the region on disk;
//  - the sync point: Flush() takes the prefix of the file's log in which every reserved record has
//    been written ("completed prefix"), fdatasyncs the file, and releases the meta events of the
//    records inside that prefix. Such records survive a crash and recovery reaches them, because
//    no torn record precedes them in their region.
// Positions in the file's log are LSNs: epoch * regionSize + region offset (monotonic because
// epochs grow with every allocation).
// Locking: `mutex_` guards the ring state (active, cursor, clean list, FIFO, epochs, Region::state),
// the in-flight set, the pending events and the LSNs; it is held for reservations (including the
// small RegionHeader write of a newly allocated region) but never during record I/O, fdatasync or
// the eviction waits. `spaceCv_` (with mutex_) wakes writers waiting for a clean region.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "disk_file.h"
#include "fifo_policy.h"
#include "index.h"
#include "meta_event.h"
#include "region.h"

namespace caskbox {

// Space reserved for one record.
struct Reservation {
    uint32_t region = 0;
    uint64_t epoch = 0;
    uint64_t headerPos = 0;     // region-relative
    uint64_t part1Len = 0;
    uint32_t contRegion = kNoRegion;
    uint64_t contEpoch = 0;
    uint64_t contLen = 0;
    uint64_t seq = 0;
    uint64_t startLsn = 0;
    uint64_t endLsn = 0;
};

// What recovery found in one region.
struct RecoveredRegion {
    bool valid = false;
    uint64_t epoch = 0;
    uint64_t endCursor = 0;  // region-relative end of the last valid record
};

class RegionManager {
public:
    RegionManager(DiskFile &file, uint64_t regionSize, uint32_t regionCount, uint32_t cleanTarget,
                  std::function<void()> wakeReclaimer, std::function<void()> onSeal);

    // Sets the ring state from recovery; zeroes the tail of the active region (so no leftover
    // record can ever follow new ones) and syncs. Returns false on an I/O error.
    bool Restore(const std::vector<RecoveredRegion> &regions);

    // Reserves space for a record with `valueLen` value bytes (0 = tombstone) and assigns its
    // sequence number. Waits up to `timeoutMs` for a clean region. CASK_OK, CASK_ERR_NO_SPACE,
    // CASK_ERR_IO (region header write failed) or CASK_ERR_NOT_INITIALIZED (stopping).
    int32_t Reserve(uint64_t valueLen, std::atomic<uint64_t> &seqCounter, uint32_t timeoutMs,
                    Reservation *out);
    // Ends a reservation after its record was written (ok) and indexed, or failed. `event`
    // (optional) is released to the dispatcher at the first sync point covering the record.
    void Complete(const Reservation &r, bool ok, MetaEvent *event);

    // Sync point; appends the events that became durable to `durable`. False on fdatasync error.
    bool Flush(std::vector<MetaEvent> *durable);

    bool NeedsReclaim() const;
    // Evicts the oldest sealed region: stops new readers, waits for readers and writers inside,
    // runs a sync point (its events go to `durable`), drops the region's keys from `index` (their
    // events go to `evicted`), waits out the disk-address grace period, invalidates the region on
    // disk and makes it clean. False when no region is sealed.
    bool EvictOldest(Index &index, uint32_t graceMs, const std::atomic<bool> &stopping,
                     std::vector<MetaEvent> *durable, std::vector<MetaEvent> *evicted, uint64_t *evictedKeys);

    // Wakes writers waiting for space so that they give up (engine stop).
    void Stop();

    Region &At(uint32_t i) { return *regions_[i]; }
    DiskFile &File() { return file_; }
    uint64_t RegionSize() const { return regionSize_; }
    uint32_t RegionCount() const { return static_cast<uint32_t>(regions_.size()); }
    uint64_t Capacity() const { return regionSize_ * regions_.size(); }
    uint64_t UsedBytes() const;

private:
    static constexpr uint32_t kNone = kNoRegion;
    // Allocates the next clean region as the new active one, sealing the old one. Caller holds
    // mutex_ and has checked that a clean region exists.
    int32_t AllocateLocked(uint64_t contLen, uint64_t contSeq, uint32_t prevRegion);
    uint64_t Lsn(uint64_t epoch, uint64_t offset) const { return epoch * regionSize_ + offset; }
    uint64_t CompletedPrefixLocked() const {
        return inflight_.empty() ? appendLsn_ : *inflight_.begin();
    }

    DiskFile &file_;
    const uint64_t regionSize_;
    const uint32_t cleanTarget_;
    std::vector<std::unique_ptr<Region>> regions_;
    std::function<void()> wakeReclaimer_;
    std::function<void()> onSeal_;

    mutable std::mutex mutex_;
    std::condition_variable spaceCv_;
    bool stopping_ = false;             // guarded by mutex_
    uint32_t active_ = kNone;           // guarded by mutex_
    uint64_t cursor_ = 0;               // guarded by mutex_; region-relative append position
    uint64_t nextEpoch_ = 1;            // guarded by mutex_
    std::deque<uint32_t> clean_;        // guarded by mutex_; ring order
    FifoPolicy fifo_;                   // guarded by mutex_
    std::set<uint64_t> inflight_;       // guarded by mutex_; start LSNs of unfinished records
    uint64_t appendLsn_ = 0;            // guarded by mutex_; end of the last reservation
    uint64_t durableLsn_ = 0;           // guarded by mutex_
    struct Pending {
        uint64_t endLsn;
        MetaEvent event;
    };
    std::vector<Pending> pending_;      // guarded by mutex_
};

}  // namespace caskbox
