/*
 * Executes a ScatterPlan as io_uring requests, one per segment and tagged with the segment's
 * index, keeping up to kQueueDepth in flight. Each completion stores its segment's byte count in
 * results_. A bounced segment's data is copied out and its buffer freed as soon as its request
 * completes. Once the ring is drained, the segments are walked in order: short ones are finished
 * with ResumeSegment, stopping at the first that stays short. A failed submit or wait, or the time
 * limit, retires the reader and abandons the bounce buffers the kernel may still write into.
 * mutex_ serialises every Read, and Create is the only way to build a reader.
 */
#include "uring_batch_reader.h"

#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <vector>

#include "aligned_io.h"
#include "nds_log.h"

namespace nds {
namespace {

// The limit covers the whole plan from the start of the request loop, not each request; it is
// checked after each one-second wait.
constexpr std::chrono::seconds kCompletionLimit{120};
// Tags the filler NOP and the cancel request. A segment index never reaches this value, so their
// completions cannot be taken for a segment's.
constexpr uint64_t kCancelTag = UINT64_MAX;

}  // namespace

int UringBatchReader::Create(std::shared_ptr<UringBatchReader> *out) {
    // If io_uring_queue_init fails, the reader is destroyed with ringReady_ still false, so the
    // destructor does not call io_uring_queue_exit on a ring that was never set up.
    std::shared_ptr<UringBatchReader> reader(new (std::nothrow) UringBatchReader());
    if (reader == nullptr) {
        return -ENOMEM;
    }
    const int rc = io_uring_queue_init(kQueueDepth, &reader->ring_, 0);
    if (rc < 0) {
        return rc;
    }
    reader->ringReady_ = true;
    *out = std::move(reader);
    return 0;
}

UringBatchReader::~UringBatchReader() {
    if (ringReady_) {
        io_uring_queue_exit(&ring_);
    }
}

int64_t UringBatchReader::Read(int fd, const ScatterPlan &plan, UringCounters *counters) {
    std::lock_guard lock(mutex_);
    if (retired_) {
        LogError("nds_readv_batch", "io_uring was retired after a stalled request");
        return -EIO;
    }
    const auto &segments = plan.Segments();
    const size_t count = segments.size();
    std::vector<int64_t> &results = results_;
    std::vector<AlignedBuffer> &bounce = bounce_;
    std::vector<iovec> &iov = iov_;
    try {
        results.assign(count, 0);
        // Every buffer left over from an earlier read was freed or abandoned, so these are empty.
        bounce.resize(count);
        iov.clear();
        // One vector per piece, in plan order, filled before any submission, so a direct segment's
        // vectors are the contiguous run from iov[segment.first]. The list is not resized while
        // requests that point into it are in flight.
        for (const ScatterPiece &piece : plan.Pieces()) {
            iov.push_back(iovec{piece.dst, piece.length});
        }
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }

    size_t next = 0;
    size_t inFlight = 0;
    int firstError = 0;
    const auto deadline = std::chrono::steady_clock::now() + kCompletionLimit;
    // After an error no new segment is submitted, but the loop keeps running until every request
    // in flight has completed. Their buffers are only released once the kernel no longer writes
    // into them.
    while ((next < count && firstError == 0) || inFlight > 0) {
        // Fill the submission queue.
        unsigned prepared = 0;
        while (next < count && firstError == 0 && inFlight + prepared < kQueueDepth) {
            const ScatterSegment &segment = segments[next];
            io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
            if (sqe == nullptr) {
                break;
            }
            if (segment.bounced) {
                bounce[next] = AlignedBuffer(segment.AlignedLength());
                if (!bounce[next].Valid()) {
                    firstError = -ENOMEM;
                    io_uring_prep_nop(sqe);  // the slot is taken; give it a harmless request
                    io_uring_sqe_set_data64(sqe, kCancelTag);
                    ++prepared;
                    break;
                }
                // Build caps a bounced segment's bytes at kBounceBytes, which keeps the aligned
                // length small for the unsigned length of one read.
                io_uring_prep_read(sqe, fd, bounce[next].Data(), static_cast<unsigned>(segment.AlignedLength()),
                                   static_cast<uint64_t>(segment.AlignedStart()));
                counters->vectors.fetch_add(1, std::memory_order_relaxed);
            } else {
                io_uring_prep_readv(sqe, fd, &iov[segment.first], static_cast<unsigned>(segment.last - segment.first),
                                    static_cast<uint64_t>(segment.fileOffset));
                counters->vectors.fetch_add(segment.last - segment.first, std::memory_order_relaxed);
            }
            // The segment index is the tag, so a completion finds its results and bounce slot
            // directly.
            io_uring_sqe_set_data64(sqe, next);
            ++next;
            ++prepared;
        }
        // io_uring_submit may take fewer requests than were prepared. It is called until all of
        // them are taken, and EINTR and EAGAIN are simply retried.
        unsigned outstanding = prepared;
        while (outstanding > 0) {
            const int submitted = io_uring_submit(&ring_);
            if (submitted == -EINTR || submitted == -EAGAIN) {
                continue;
            }
            if (submitted < 0) {
                // Requests left in the submission queue could be picked up by a later submit after
                // their buffers are gone; the ring cannot be trusted any more.
                LogError("nds_readv_batch", "io_uring_submit failed: %d", submitted);
                retired_ = true;
                for (auto &buffer : bounce) {
                    buffer.Abandon();
                }
                return submitted;
            }
            counters->submissions.fetch_add(static_cast<uint64_t>(submitted), std::memory_order_relaxed);
            outstanding -= static_cast<unsigned>(submitted);
        }
        inFlight += prepared;
        // Nothing was prepared and nothing is outstanding, so there is no completion to wait for.
        if (inFlight == 0) {
            break;
        }

        // Wait for one completion (bounded), then take every completion that is ready.
        io_uring_cqe *cqe = nullptr;
        // The one-second wait lets the overall deadline be checked regularly while requests are
        // slow.
        __kernel_timespec wait{1, 0};
        const int waited = io_uring_wait_cqe_timeout(&ring_, &cqe, &wait);
        if (waited == -ETIME || waited == -EINTR) {
            if (std::chrono::steady_clock::now() < deadline) {
                continue;
            }
            LogError("nds_readv_batch", "%zu requests did not complete in %lld s; cancelling", inFlight,
                     static_cast<long long>(kCompletionLimit.count()));
            // The cancel request's completion is never awaited, because the reader returns at once
            // and is retired.
            io_uring_sqe *cancel = io_uring_get_sqe(&ring_);
            if (cancel != nullptr) {
                io_uring_prep_cancel(cancel, nullptr, IORING_ASYNC_CANCEL_ANY);
                io_uring_sqe_set_data64(cancel, kCancelTag);
                io_uring_submit(&ring_);
            }
            // Whatever did not finish may still write into its buffers: keep them and the ring.
            retired_ = true;
            for (auto &buffer : bounce) {
                buffer.Abandon();
            }
            return -ETIMEDOUT;
        }
        if (waited < 0) {
            LogError("nds_readv_batch", "io_uring_wait_cqe failed: %d", waited);
            retired_ = true;
            for (auto &buffer : bounce) {
                buffer.Abandon();
            }
            return waited;
        }
        // Every completion that is already ready is handled in one pass, then the queue is
        // advanced past all of them together.
        unsigned head = 0;
        unsigned seen = 0;
        io_uring_for_each_cqe(&ring_, head, cqe) {
            ++seen;
            const uint64_t tag = io_uring_cqe_get_data64(cqe);
            const int res = cqe->res;
            // Only the filler NOP can arrive here, because the cancel path returns without reading
            // completions. The NOP was counted in prepared, so it takes one off inFlight.
            if (tag == kCancelTag) {
                --inFlight;
                continue;
            }
            --inFlight;
            if (res < 0) {
                results[tag] = res;
                bounce[tag] = AlignedBuffer();  // the request is over: nothing writes into it any more
                if (firstError == 0) {
                    // Only the first error is kept. Later failures still free their buffers and
                    // store their result.
                    firstError = res;
                }
            } else if (segments[tag].bounced) {
                // The stored count is the segment's bytes delivered, not the aligned read size.
                // Example: skew 904, res 4096 and a 100-byte segment stores 100.
                results[tag] = static_cast<int64_t>(
                    plan.ScatterFromBounce(segments[tag], bounce[tag].Data(), static_cast<uint64_t>(res)));
                bounce[tag] = AlignedBuffer();
            } else {
                results[tag] = res;
            }
        }
        io_uring_cq_advance(&ring_, seen);
    }
    // Bytes already copied into destinations are not reported when an error is returned.
    if (firstError != 0) {
        return firstError;
    }

    uint64_t total = 0;
    // No result is negative here, since any negative result set firstError. A segment that lies
    // wholly past the end of the file has 0. ResumeSegment then also returns 0, and the walk stops
    // at that segment.
    for (size_t i = 0; i < count; ++i) {
        int64_t got = results[i];
        if (static_cast<uint64_t>(got) < segments[i].bytes) {
            got = plan.ResumeSegment(fd, segments[i], static_cast<uint64_t>(got));
            if (got < 0) {
                return got;
            }
        }
        total += static_cast<uint64_t>(got);
        if (static_cast<uint64_t>(got) < segments[i].bytes) {
            break;  // end of file
        }
    }
    return static_cast<int64_t>(total);
}

}  // namespace nds
