// UringBatchReader: executes scatter plans on one io_uring.
//
// Every segment of a plan becomes one read request (readv for a direct segment, a read into its own
// bounce buffer for a bounced one); up to kQueueDepth requests are in flight at once. Plans for this
// reader cut direct segments at kSegmentBytes, so that even one long aligned run keeps several
// requests in flight rather than one large request that the device serves in sequence. Short segments
// are finished with positional reads afterwards. One mutex serialises plans on the ring, so any
// number of threads may call Read. Waiting for completions is bounded: past the time limit the
// in-flight requests are cancelled and the ring is retired (later reads fail with -EIO).
#pragma once

#include <liburing.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "aligned_io.h"

#include "scatter_plan.h"

namespace nds {

struct UringCounters {
    std::atomic<uint64_t> submissions{0};  // requests handed to the kernel
    std::atomic<uint64_t> vectors{0};      // vectors in those requests
};

class UringBatchReader {
public:
    static constexpr unsigned kQueueDepth = 64;
    static constexpr uint64_t kSegmentBytes = 512 << 10;

    // Sets up the ring; returns 0 or the negative errno of io_uring_queue_init.
    static int Create(std::shared_ptr<UringBatchReader> *out);
    ~UringBatchReader();
    UringBatchReader(const UringBatchReader &) = delete;
    UringBatchReader &operator=(const UringBatchReader &) = delete;

    // Returns the bytes read (short only at the end of the file) or -errno.
    int64_t Read(int fd, const ScatterPlan &plan, UringCounters *counters);

private:
    UringBatchReader() = default;

    // Guarded by mutex_. Scratch space of one Read, kept between reads so that a read allocates
    // nothing once they have grown to its size.
    std::vector<int64_t> results_;
    std::vector<AlignedBuffer> bounce_;
    std::vector<iovec> iov_;

    std::mutex mutex_;
    io_uring ring_{};
    bool ringReady_ = false;
    bool retired_ = false;
};

}  // namespace nds
