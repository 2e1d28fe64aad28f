// DirectBatchReader: reads the values of a batch get with O_DIRECT requests on io_uring.
//
// Responsible for: keeping a deep queue of direct reads in flight for one batch on the calling
// thread (up to kDepth requests of at most kPieceBytes value bytes, cut by PlanDirectRead: a batch
// of 64 small values goes out at once, and large ones keep several requests each), copying
// bounced pieces and partial tail blocks into place as they complete, and reporting each value as
// soon as all its pieces are in, so that the caller verifies it while the next reads are in flight.
// Values are taken one at a time through `prepare` just before their first request goes out, so
// the caller holds its region read descriptors only while a value is being read.
// Rings and their scratch blocks are pooled: a batch takes one (creating it when none is idle) and
// gives it back. Bounce buffers come from an AlignedBufferPool. Waiting is bounded: after
// kCompletionLimit the requests are cancelled and the ring is retired (never reused, its memory
// leaked on purpose, since the kernel may still write into it); the values not finished fail.
// Locking: `mutex_` guards the idle rings; a ring is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "aligned_buffer_pool.h"
#include "direct_read_plan.h"
#include "record_format.h"

namespace caskbox {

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
        kAbandoned,  // the ring stalled and was retired: the kernel may still write into the
                     // destination, which must be neither reused nor freed
    };

    // Reads items 0..count-1, claiming each with next->fetch_add(1) when it has room for it, so
    // that several threads may share one batch (each on its own ring), and one alone reads all.
    // prepare(i, &item): fills item i, or returns false when i needs no direct read (the caller
    // settled it, or reads it another way). done(i, outcome, header, crc): called on this thread
    // for each item it prepared exactly once, in completion order; with `checksum`, crc is the
    // CRC-32C of the value's bytes as they landed (each piece is checksummed as it completes, a
    // bounced one while it is copied out, so the value is not read again), else 0. `memAlign`: the
    // memory alignment direct I/O needs. `depth`: requests in flight at most (1..kDepth). A retired
    // ring claims no more items. False when no ring could be had (nothing was claimed).
    bool Read(uint32_t count, std::atomic<uint32_t> *next, uint64_t memAlign, unsigned depth, bool checksum,
              const std::function<bool(uint32_t, DirectReadItem *)> &prepare,
              const std::function<void(uint32_t, Outcome, const RecordHeader &, uint32_t)> &done);

private:
    struct Ring;
    std::unique_ptr<Ring> TakeRing();
    void GiveRing(std::unique_ptr<Ring> ring);

    AlignedBufferPool bounce_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Ring>> idle_;  // guarded by mutex_
};

}  // namespace caskbox
