#include "direct_batch_reader.h"

#include <liburing.h>
#include <sys/mman.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "crc32c.h"
#include "engine_log.h"

namespace caskbox {

namespace {

constexpr uint64_t kCancelTag = UINT64_MAX;
constexpr size_t kMaxIdleRings = 64;
// Per slot: the header block and the tail block.
constexpr uint64_t kSlotScratch = 2 * kDirectBlock;
// Pieces of values that follow one another in the file go out as one request when at most this
// many bytes lie between them (the block holding the next record's header), up to kMaxParts
// pieces and kPieceBytes in all: a batch of small values in the order they were written then
// costs the kernel and the disk a few large requests instead of one per value.
constexpr uint64_t kMaxGap = kDirectBlock;
constexpr unsigned kMaxParts = 16;
// The first piece's header block, value bytes and tail block, then a gap and a piece per merged piece.
constexpr unsigned kMaxVectors = 3 + 2 * (kMaxParts - 1);
constexpr uint64_t kScratchBytes = DirectBatchReader::kDepth * kSlotScratch + kMaxGap;
// The first submission of a batch's ring: enough to keep the disk busy while the next is set up.
constexpr uint64_t kFirstSubmitBytes = 256 * 1024;
// Measured and left as they are: merged requests capped at 128 KiB near the end of a batch (so
// the lane copying the last one leaves the disk idle for less time) made batches of 64 KiB
// values slower, as the extra requests cost more to submit than the shorter last copy saves; a
// first submission of 512 KiB gained nothing for 64 KiB values and lost for larger ones.

uint64_t ValueLength(const DirectReadItem &item) {
    return item.extentLength[0] + (item.extentCount == 2 ? item.extentLength[1] : 0);
}

// Copies a bounced piece into place; with `checksum`, checksums it in the same pass and returns
// the piece's CRC-32C.
uint32_t CopyOut(char *dest, const char *bounce, uint64_t length, bool checksum) {
    if (!checksum) {
        std::memcpy(dest, bounce, length);
        return 0;
    }
    return Crc32cCopy(0, dest, bounce, length);
}

}  // namespace

struct DirectBatchReader::Ring {
    // One value piece of a request, and the bounce buffer it lands in (null: straight into place).
    struct Part {
        DirectReadPiece piece;
        void *bounce = nullptr;
        uint64_t bounceCapacity = 0;
    };
    // One request: pieces of values that lie one after another in the file (the blocks between
    // them, at most kMaxGap bytes, land in the discard block), read by one readv.
    struct Slot {
        Part parts[kMaxParts];
        unsigned partCount = 0;
        uint64_t readLength = 0;  // file bytes of the request
        struct iovec iov[kMaxVectors];
        unsigned iovCount = 0;
    };
    // A completion taken off the ring, waiting for its copy-out and checksum.
    struct Landed {
        unsigned slot;
        int result;
    };

    io_uring ring {};
    bool ready = false;
    char *scratch = nullptr;
    Slot slots[kDepth];
    std::vector<unsigned> freeSlots;
    std::vector<DirectReadPiece> pending;
    std::vector<Landed> landed;
    unsigned inKernel = 0;  // retired: requests (reads and the cancel) not yet completed

    ~Ring() {
        if (ready) io_uring_queue_exit(&ring);
        if (scratch != nullptr) munmap(scratch, kScratchBytes);
    }
    char *HeaderBlock(unsigned slot) const { return scratch + slot * kSlotScratch; }
    char *TailBlock(unsigned slot) const { return HeaderBlock(slot) + kDirectBlock; }
    // Where the bytes between merged pieces go; every request of the ring shares it (nobody reads it).
    char *Discard() const { return scratch + kDepth * kSlotScratch; }
    // Gives back the bounce buffers of a slot's pieces.
    void GiveBounces(AlignedBufferPool &pool, unsigned s) {
        Slot &slot = slots[s];
        for (unsigned k = 0; k < slot.partCount; k++) {
            pool.Give(slot.parts[k].bounce, slot.parts[k].bounceCapacity);
            slot.parts[k].bounce = nullptr;
        }
        slot.partCount = 0;
    }
};

DirectBatchReader::DirectBatchReader(uint64_t bounceCacheBytes) : bounce_(bounceCacheBytes) {}

DirectBatchReader::~DirectBatchReader() {
    std::vector<std::unique_ptr<Ring>> finished;
    std::lock_guard<std::mutex> lock(mutex_);
    ReapRetiredLocked(&finished);
    // Rings whose reads are still in the kernel keep their memory for good: it may yet be written.
    for (std::unique_ptr<Ring> &ring : retired_) (void)ring.release();
    retired_.clear();
}

bool DirectBatchReader::Start() {
    std::unique_ptr<Ring> ring = TakeRing();
    if (ring == nullptr) return false;
    GiveRing(std::move(ring));
    return true;
}

std::unique_ptr<DirectBatchReader::Ring> DirectBatchReader::TakeRing() {
    if (haveRetired_.load(std::memory_order_relaxed)) ReapRetired();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            std::unique_ptr<Ring> ring = std::move(idle_.back());
            idle_.pop_back();
            return ring;
        }
    }
    std::unique_ptr<Ring> ring(new (std::nothrow) Ring());
    if (ring == nullptr) return nullptr;
    void *scratch = mmap(nullptr, kScratchBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (scratch == MAP_FAILED) return nullptr;
    ring->scratch = static_cast<char *>(scratch);
    // Completions are taken when this thread next enters the kernel (it always does, to wait),
    // instead of interrupting it; older kernels refuse the flag and get a plain ring.
    int rc = io_uring_queue_init(kDepth, &ring->ring, IORING_SETUP_COOP_TASKRUN);
    if (rc == -EINVAL) rc = io_uring_queue_init(kDepth, &ring->ring, 0);
    if (rc < 0) {
        CASK_LOG_RATELIMITED(kWarn, "io_uring set-up failed (%s); batch gets use positional reads",
                             std::strerror(-rc));
        return nullptr;
    }
    ring->ready = true;
    try {
        ring->freeSlots.reserve(kDepth);
        ring->pending.reserve(64);
        ring->landed.reserve(kDepth);
    } catch (...) {
        return nullptr;
    }
    return ring;
}

void DirectBatchReader::GiveRing(std::unique_ptr<Ring> ring) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kMaxIdleRings) {
        try {
            idle_.push_back(std::move(ring));
        } catch (...) {
            // dropped: destroyed below
        }
    }
}

void DirectBatchReader::Retire(std::unique_ptr<Ring> ring) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        retired_.push_back(std::move(ring));
        haveRetired_.store(true, std::memory_order_relaxed);
    } catch (...) {
        // No room to keep track of it: its memory stays as it is, for good.
        (void)ring.release();
    }
}

size_t DirectBatchReader::ReapRetired() {
    std::vector<std::unique_ptr<Ring>> finished;  // torn down outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    return ReapRetiredLocked(&finished);
}

size_t DirectBatchReader::ReapRetiredLocked(std::vector<std::unique_ptr<Ring>> *finished) {
    size_t left = 0;
    for (size_t k = 0; k < retired_.size();) {
        Ring &r = *retired_[k];
        io_uring_cqe *cqe = nullptr;
        unsigned head = 0;
        unsigned seen = 0;
        io_uring_for_each_cqe(&r.ring, head, cqe) {
            ++seen;
            const uint64_t tag = io_uring_cqe_get_data64(cqe);
            if (tag < kDepth) r.GiveBounces(bounce_, static_cast<unsigned>(tag));
            if (r.inKernel > 0) --r.inKernel;
        }
        io_uring_cq_advance(&r.ring, seen);
        if (r.inKernel == 0) {
            try {
                finished->push_back(std::move(retired_[k]));
            } catch (...) {
                (void)retired_[k].release();  // torn down never; its reads have all ended
            }
            retired_.erase(retired_.begin() + static_cast<long>(k));
            continue;
        }
        left += r.inKernel;
        ++k;
    }
    haveRetired_.store(!retired_.empty(), std::memory_order_relaxed);
    return left;
}

bool DirectBatchReader::Read(uint32_t count, std::atomic<uint32_t> *next, DirectBatchBudget *budget,
                             uint64_t memAlign, unsigned depth, bool checksum,
                             const std::function<bool(uint32_t, DirectReadItem *)> &prepare,
                             const std::function<void(uint32_t, Outcome, const RecordHeader &, uint32_t)> &done) {
    if (count == 0) return true;
    depth = std::clamp(depth, 1u, kDepth);
    std::unique_ptr<Ring> ring = TakeRing();
    if (ring == nullptr) return false;
    // Everything a batch needs is allocated before the first request goes out, so that nothing
    // can throw while the kernel owns buffers.
    std::vector<DirectReadItem> items;
    std::vector<uint32_t> remaining;
    std::vector<uint8_t> failed;
    std::vector<uint32_t> crcs;  // XOR of the landed pieces' checksums, each moved to its place
    std::unique_ptr<RecordHeader[]> headers;  // left uninitialised: only read after a header piece
    try {
        items.resize(count);
        remaining.assign(count, 0);
        failed.assign(count, 0);
        crcs.assign(count, 0);
        headers.reset(new RecordHeader[count]);
    } catch (...) {
        GiveRing(std::move(ring));
        return false;
    }
    Ring &r = *ring;
    r.freeSlots.clear();
    for (unsigned s = 0; s < kDepth; s++) r.freeSlots.push_back(kDepth - 1 - s);
    r.pending.clear();
    r.landed.clear();
    size_t pendingPos = 0;

    auto finish = [&](uint32_t i, Outcome outcome) {
        try {
            done(i, outcome, headers[i], crcs[i]);
        } catch (...) {
            CASK_LOG_RATELIMITED(kError, "batch get: completion of a direct read failed");
        }
    };
    auto finishPiece = [&](uint32_t i, bool ok) {
        if (!ok) failed[i] = 1;
        if (--remaining[i] == 0) finish(i, failed[i] == 0 ? Outcome::kRead : Outcome::kFailed);
    };

    bool drained = false;  // no more items to claim
    unsigned inFlight = 0;
    // Value pieces of the requests on the ring: a lane keeps at most `depth` of them, so that when
    // small values share requests, one lane still claims no more values than it would read one
    // request each, and the other lanes get their share of the copying and checksumming.
    unsigned piecesOut = 0;
    uint64_t inFlightBytes = 0;  // file bytes of the requests on the ring
    // Makes r.pending hold the pieces of the next item that needs a direct read (claiming items
    // until one does); false when no item is left to claim.
    auto claim = [&]() -> bool {
        r.pending.clear();
        pendingPos = 0;
        while (!drained) {
            if (budget->gaveUp.load(std::memory_order_relaxed)) {
                drained = true;
                break;
            }
            const uint32_t i = next->fetch_add(1);
            if (i >= count) {
                drained = true;
                break;
            }
            bool want = false;
            try {
                want = prepare(i, &items[i]);
            } catch (...) {
                CASK_LOG_RATELIMITED(kError, "batch get: preparing a direct read failed");
                want = false;
            }
            if (!want) continue;
            bool planned = false;
            try {
                planned = PlanDirectRead(items[i], i, kPieceBytes, memAlign, &r.pending);
            } catch (...) {
                r.pending.clear();
            }
            if (!planned || r.pending.empty()) {
                r.pending.clear();
                finish(i, Outcome::kFailed);
                continue;
            }
            remaining[i] = static_cast<uint32_t>(r.pending.size());
            return true;
        }
        return false;
    };
    // Adds piece `p` to slot `s` (after `gap` bytes to skip); false when no bounce buffer could be
    // had for it (nothing added).
    auto addPart = [&](unsigned s, const DirectReadPiece &p, uint64_t gap) -> bool {
        Ring::Slot &slot = r.slots[s];
        Ring::Part &part = slot.parts[slot.partCount];
        const DirectReadItem &item = items[p.item];
        part.piece = p;
        part.bounce = nullptr;
        part.bounceCapacity = 0;
        unsigned vectors = 0;
        struct iovec added[4];
        if (gap > 0) added[vectors++] = {r.Discard(), gap};
        if (p.header) added[vectors++] = {r.HeaderBlock(s), kDirectBlock};
        if (p.bounced) {
            const uint64_t length = p.readLength - (p.header ? kDirectBlock : 0);
            void *bounce = bounce_.Take(length);
            if (bounce == nullptr) return false;
            part.bounce = bounce;
            part.bounceCapacity = AlignedBufferPool::ClassSize(length);
            added[vectors++] = {bounce, length};
        } else {
            added[vectors++] = {item.dest + p.destOffset, p.directLength};
            if (p.tailBytes > 0) added[vectors++] = {r.TailBlock(s), kDirectBlock};
        }
        std::copy(added, added + vectors, slot.iov + slot.iovCount);
        slot.iovCount += vectors;
        slot.readLength += gap + p.readLength;
        ++slot.partCount;
        return true;
    };
    // Whether piece `q` may follow the pieces in slot `s` in the same request, and after how many
    // bytes (`gap`): the next blocks of the same file, no header or tail block of its own, within
    // the request's bounds.
    auto mergeable = [&](unsigned s, const DirectReadPiece &q, uint64_t *gap) -> bool {
        const Ring::Slot &slot = r.slots[s];
        const DirectReadPiece &first = slot.parts[0].piece;
        const DirectReadPiece &last = slot.parts[slot.partCount - 1].piece;
        const uint64_t end = first.fileOffset + slot.readLength;
        if (slot.partCount >= kMaxParts || q.header || (!q.bounced && q.tailBytes > 0) ||
            (!last.bounced && last.tailBytes > 0) || items[q.item].fd != items[first.item].fd ||
            q.fileOffset < end || q.fileOffset - end > kMaxGap) {
            return false;
        }
        *gap = q.fileOffset - end;
        return slot.readLength + *gap + q.readLength <= kPieceBytes;
    };
    // Puts requests on the ring until `limitBytes` file bytes are added (at least one request) or
    // `depth` value pieces are on the ring; returns how many requests it added. A request takes the next pending piece and
    // then, while they follow it in the file, the pieces after it (claiming the next items).
    auto fill = [&](uint64_t limitBytes) -> unsigned {
        unsigned prepared = 0;
        uint64_t added = 0;
        while (piecesOut < depth && added < limitBytes && !r.freeSlots.empty() &&
               io_uring_sq_space_left(&r.ring) > 0) {
            if (pendingPos == r.pending.size() && !claim()) break;
            const unsigned s = r.freeSlots.back();
            Ring::Slot &slot = r.slots[s];
            slot.partCount = 0;
            slot.iovCount = 0;
            slot.readLength = 0;
            const DirectReadPiece &p = r.pending[pendingPos++];
            if (!addPart(s, p, 0)) {
                finishPiece(p.item, false);
                continue;
            }
            for (;;) {
                if (piecesOut + slot.partCount >= depth) break;
                if (pendingPos == r.pending.size() && !claim()) break;
                uint64_t gap = 0;
                if (!mergeable(s, r.pending[pendingPos], &gap) || !addPart(s, r.pending[pendingPos], gap)) break;
                ++pendingPos;
            }
            io_uring_sqe *sqe = io_uring_get_sqe(&r.ring);
            if (sqe == nullptr) {  // not expected: there was room when the loop began
                for (unsigned k = 0; k < slot.partCount; k++) {
                    bounce_.Give(slot.parts[k].bounce, slot.parts[k].bounceCapacity);
                    slot.parts[k].bounce = nullptr;
                    finishPiece(slot.parts[k].piece.item, false);
                }
                slot.partCount = 0;
                break;
            }
            io_uring_prep_readv(sqe, items[slot.parts[0].piece.item].fd, slot.iov, slot.iovCount,
                                slot.parts[0].piece.fileOffset);
            io_uring_sqe_set_data64(sqe, s);
            r.freeSlots.pop_back();
            ++prepared;
            piecesOut += slot.partCount;
            added += slot.readLength;
            inFlightBytes += slot.readLength;
        }
        return prepared;
    };
    // Hands `prepared` new requests to the kernel; false when it refused them.
    auto submit = [&](unsigned prepared) -> bool {
        unsigned outstanding = prepared;
        while (outstanding > 0) {
            const int submitted = io_uring_submit(&r.ring);
            if (submitted == -EINTR || submitted == -EAGAIN) continue;
            if (submitted <= 0) {
                CASK_LOG(kError, "batch get: io_uring_submit failed: %s",
                         submitted == 0 ? "nothing taken" : std::strerror(-submitted));
                return false;
            }
            outstanding -= static_cast<unsigned>(submitted);
        }
        return true;
    };
    // Copies out and checksums one completed request, and gives its slot back.
    auto land = [&](const Ring::Landed &l) {
        Ring::Slot &slot = r.slots[l.slot];
        const bool ok = l.result >= 0 && static_cast<uint64_t>(l.result) == slot.readLength;
        for (unsigned k = 0; k < slot.partCount; k++) {
            Ring::Part &part = slot.parts[k];
            const DirectReadPiece &p = part.piece;
            const DirectReadItem &item = items[p.item];
            if (ok) {
                if (p.header) {
                    std::memcpy(&headers[p.item], r.HeaderBlock(l.slot) + kDirectBlock - kHeaderSlot,
                                sizeof(RecordHeader));
                }
                uint32_t crc = 0;
                if (p.bounced) {
                    crc = CopyOut(item.dest + p.destOffset, static_cast<const char *>(part.bounce), p.valueBytes,
                                  checksum);
                } else {
                    if (p.tailBytes > 0) {
                        std::memcpy(item.dest + p.destOffset + p.directLength, r.TailBlock(l.slot), p.tailBytes);
                    }
                    if (checksum) crc = Crc32c(0, item.dest + p.destOffset, p.valueBytes);
                }
                if (checksum) crcs[p.item] ^= Crc32cShift(crc, ValueLength(item) - p.destOffset - p.valueBytes);
            }
            bounce_.Give(part.bounce, part.bounceCapacity);
            part.bounce = nullptr;
            finishPiece(p.item, ok);
        }
        slot.partCount = 0;
        r.freeSlots.push_back(l.slot);
    };

    bool retired = false;
    for (;;) {
        // While the ring fills up, a submission holds about as many bytes as are in flight already
        // (at least kFirstSubmitBytes): the kernel sets up every request of a submission before
        // the disk sees the first, so the disk starts on the first values at once instead of
        // after the set-up of the whole queue, and small values still go out a few at a time.
        const unsigned prepared = fill(std::max(kFirstSubmitBytes, inFlightBytes));
        // Requests left in the submission queue could be picked up later: the ring cannot be
        // trusted any more; every one of them counts as still in the kernel.
        if (!submit(prepared)) {
            inFlight += prepared;
            retired = true;
            break;
        }
        inFlight += prepared;
        if (inFlight == 0) {
            if (drained && pendingPos == r.pending.size()) break;
            continue;
        }
        if (prepared > 0 && piecesOut < depth) continue;  // top the ring up before waiting
        const auto now = std::chrono::steady_clock::now();
        if (now >= budget->deadline) {
            CASK_LOG(kError, "batch get: %u direct reads did not complete before the batch's deadline; giving up "
                     "on them", inFlight);
            io_uring_sqe *cancel = io_uring_get_sqe(&r.ring);
            if (cancel != nullptr) {
                io_uring_prep_cancel(cancel, nullptr, IORING_ASYNC_CANCEL_ANY);
                io_uring_sqe_set_data64(cancel, kCancelTag);
                if (io_uring_submit(&r.ring) == 1) ++inFlight;
            }
            retired = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(budget->deadline - now).count();
        __kernel_timespec wait {static_cast<long long>(left / 1000000000), static_cast<long long>(left % 1000000000)};
        io_uring_cqe *cqe = nullptr;
        const int waited = io_uring_wait_cqe_timeout(&r.ring, &cqe, &wait);
        if (waited == -ETIME || waited == -EINTR) continue;
        if (waited < 0) {
            CASK_LOG(kError, "batch get: io_uring wait failed: %s", std::strerror(-waited));
            retired = true;
            break;
        }
        unsigned head = 0;
        unsigned seen = 0;
        io_uring_for_each_cqe(&r.ring, head, cqe) {
            ++seen;
            const uint64_t tag = io_uring_cqe_get_data64(cqe);
            if (tag >= kDepth) continue;
            r.landed.push_back({static_cast<unsigned>(tag), cqe->res});
            --inFlight;
            inFlightBytes -= r.slots[tag].readLength;
            piecesOut -= r.slots[tag].partCount;
        }
        io_uring_cq_advance(&r.ring, seen);
        // The next reads go out before the copy-out and checksum of those that landed.
        const unsigned refill = fill(UINT64_MAX);
        if (!submit(refill)) {
            inFlight += refill;
            for (const Ring::Landed &l : r.landed) land(l);
            r.landed.clear();
            retired = true;
            break;
        }
        inFlight += refill;
        for (const Ring::Landed &l : r.landed) land(l);
        r.landed.clear();
    }
    if (retired) {
        budget->gaveUp.store(true, std::memory_order_relaxed);
        // Every value not finished fails; the caller reports it. The ring keeps its scratch and
        // the bounce buffers of the reads still in the kernel until they have all completed.
        for (uint32_t i = 0; i < count; i++) {
            if (remaining[i] > 0) {
                remaining[i] = 0;
                finish(i, Outcome::kAbandoned);
            }
        }
        r.inKernel = inFlight;
        Retire(std::move(ring));
        return true;
    }
    GiveRing(std::move(ring));
    return true;
}

}  // namespace caskbox
