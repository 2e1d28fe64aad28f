// DirectBatchReader: reads the values of a batch get with O_DIRECT requests on io_uring.
//
// Responsible for: keeping a deep queue of direct reads in flight for one batch on the calling
// thread (up to `depth` value pieces of at most kPieceBytes, cut by PlanDirectRead: large
// values keep several requests each, and pieces of values that follow one another in the file
// share one readv, the block between them read into a discard block); when reads
// complete, sending the next ones out first and only then copying bounced pieces and partial tail
// blocks into place and checksumming them, so the disk is not left idle while the processor works;
// and reporting each value as soon as all its pieces are in.
// Values are taken one at a time through `prepare` just before their first request goes out, so
// the caller holds its region read descriptors only while a value is being read.
// Where the kernel writes: only into engine memory (the rings' scratch blocks, bounce buffers from
// an AlignedBufferPool, and destinations the caller marks as engine memory), never into a caller's
// buffer, so that a read given up on cannot land in memory the caller has been handed back.
// Waiting is bounded by the batch's deadline (DirectBatchBudget, shared by the lanes of one batch):
// once it passes, the requests are cancelled and the ring is retired, keeping its scratch and the
// bounce buffers of the reads still in the kernel; retired rings are reaped (buffers given back,
// ring torn down) once all their completions are in. The values not finished fail.
// Rings and their scratch blocks are pooled: a batch takes one (creating it when none is idle) and
// gives it back.
// Locking: `mutex_` guards the idle and retired rings; a ring in use belongs to one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "aligned_buffer_pool.h"
#include "direct_read_plan.h"
#include "record_format.h"

namespace caskbox {

// What the lanes of one batch get share: when the batch gives up on reads still in flight, and
// whether a lane has given up (the others then claim no more values).
struct DirectBatchBudget {
    std::chrono::steady_clock::time_point deadline;
    std::atomic<bool> gaveUp{false};
};

class DirectBatchReader {
public:
    static constexpr unsigned kDepth = 64;
    static constexpr uint64_t kPieceBytes = 512 * 1024;

    explicit DirectBatchReader(uint64_t bounceCacheBytes);
    ~DirectBatchReader();
    DirectBatchReader(const DirectBatchReader &) = delete;
    DirectBatchReader &operator=(const DirectBatchReader &) = delete;

    // Sets up one ring to learn whether io_uring works here. False: Read must not be used.
    bool Start();

    enum class Outcome {
        kRead,       // the value's bytes are in place; the record header is valid to look at
        kFailed,     // a read failed or came back short; the destination holds anything
        kAbandoned,  // the batch's deadline passed first: an engine-memory destination may
                     // still be written by the kernel and must be neither reused nor freed
    };

    // Reads items 0..count-1, claiming each with next->fetch_add(1) when it has room for it, so
    // that several threads may share one batch (each on its own ring), and one alone reads all.
    // Claims nothing once budget->gaveUp; gives up (and sets it) when budget->deadline passes with
    // reads in flight.
    // prepare(i, &item): fills item i, or returns false when i needs no direct read (the caller
    // settled it, or reads it another way). done(i, outcome, header, crc): called on this thread
    // for each item it prepared exactly once, in completion order; with `checksum`, crc is the
    // CRC-32C of the value's bytes as they landed (each piece is checksummed as it completes, a
    // bounced one while it is copied out, so the value is not read again), else 0. `memAlign`: the
    // memory alignment direct I/O needs. `depth`: value pieces in flight at most (1..kDepth; a
    // request carries one or more). A retired ring claims no more items. False when no ring could be had (nothing was claimed).
    bool Read(uint32_t count, std::atomic<uint32_t> *next, DirectBatchBudget *budget, uint64_t memAlign,
              unsigned depth, bool checksum,
              const std::function<bool(uint32_t, DirectReadItem *)> &prepare,
              const std::function<void(uint32_t, Outcome, const RecordHeader &, uint32_t)> &done);

    // Takes the completions that have arrived on retired rings (giving back their bounce
    // buffers) and tears down those with nothing left in the kernel. Returns how many reads of
    // retired rings are still in the kernel.
    size_t ReapRetired();

private:
    struct Ring;
    std::unique_ptr<Ring> TakeRing();
    void GiveRing(std::unique_ptr<Ring> ring);
    void Retire(std::unique_ptr<Ring> ring);
    size_t ReapRetiredLocked(std::vector<std::unique_ptr<Ring>> *finished);

    AlignedBufferPool bounce_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Ring>> idle_;     // guarded by mutex_
    std::vector<std::unique_ptr<Ring>> retired_;  // guarded by mutex_
    std::atomic<bool> haveRetired_{false};
};

}  // namespace caskbox
