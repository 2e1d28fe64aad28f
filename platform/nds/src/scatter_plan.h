// ScatterPlan: how one batched scatter read is cut into requests.
//
// The entries are filled in order from consecutive file bytes. The plan cuts them into pieces and
// groups the pieces into segments, each one request to the kernel:
//  - a direct segment holds pieces whose address, file offset and length are block aligned; it is
//    read with one readv of at most kMaxVectors vectors (the kernel's IOV_MAX) and at most the
//    segment size the caller asks for (a reader that keeps several requests in flight asks for
//    smaller segments, so that one long run of aligned bytes still becomes parallel requests);
//  - a bounced segment holds the unaligned rest; its covering aligned file range (at most about
//    kBounceBytes) is read into a bounce buffer and scattered into its pieces afterwards.
// A segment that comes back short is finished with positional reads (ResumeSegment), which tells
// the end of the file from a partial transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nds_file.h"

namespace nds {

constexpr size_t kMaxVectors = 1024;
// Largest direct segment: one readv stays far below the kernel's per-call transfer limit.
constexpr uint64_t kMaxDirectSegmentBytes = 1ULL << 30;

struct ScatterPiece {
    char *dst;
    uint64_t length;
};

struct ScatterSegment {
    size_t first;  // index of the first piece
    size_t last;   // one past the last piece
    int64_t fileOffset;
    uint64_t bytes;
    bool bounced;

    uint64_t Skew() const;
    int64_t AlignedStart() const;
    uint64_t AlignedLength() const;
};

class ScatterPlan {
public:
    // Plans at most byteLimit bytes of the entries, in direct segments of at most segmentBytes (a
    // multiple of the block size, at least one block); -ENOMEM when the plan cannot be stored. The
    // plan's storage is kept for the next Build, so a reused plan does not allocate.
    int Build(const NdsIoVec *entries, int32_t count, int64_t fileOffset, uint64_t byteLimit,
              uint64_t segmentBytes = kMaxDirectSegmentBytes);

    // Copies a bounced segment's bytes out of its bounce buffer, which holds `got` bytes read from
    // AlignedStart(). Returns the segment bytes delivered.
    uint64_t ScatterFromBounce(const ScatterSegment &segment, const char *bounce, uint64_t got) const;
    // Reads the segment's bytes after the first `done` with positional reads. Returns the segment
    // bytes done in total (short only at the end of the file) or -errno.
    int64_t ResumeSegment(int fd, const ScatterSegment &segment, uint64_t done) const;

    const std::vector<ScatterPiece> &Pieces() const { return pieces_; }
    const std::vector<ScatterSegment> &Segments() const { return segments_; }
    uint64_t TotalBytes() const { return totalBytes_; }

private:
    std::vector<ScatterPiece> pieces_;
    std::vector<ScatterSegment> segments_;
    uint64_t totalBytes_ = 0;
};

}  // namespace nds
