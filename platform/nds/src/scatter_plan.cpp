/*
 * Cuts a batch of destination buffers into pieces that map onto consecutive file bytes, and helps
 * finish the requests made from them. Build walks the entries in order, advancing one file offset
 * and one destination pointer together. Each piece is appended to the open segment, or a new
 * segment is started when the kind (direct or bounced) changes or a limit is reached. After a
 * segment's request returns, ScatterFromBounce copies a bounced segment's bytes out of its bounce
 * buffer, and ResumeSegment finishes a short segment with per-piece positional reads. Pieces hold
 * raw destination pointers, so the entries' memory must stay valid while the plan is executed.
 */
#include "scatter_plan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "aligned_io.h"

namespace nds {
namespace {
// Cap on one vector of a direct request.
constexpr uint64_t kMaxDirectPiece = 64ULL << 20;
}  // namespace

// Skew is the offset's distance past the previous block boundary. AlignedStart steps back by it,
// and AlignedLength rounds skew plus bytes up to whole blocks. Taking 4096-byte blocks as an
// example: offset 5000 with 100 bytes gives skew 904, start 4096 and length 4096.
uint64_t ScatterSegment::Skew() const { return static_cast<uint64_t>(fileOffset) % kBlock; }
int64_t ScatterSegment::AlignedStart() const { return fileOffset - static_cast<int64_t>(Skew()); }
uint64_t ScatterSegment::AlignedLength() const { return AlignUp(Skew() + bytes); }

int ScatterPlan::Build(const NdsIoVec *entries, int32_t count, int64_t fileOffset, uint64_t byteLimit,
                       uint64_t segmentBytes) {
    // The requested size is capped at kMaxDirectSegmentBytes, cut down to whole blocks and raised
    // to at least one block. For example, 100 becomes one block. This guarantees that a fresh
    // direct segment always has room for a piece of at least one block.
    segmentBytes = std::max(AlignDown(std::min(segmentBytes, kMaxDirectSegmentBytes)), kBlock);
    pieces_.clear();
    segments_.clear();
    totalBytes_ = 0;
    try {
        uint64_t offset = static_cast<uint64_t>(fileOffset);
        // Opens an empty segment at the current file offset. Its piece range starts and ends at
        // the index of the next piece.
        auto startSegment = [&](bool bounced) {
            segments_.push_back(ScatterSegment{pieces_.size(), pieces_.size(), static_cast<int64_t>(offset), 0, bounced});
        };
        // The byte limit can stop planning in the middle of an entry, and later entries are
        // ignored. A count of zero or less leaves an empty plan.
        for (int32_t i = 0; i < count && totalBytes_ < byteLimit; ++i) {
            char *dst = reinterpret_cast<char *>(static_cast<uintptr_t>(entries[i].addr));
            uint64_t remaining = std::min(entries[i].len, byteLimit - totalBytes_);
            while (remaining > 0) {
                // A direct piece's length is a whole number of blocks, so the address and offset
                // stay aligned after it. For example, an aligned entry of ten blocks plus 100
                // bytes becomes one direct piece of ten blocks, then a bounced piece of 100 bytes.
                const bool direct = IsBlockAligned(dst) && IsBlockAligned(offset) && remaining >= kBlock;
                ScatterSegment *current = segments_.empty() ? nullptr : &segments_.back();
                uint64_t n = 0;
                if (direct) {
                    if (current == nullptr || current->bounced || current->last - current->first >= kMaxVectors ||
                        current->bytes >= segmentBytes) {
                        startSegment(false);
                    }
                    // A long aligned run fills the segment up and goes on in the next one.
                    n = std::min({AlignDown(remaining), kMaxDirectPiece, segmentBytes - segments_.back().bytes});
                } else {
                    // Consecutive unaligned pieces share one bounced segment until it holds
                    // kBounceBytes. The min below keeps the segment's byte count from ever going
                    // past that.
                    if (current == nullptr || !current->bounced || current->bytes >= kBounceBytes) {
                        startSegment(true);
                    }
                    n = std::min(remaining, kBounceBytes - segments_.back().bytes);
                }
                pieces_.push_back(ScatterPiece{dst, n});
                ScatterSegment &segment = segments_.back();
                ++segment.last;
                segment.bytes += n;
                dst += n;
                offset += n;
                remaining -= n;
                totalBytes_ += n;
            }
        }
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    return 0;
}

// The bounce buffer starts at AlignedStart, so the first skew bytes come before the segment.
// Delivery is capped at the segment's size. Example: skew 904, got 4096 and 100 bytes gives 100. A
// read that ends at or before the skew, as at the end of the file, delivers 0.
uint64_t ScatterPlan::ScatterFromBounce(const ScatterSegment &segment, const char *bounce, uint64_t got) const {
    const uint64_t skew = segment.Skew();
    const uint64_t usable = got > skew ? std::min(got - skew, segment.bytes) : 0;
    const char *from = bounce + skew;
    uint64_t left = usable;
    for (size_t p = segment.first; p < segment.last && left > 0; ++p) {
        const uint64_t n = std::min(pieces_[p].length, left);
        std::memcpy(pieces_[p].dst, from, n);
        from += n;
        left -= n;
    }
    return usable;
}

// Pieces that are wholly covered by done are skipped. The partly done piece is read from where it
// stopped. Example: pieces of 4096 and 8192 with done 6000 skip the first, then read 6288 bytes
// into the second at offset 1904, at fileOffset + 6000.
int64_t ScatterPlan::ResumeSegment(int fd, const ScatterSegment &segment, uint64_t done) const {
    uint64_t skip = done;
    uint64_t total = done;
    int64_t offset = segment.fileOffset + static_cast<int64_t>(done);
    for (size_t p = segment.first; p < segment.last; ++p) {
        if (skip >= pieces_[p].length) {
            skip -= pieces_[p].length;
            continue;
        }
        const uint64_t want = pieces_[p].length - skip;
        const int64_t n = ReadAt(fd, pieces_[p].dst + skip, want, offset);
        // Only the first piece read resumes mid-piece; every later piece is read from its start.
        skip = 0;
        if (n < 0) {
            return n;
        }
        total += static_cast<uint64_t>(n);
        offset += n;
        if (static_cast<uint64_t>(n) < want) {
            break;  // end of file
        }
    }
    return static_cast<int64_t>(total);
}

}  // namespace nds
