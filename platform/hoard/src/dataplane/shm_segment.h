// SharedSegment: a client's DRAM segment as a shared-memory file that local peers map.
//
// The owner creates an anonymous memory file and publishes it as /proc/<pid>/fd/<fd>: peers on
// the same host open and map that path, and the memory goes away with the last mapping, also
// when the owner is killed. The file starts with a header (magic, uuid, sizes) that peers check,
// then one PageGuard per 4 KiB page of the data area, then the data.
//
// PageGuards make every copy checkable: a writer counts itself in on the pages it covers, copies,
// bumps their epochs and counts itself out; a reader sums epochs and checks for writers before
// and after its copy. Different sums, or a writer seen, mean the bytes may be torn: the read
// fails and may be retried. Together with the read lease this keeps a read from returning bytes
// of another object. A write that does not overlap the read in time (a writer stalled past its
// deadline) is caught by the writer's check instead (object_check.h), which the seal of a write
// (WriteSeal) and the read's check serve.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "dataplane/object_check.h"
#include "dataplane/pieces.h"

namespace hoard {

// Keeps the loads of a copy ahead of the guard loads that check it. x86 never reorders loads
// with loads, so only the compiler needs holding back there.
inline void OrderCopyBeforeCheck()
{
#if defined(__x86_64__) || defined(__i386__)
    std::atomic_signal_fence(std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

class SharedSegment {
public:
    // 4 KiB guard pages: small objects packed side by side rarely share one, so a write next
    // door seldom makes a read retry.
    static constexpr uint32_t kPageShift = 12;

    // New segment of data_size bytes; null (with an ERROR line) on failure.
    static std::unique_ptr<SharedSegment> Create(uint64_t data_size);
    // Maps a peer's segment; null (with an ERROR line) when the path cannot be opened or its
    // header does not match uuid and data_size.
    static std::unique_ptr<SharedSegment> Open(const std::string& path, uint64_t uuid, uint64_t data_size);
    ~SharedSegment();
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    const std::string& path() const { return path_; }
    uint64_t uuid() const { return uuid_; }
    uint64_t data_size() const { return dataSize_; }
    uint8_t* data() const { return data_; }

    // What a write learnt of the pages wholly inside its range (InnerPagesOf): whether it had
    // them to itself from BeginWrite to EndWrite (no other writer on them, their epochs advanced
    // by its own step only), and their epoch sum right after it, the object's page_sum.
    struct WriteSeal {
        uint64_t begin_sum = 0;
        uint64_t page_sum = 0;
        bool alone = true;
    };

    // Copies pieces (total bytes) to offset. HRD_* status; HRD_ERR_LEASE_HELD (with an ERROR
    // line) when another write hit the inner pages meanwhile: the bytes cannot be vouched for.
    // page_sum, when given, gets the seal's sum.
    int32_t Write(uint64_t offset, const ConstPiece* pieces, size_t count, uint64_t total,
                  uint64_t* page_sum = nullptr);
    // Copies total bytes at offset into pieces and checks that no write overlapped the copy
    // (HRD_ERR_LEASE_HELD), and, given the writer's check, that the bytes are the object's
    // (HRD_ERR_CORRUPT).
    int32_t Read(uint64_t offset, const MutPiece* pieces, size_t count, uint64_t total,
                 const ObjectCheck* check = nullptr);

    // The guard steps on their own, for the TCP server that copies from and to sockets.
    bool InRange(uint64_t offset, uint64_t length) const;
    void BeginWrite(uint64_t offset, uint64_t length, WriteSeal* seal = nullptr);
    void EndWrite(uint64_t offset, uint64_t length, WriteSeal* seal = nullptr);
    // Epoch sum of the pages, or false when a writer is on one of them. A reader takes one
    // snapshot before its copy and one after (after_copy), and trusts the copy only when both
    // are quiet and equal. inner_sum, when given, gets the sum of the inner pages alone.
    bool Snapshot(uint64_t offset, uint64_t length, uint64_t& sum, bool after_copy,
                  uint64_t* inner_sum = nullptr) const;

private:
    struct PageGuard {
        std::atomic<uint32_t> writers;
        std::atomic<uint32_t> epoch;
    };
    static_assert(std::atomic<uint32_t>::is_always_lock_free);

    SharedSegment() = default;
    bool MapFile(int fd, uint64_t file_size, bool create);

    std::string path_;
    int fd_ = -1;
    void* base_ = nullptr;
    uint64_t fileSize_ = 0;
    uint64_t uuid_ = 0;
    uint64_t dataSize_ = 0;
    PageGuard* guards_ = nullptr;
    uint8_t* data_ = nullptr;
};

}  // namespace hoard
