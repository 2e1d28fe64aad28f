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
// The first submission of a batch's ring: enough to keep the disk busy while the next is set up.
constexpr uint64_t kFirstSubmitBytes = 256 * 1024;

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
    struct Slot {
        DirectReadPiece piece;
        void *bounce = nullptr;
        uint64_t bounceCapacity = 0;
        struct iovec iov[3];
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
        if (scratch != nullptr) munmap(scratch, kDepth * kSlotScratch);
    }
    char *HeaderBlock(unsigned slot) const { return scratch + slot * kSlotScratch; }
    char *TailBlock(unsigned slot) const { return HeaderBlock(slot) + kDirectBlock; }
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
    void *scratch = mmap(nullptr, kDepth * kSlotScratch, PROT_READ | PROT_WRITE,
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
            if (tag < kDepth) {
                Ring::Slot &slot = r.slots[tag];
                bounce_.Give(slot.bounce, slot.bounceCapacity);
                slot.bounce = nullptr;
            }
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
    uint64_t inFlightBytes = 0;  // file bytes of the requests on the ring
    // Puts requests on the ring until `limitBytes` file bytes are added (at least one request) or
    // `depth` are in flight; returns how many it added.
    auto fill = [&](uint64_t limitBytes) -> unsigned {
        unsigned prepared = 0;
        uint64_t added = 0;
        while (inFlight + prepared < depth && added < limitBytes && !r.freeSlots.empty()) {
            if (pendingPos == r.pending.size()) {
                r.pending.clear();
                pendingPos = 0;
                if (drained) break;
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
                continue;
            }
            const DirectReadPiece &p = r.pending[pendingPos];
            const DirectReadItem &item = items[p.item];
            const unsigned s = r.freeSlots.back();
            Ring::Slot &slot = r.slots[s];
            slot.piece = p;
            slot.bounce = nullptr;
            int vectors = 0;
            if (p.header) slot.iov[vectors++] = {r.HeaderBlock(s), kDirectBlock};
            if (p.bounced) {
                const uint64_t length = p.readLength - (p.header ? kDirectBlock : 0);
                slot.bounceCapacity = AlignedBufferPool::ClassSize(length);
                slot.bounce = bounce_.Take(length);
                if (slot.bounce == nullptr) {
                    ++pendingPos;
                    finishPiece(p.item, false);
                    continue;
                }
                slot.iov[vectors++] = {slot.bounce, length};
            } else {
                slot.iov[vectors++] = {item.dest + p.destOffset, p.directLength};
                if (p.tailBytes > 0) slot.iov[vectors++] = {r.TailBlock(s), kDirectBlock};
            }
            io_uring_sqe *sqe = io_uring_get_sqe(&r.ring);
            if (sqe == nullptr) {
                bounce_.Give(slot.bounce, slot.bounceCapacity);
                slot.bounce = nullptr;
                break;
            }
            io_uring_prep_readv(sqe, item.fd, slot.iov, static_cast<unsigned>(vectors), p.fileOffset);
            io_uring_sqe_set_data64(sqe, s);
            r.freeSlots.pop_back();
            ++pendingPos;
            ++prepared;
            added += p.readLength;
            inFlightBytes += p.readLength;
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
        const DirectReadPiece &p = slot.piece;
        const DirectReadItem &item = items[p.item];
        const bool ok = l.result >= 0 && static_cast<uint64_t>(l.result) == p.readLength;
        if (ok) {
            if (p.header) {
                std::memcpy(&headers[p.item], r.HeaderBlock(l.slot) + kDirectBlock - kHeaderSlot,
                            sizeof(RecordHeader));
            }
            uint32_t crc = 0;
            if (p.bounced) {
                crc = CopyOut(item.dest + p.destOffset, static_cast<const char *>(slot.bounce), p.valueBytes,
                              checksum);
            } else {
                if (p.tailBytes > 0) {
                    std::memcpy(item.dest + p.destOffset + p.directLength, r.TailBlock(l.slot), p.tailBytes);
                }
                if (checksum) crc = Crc32c(0, item.dest + p.destOffset, p.valueBytes);
            }
            if (checksum) crcs[p.item] ^= Crc32cShift(crc, ValueLength(item) - p.destOffset - p.valueBytes);
        }
        bounce_.Give(slot.bounce, slot.bounceCapacity);
        slot.bounce = nullptr;
        r.freeSlots.push_back(l.slot);
        finishPiece(p.item, ok);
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
        if (prepared > 0 && inFlight < depth) continue;  // top the ring up before waiting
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
            inFlightBytes -= r.slots[tag].piece.readLength;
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
