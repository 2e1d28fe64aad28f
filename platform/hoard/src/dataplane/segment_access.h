// SegmentAccess: how this client moves bytes to and from one segment. Shared memory (plain
// memcpy under page guards) for segments of this host, TCP to the owner's data server for the
// others. Both check reads for overlapping writes; statuses are HRD_* codes, with
// HRD_ERR_LEASE_HELD for a copy that raced with a write (worth retrying while the lease holds),
// and HRD_ERR_CORRUPT for bytes that fail their writer's check (final for that replica). Writes
// give their seal's page sum, the object's page_sum (object_check.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dataplane/object_check.h"
#include "dataplane/pieces.h"
#include "dataplane/shm_segment.h"

namespace hoard {

class TcpPeerPool;

// One object's write in a batch: where it goes, its pieces, and (filled in) its status and page sum.
struct WriteJob {
    uint64_t offset = 0;
    std::vector<ConstPiece> pieces;
    uint64_t total = 0;
    int32_t status = 0;
    uint64_t page_sum = 0;
};

// One object's read in a batch: where it lies, the caller's pieces to fill end to end, the writer's
// check (null for a raw read), and (filled in) its status.
struct ReadJob {
    uint64_t offset = 0;
    const MutPiece* pieces = nullptr;
    size_t count = 0;
    uint64_t total = 0;
    const ObjectCheck* check = nullptr;
    int32_t status = 0;
};

// How a TCP access moves batches. aggregate_num > 1: runs of objects of at most
// kAggregateObjectBytes travel in one request of up to aggregate_num objects (tcp_wire.h).
struct TcpBatching {
    uint32_t aggregate_num = 0;
};
inline constexpr uint64_t kAggregateObjectBytes = 64 << 10;

class SegmentAccess {
public:
    virtual ~SegmentAccess() = default;
    virtual int32_t Write(uint64_t offset, const ConstPiece* pieces, size_t count, uint64_t total,
                          uint64_t& page_sum) = 0;
    // Several writes; over TCP they go back to back on one connection before any answer is
    // awaited. Each job gets its own status.
    virtual void WriteMany(WriteJob* jobs, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            jobs[i].status = Write(jobs[i].offset, jobs[i].pieces.data(), jobs[i].pieces.size(), jobs[i].total,
                                   jobs[i].page_sum);
        }
    }
    // check: the writer's record, null for a raw read of a global range. until_ms (0: none): when
    // this read must be over, so that a stalled owner leaves time to read another replica; a TCP
    // read waits no longer than that for its owner, nor past its I/O time-out.
    virtual int32_t Read(uint64_t offset, const MutPiece* pieces, size_t count, uint64_t total,
                         const ObjectCheck* check, uint64_t until_ms) = 0;
    // Several reads sharing one deadline; over TCP they go out on one connection ahead of their
    // answers (bounded in flight). Each job gets its own status, as Read gives it (a torn copy is
    // HRD_ERR_LEASE_HELD: the caller tries it again).
    virtual void ReadMany(ReadJob* jobs, size_t count, uint64_t until_ms)
    {
        for (size_t i = 0; i < count; ++i) {
            jobs[i].status = Read(jobs[i].offset, jobs[i].pieces, jobs[i].count, jobs[i].total, jobs[i].check, until_ms);
        }
    }
    virtual bool shared_memory() const = 0;
};

std::shared_ptr<SegmentAccess> MakeShmAccess(std::shared_ptr<SharedSegment> segment);
// token: the segment's access token as the meta service handed it out.
std::shared_ptr<SegmentAccess> MakeTcpAccess(std::shared_ptr<TcpPeerPool> pool, std::string host,
                                             uint16_t port, uint64_t uuid, const std::string& token,
                                             uint64_t size, TcpBatching batching = {});

}  // namespace hoard
