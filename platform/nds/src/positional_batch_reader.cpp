/*
 * Runs every segment of a ScatterPlan in order on the calling thread with blocking positional
 * reads, and adds up the bytes the segments deliver. A direct segment goes to ReadDirectSegment as
 * one preadv over its pieces. A bounced segment reads its covering aligned range into the thread's
 * bounce buffer, and ScatterFromBounce copies the segment's bytes out of it. A short segment is
 * finished by ResumeSegment. If it is still short, the end of the file was reached and no later
 * segment is read. An error is returned at once, even though earlier segments' bytes are already
 * in their destinations.
 */
#include "positional_batch_reader.h"

#include <sys/uio.h>

#include <cerrno>
#include <vector>

#include "aligned_io.h"

namespace nds {
namespace {

// Rebuilds the caller's vector list from the segment's pieces. The list holds at most kMaxVectors
// entries because Build starts a new direct segment at that count. An EINTR repeats the whole
// preadv, since the call was interrupted. The result is the possibly short byte count, or -errno.
int64_t ReadDirectSegment(int fd, const ScatterPlan &plan, const ScatterSegment &segment, std::vector<iovec> *iov) {
    iov->clear();
    for (size_t p = segment.first; p < segment.last; ++p) {
        iov->push_back(iovec{plan.Pieces()[p].dst, plan.Pieces()[p].length});
    }
    for (;;) {
        const ssize_t n = ::preadv(fd, iov->data(), static_cast<int>(iov->size()), segment.fileOffset);
        if (n >= 0) {
            return n;
        }
        if (errno != EINTR) {
            return -errno;
        }
    }
}

}  // namespace

int64_t ReadPlanPositionally(int fd, const ScatterPlan &plan) {
    // One vector list per thread, kept between calls so that a read allocates nothing.
    thread_local std::vector<iovec> iov;
    try {
        // ReadDirectSegment's push_back is outside any try. Reserving the largest count a direct
        // segment can hold means that push_back never reallocates and so never throws.
        iov.reserve(kMaxVectors);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    uint64_t total = 0;
    for (const ScatterSegment &segment : plan.Segments()) {
        int64_t got = 0;
        if (segment.bounced) {
            char *bounce = ThreadBounceBuffer();
            if (bounce == nullptr) {
                return -ENOMEM;
            }
            const int64_t n = PreadBlocks(fd, bounce, segment.AlignedLength(), segment.AlignedStart());
            if (n < 0) {
                return n;
            }
            got = static_cast<int64_t>(plan.ScatterFromBounce(segment, bounce, static_cast<uint64_t>(n)));
        } else {
            got = ReadDirectSegment(fd, plan, segment, &iov);
            if (got < 0) {
                return got;
            }
        }
        // A short count may be a partial transfer rather than the end of the file. ResumeSegment
        // reads the rest piece by piece to tell the two apart.
        if (static_cast<uint64_t>(got) < segment.bytes) {
            got = plan.ResumeSegment(fd, segment, static_cast<uint64_t>(got));
            if (got < 0) {
                return got;
            }
        }
        total += static_cast<uint64_t>(got);
        if (static_cast<uint64_t>(got) < segment.bytes) {
            break;  // end of file: later segments lie beyond it
        }
    }
    return static_cast<int64_t>(total);
}

}  // namespace nds
