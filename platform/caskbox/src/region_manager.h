// RegionManager: the log-structured space of one disk file (after CacheLib's navy RegionManager).
//
// Responsible for:
//  - reserving space for records: the active region is filled sequentially; a value that does not
//    fit continues at offset 4096 of the next region allocated in the same file, which becomes
//    the active region (its RegionHeader names the continuation);
//  - allocating clean regions in ring order and writing their RegionHeader with a fresh epoch,
//    below the durable epoch lease (raised first when used up, see EpochLease);
//  - sealing full regions and tracking them in FIFO order (FifoPolicy);
//  - reclaiming (evicting) the oldest sealed region: it stops new readers, waits until no reader or
//    writer is inside, invalidates the region on disk durably (a failed write or sync gives the
//    region back to the FIFO, keys and all, to be tried again), drops the region's keys from the
//    Index, and waits out the disk-address grace period before the region can be written again;
//  - the sync point: Flush() takes the prefix of the file's log in which every reserved record has
//    been written ("completed prefix"), writes the durable mark (the durable prefix of the sync
//    point before; see DurableMark), fdatasyncs the file, and releases the meta events of the
//    records inside that prefix, in log order. Such records survive a crash and recovery reaches
//    them, because no torn record precedes them in their region;
//  - meta events leave through the sink in the file's log order: the stored and removed events of
//    each sync point sorted by position, and a region's evicted events after the stored events of
//    its records (`emitMutex_` makes each release-and-hand-over one step);
//  - refusing writes and reclaims once a sync of the file failed (DiskFile::SyncFailed).
// Positions in the file's log are LSNs: epoch * regionSize + region offset (monotonic because
// epochs grow with every allocation).
// Locking: `mutex_` guards the ring state (active, cursor, clean list, FIFO, epochs, the epoch
// lease, Region::state), the in-flight set, the pending events and the LSNs; it is held for
// reservations (including the small RegionHeader write of a newly allocated region, and the rare
// lease write and sync) but never during record I/O, the sync point's fdatasync or the eviction
// waits. `emitMutex_` is taken before `mutex_`, never the other way round; it is held while
// events are released and handed to the sink (which only queues them). `spaceCv_` (with mutex_)
// wakes writers waiting for a clean region.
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

// The durable epoch lease of a file, as read at start (limit 0: none written yet).
struct EpochLeaseState {
    uint64_t limit = 0;
    uint64_t generation = 0;
};

// The durable mark of a file, as read at start (lsn 0: none written yet).
struct DurableMarkState {
    uint64_t lsn = 0;
    uint64_t generation = 0;
};

// Receives meta events in delivery order (moved from the vector).
using EventSink = std::function<void(std::vector<MetaEvent> &)>;

class RegionManager {
public:
    RegionManager(DiskFile &file, uint64_t regionSize, uint32_t regionCount, uint32_t cleanTarget,
                  EpochLeaseState lease, DurableMarkState mark, std::function<void()> wakeReclaimer,
                  std::function<void()> onSeal, EventSink sink);

    // Sets the ring state from recovery; zeroes the tail of the active region (so no leftover
    // record can ever follow new ones) and syncs. Returns false on an I/O error.
    // Also clears the record headers at the file offsets `tornHeaders` (records recovery skipped
    // as torn), in the same sync.
    bool Restore(const std::vector<RecoveredRegion> &regions, const std::vector<uint64_t> &tornHeaders);

    // Reserves space for a record with `valueLen` value bytes (0 = tombstone) and assigns its
    // sequence number. Waits up to `timeoutMs` for a clean region. CASK_OK, CASK_ERR_NO_SPACE,
    // CASK_ERR_IO (region header or lease write failed, or the file's sync failed before) or
    // CASK_ERR_NOT_INITIALIZED (stopping) or CASK_ERR_INTERNAL (sequence numbers exhausted).
    int32_t Reserve(uint64_t valueLen, std::atomic<uint64_t> &seqCounter, uint32_t timeoutMs,
                    Reservation *out);
    // Ends a reservation after its record was written (ok) and indexed, or failed. `event`
    // (optional) is released to the dispatcher at the first sync point covering the record.
    void Complete(const Reservation &r, bool ok, MetaEvent *event);

    // Sync point; hands the events that became durable to the sink. False on fdatasync error (and
    // ever after it).
    bool Flush();

    bool NeedsReclaim() const;
    // Evicts the oldest sealed region: stops new readers, waits for readers and writers inside,
    // zeroes the region header and runs a sync point (its stored events go to the sink first), drops
    // the region's keys from `index` (their evicted events follow), waits out the disk-address grace
    // period and makes the region clean. False when no region is sealed, or when the region could
    // not be invalidated on disk (it stays sealed, keys and all; logged). The region and its keys
    // are counted in `regionsEvicted` and `keysEvicted` before their events go out.
    bool EvictOldest(Index &index, uint32_t graceMs, const std::atomic<bool> &stopping,
                     std::atomic<uint64_t> &regionsEvicted, std::atomic<uint64_t> &keysEvicted);

    // Wakes writers waiting for space so that they give up (engine stop).
    void Stop();

    Region &At(uint32_t i) { return *regions_[i]; }
    DiskFile &File() { return file_; }
    uint64_t RegionSize() const { return regionSize_; }
    uint32_t RegionCount() const { return static_cast<uint32_t>(regions_.size()); }
    uint64_t Capacity() const { return regionSize_ * regions_.size(); }
    uint64_t UsedBytes() const;
    // The durable mark read at start (before any sync point ran).
    uint64_t Mark() {
        std::lock_guard<std::mutex> emit(emitMutex_);
        return mark_.lsn;
    }

private:
    static constexpr uint32_t kNone = kNoRegion;
    // Allocates the next clean region as the new active one, sealing the old one. Caller holds
    // mutex_ and has checked that a clean region exists.
    int32_t AllocateLocked(uint64_t contLen, uint64_t contSeq, uint32_t prevRegion);
    uint64_t Lsn(uint64_t epoch, uint64_t offset) const { return epoch * regionSize_ + offset; }
    uint64_t CompletedPrefixLocked() const {
        return inflight_.empty() ? appendLsn_ : *inflight_.begin();
    }
    // Makes the lease cover nextEpoch_ (durably). Caller holds mutex_.
    int32_t CoverNextEpochLocked();
    // The sync point's body; caller holds emitMutex_.
    bool FlushEmitLocked();

    DiskFile &file_;
    const uint64_t regionSize_;
    const uint32_t cleanTarget_;
    std::vector<std::unique_ptr<Region>> regions_;
    std::function<void()> wakeReclaimer_;
    std::function<void()> onSeal_;
    EventSink sink_;

    std::mutex emitMutex_;
    DurableMarkState mark_;             // guarded by emitMutex_; the mark last written

    mutable std::mutex mutex_;
    std::condition_variable spaceCv_;
    bool stopping_ = false;             // guarded by mutex_
    uint32_t active_ = kNone;           // guarded by mutex_
    uint64_t cursor_ = 0;               // guarded by mutex_; region-relative append position
    uint64_t nextEpoch_ = 1;            // guarded by mutex_
    EpochLeaseState lease_;             // guarded by mutex_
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
