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

constexpr std::chrono::seconds kCompletionLimit{120};
constexpr uint64_t kCancelTag = UINT64_MAX;
constexpr size_t kMaxIdleRings = 64;
// Per slot: the header block and the tail block.
constexpr uint64_t kSlotScratch = 2 * kDirectBlock;

uint64_t ValueLength(const DirectReadItem &item) {
    return item.extentLength[0] + (item.extentCount == 2 ? item.extentLength[1] : 0);
}

// Copies a bounced piece into place; with `checksum`, checksums each chunk just before it is
// copied, while it sits in the processor's cache, and returns the piece's CRC-32C.
uint32_t CopyOut(char *dest, const char *bounce, uint64_t length, bool checksum) {
    if (!checksum) {
        std::memcpy(dest, bounce, length);
        return 0;
    }
    constexpr uint64_t kChunk = 64 * 1024;
    uint32_t crc = 0;
    for (uint64_t done = 0; done < length; done += kChunk) {
        const uint64_t n = std::min(kChunk, length - done);
        crc = Crc32c(crc, bounce + done, n);
        std::memcpy(dest + done, bounce + done, n);
    }
    return crc;
}

}  // namespace

struct DirectBatchReader::Ring {
    struct Slot {
        DirectReadPiece piece;
        void *bounce = nullptr;
        uint64_t bounceCapacity = 0;
        struct iovec iov[3];
    };

    io_uring ring {};
    bool ready = false;
    char *scratch = nullptr;
    Slot slots[kDepth];
    std::vector<unsigned> freeSlots;
    std::vector<DirectReadPiece> pending;

    ~Ring() {
        if (ready) io_uring_queue_exit(&ring);
        if (scratch != nullptr) munmap(scratch, kDepth * kSlotScratch);
    }
    char *HeaderBlock(unsigned slot) const { return scratch + slot * kSlotScratch; }
    char *TailBlock(unsigned slot) const { return HeaderBlock(slot) + kDirectBlock; }
};

DirectBatchReader::DirectBatchReader(uint64_t bounceCacheBytes) : bounce_(bounceCacheBytes) {}

DirectBatchReader::~DirectBatchReader() = default;

bool DirectBatchReader::Start() {
    std::unique_ptr<Ring> ring = TakeRing();
    if (ring == nullptr) return false;
    GiveRing(std::move(ring));
    return true;
}

std::unique_ptr<DirectBatchReader::Ring> DirectBatchReader::TakeRing() {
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

bool DirectBatchReader::Read(uint32_t count, std::atomic<uint32_t> *next, uint64_t memAlign, unsigned depth,
                             bool checksum, const std::function<bool(uint32_t, DirectReadItem *)> &prepare,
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

    bool drained = false;  // every item is claimed
    unsigned inFlight = 0;
    bool retired = false;
    const auto deadline = std::chrono::steady_clock::now() + kCompletionLimit;
    for (;;) {
        unsigned prepared = 0;
        while (inFlight + prepared < depth) {
            if (pendingPos == r.pending.size()) {
                r.pending.clear();
                pendingPos = 0;
                if (drained) break;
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
        }
        unsigned outstanding = prepared;
        while (outstanding > 0) {
            const int submitted = io_uring_submit(&r.ring);
            if (submitted == -EINTR || submitted == -EAGAIN) continue;
            if (submitted < 0) {
                // Requests left in the submission queue could be picked up later, after their
                // buffers are gone: the ring cannot be trusted any more.
                CASK_LOG(kError, "batch get: io_uring_submit failed: %s", std::strerror(-submitted));
                retired = true;
                break;
            }
            outstanding -= static_cast<unsigned>(submitted);
        }
        inFlight += prepared;
        if (retired) break;
        if (inFlight == 0) {
            if (drained && pendingPos == r.pending.size()) break;
            continue;
        }
        io_uring_cqe *cqe = nullptr;
        __kernel_timespec wait {1, 0};
        const int waited = io_uring_wait_cqe_timeout(&r.ring, &cqe, &wait);
        if (waited == -ETIME || waited == -EINTR) {
            if (std::chrono::steady_clock::now() < deadline) continue;
            CASK_LOG(kError, "batch get: %u direct reads did not complete in %lld s; giving up on them", inFlight,
                     static_cast<long long>(kCompletionLimit.count()));
            io_uring_sqe *cancel = io_uring_get_sqe(&r.ring);
            if (cancel != nullptr) {
                io_uring_prep_cancel(cancel, nullptr, IORING_ASYNC_CANCEL_ANY);
                io_uring_sqe_set_data64(cancel, kCancelTag);
                io_uring_submit(&r.ring);
            }
            retired = true;
            break;
        }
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
            if (tag == kCancelTag || tag >= kDepth) continue;
            Ring::Slot &slot = r.slots[tag];
            const DirectReadPiece &p = slot.piece;
            const DirectReadItem &item = items[p.item];
            const bool ok = cqe->res >= 0 && static_cast<uint64_t>(cqe->res) == p.readLength;
            if (ok) {
                if (p.header) {
                    std::memcpy(&headers[p.item], r.HeaderBlock(static_cast<unsigned>(tag)) + kDirectBlock - kHeaderSlot,
                                sizeof(RecordHeader));
                }
                uint32_t crc = 0;
                if (p.bounced) {
                    crc = CopyOut(item.dest + p.destOffset, static_cast<const char *>(slot.bounce), p.valueBytes,
                                  checksum);
                } else {
                    if (p.tailBytes > 0) {
                        std::memcpy(item.dest + p.destOffset + p.directLength,
                                    r.TailBlock(static_cast<unsigned>(tag)), p.tailBytes);
                    }
                    if (checksum) crc = Crc32c(0, item.dest + p.destOffset, p.valueBytes);
                }
                if (checksum) crcs[p.item] ^= Crc32cShift(crc, ValueLength(item) - p.destOffset - p.valueBytes);
            }
            bounce_.Give(slot.bounce, slot.bounceCapacity);
            slot.bounce = nullptr;
            r.freeSlots.push_back(static_cast<unsigned>(tag));
            --inFlight;
            finishPiece(p.item, ok);
        }
        io_uring_cq_advance(&r.ring, seen);
    }
    if (retired) {
        // The kernel may still write into the ring's scratch and bounce buffers: leak them. Every
        // value not finished fails; the caller reads them again another way or reports them.
        for (uint32_t i = 0; i < count; i++) {
            if (remaining[i] > 0) {
                remaining[i] = 0;
                finish(i, Outcome::kAbandoned);
            }
        }
        (void)ring.release();
        return true;
    }
    GiveRing(std::move(ring));
    return true;
}

}  // namespace caskbox
