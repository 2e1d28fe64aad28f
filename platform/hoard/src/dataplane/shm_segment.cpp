/*
 * Backs a segment with a memfd file laid out as a 4096-byte header, one 8-byte PageGuard per 4 KiB
 * data page, and the data from a 2 MiB-aligned offset. Create makes, sizes and maps a new file and
 * writes its header. Open maps a peer's file and accepts it only when its size and header match;
 * both go through MapFile. Writers bracket a copy with BeginWrite and EndWrite. Readers bracket
 * theirs with two Snapshots and trust it only when both are quiet and equal.
 */
#include "dataplane/shm_segment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <random>

#include "dataplane/segment_copy.h"
#include "hoard/hrd_records.h"
#include "support/log.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace hoard {
namespace {

constexpr uint64_t kMagic = 0x4741534452414f48ULL;  // "HOARDSAG" little-endian
constexpr uint32_t kLayoutVersion = 1;
// Size of the header area; the guard array starts right after it, at byte 4096 of the file.
constexpr uint64_t kHeaderBytes = 4096;

// Sits at byte 0 of the mapping. magic is stored last, with release order, so the other fields are
// in place before it appears.
struct SegmentHeader {
    uint64_t magic;
    uint32_t version;
    uint32_t page_shift;
    uint64_t uuid;
    uint64_t data_size;
    uint64_t guard_offset;
    uint64_t data_offset;
};

// For example, RoundUp(5000, 4096) = 9095 / 4096 * 4096 = 8192, and a value already on a multiple
// is kept.
uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Rounds up: a data_size of 10000 gives (10000 + 4095) >> 12 = 3 pages, and 0 gives 0.
uint64_t PageCount(uint64_t data_size)
{
    return (data_size + (uint64_t{1} << SharedSegment::kPageShift) - 1) >> SharedSegment::kPageShift;
}

// The offset is the header plus 8 guard bytes per page, rounded up to 2 MiB. For 1 GiB of data,
// 262144 pages need 2097152 guard bytes, and 4096 + 2097152 rounds up to an offset of 4 MiB.
uint64_t DataOffset(uint64_t data_size)
{
    // Data starts on a 2 MiB boundary of the file so that large pages could back it.
    return RoundUp(kHeaderBytes + PageCount(data_size) * 8, 2u << 20);
}

// Combines two 32-bit draws and draws again while the result is 0, so a created segment never has
// uuid 0.
uint64_t NewUuid()
{
    std::random_device device;
    uint64_t value = 0;
    while (value == 0) {
        value = (static_cast<uint64_t>(device()) << 32) ^ device();
    }
    return value;
}

}  // namespace

// Failures before MapFile close the descriptor here. Once MapFile has run, fd_ holds it and the
// destructor of the discarded segment closes it.
std::unique_ptr<SharedSegment> SharedSegment::Create(uint64_t data_size)
{
    const int fd = memfd_create("hoard-segment", MFD_CLOEXEC);
    if (fd < 0) {
        HLOG_ERROR("memfd_create failed: %s", std::strerror(errno));
        return nullptr;
    }
    std::unique_ptr<SharedSegment> segment(new (std::nothrow) SharedSegment());
    if (!segment) {
        close(fd);
        return nullptr;
    }
    const uint64_t file_size = DataOffset(data_size) + RoundUp(data_size, 4096);
    if (ftruncate(fd, static_cast<off_t>(file_size)) != 0) {
        HLOG_ERROR("cannot size the segment file to %llu bytes: %s",
                   static_cast<unsigned long long>(file_size), std::strerror(errno));
        close(fd);
        return nullptr;
    }
    // The uuid and size are set before MapFile because it writes them into the header and derives
    // the data offset from dataSize_.
    segment->uuid_ = NewUuid();
    segment->dataSize_ = data_size;
    if (!segment->MapFile(fd, file_size, true)) {
        return nullptr;
    }
    // The path names this process's own descriptor through /proc, so it stays valid while fd_ is
    // open here.
    segment->path_ = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
    return segment;
}

// The file's size must equal what Create would make for data_size, and MapFile then compares the
// header with uuid and data_size.
std::unique_ptr<SharedSegment> SharedSegment::Open(const std::string& path, uint64_t uuid,
                                                   uint64_t data_size)
{
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        HLOG_ERROR("cannot open peer segment '%s': %s", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    struct stat info{};
    const uint64_t file_size = DataOffset(data_size) + RoundUp(data_size, 4096);
    if (fstat(fd, &info) != 0 || static_cast<uint64_t>(info.st_size) != file_size) {
        HLOG_ERROR("peer segment '%s' is not a segment of %llu bytes", path.c_str(),
                   static_cast<unsigned long long>(data_size));
        close(fd);
        return nullptr;
    }
    std::unique_ptr<SharedSegment> segment(new (std::nothrow) SharedSegment());
    if (!segment) {
        close(fd);
        return nullptr;
    }
    segment->uuid_ = uuid;
    segment->dataSize_ = data_size;
    if (!segment->MapFile(fd, file_size, false)) {
        return nullptr;
    }
    segment->path_ = path;
    return segment;
}

// fd_ is taken over at once and base_ is set once a mapping exists, so the destructor releases
// both after any later failure, a header mismatch included.
bool SharedSegment::MapFile(int fd, uint64_t file_size, bool create)
{
    fd_ = fd;
    // Populated up front for writing: the owner commits its contribution once, and every
    // mapping's page tables are filled writable at mapping, so no copy pays for page faults (a
    // read-populated shared mapping still takes one fault per page on its first write, which
    // halves the speed of a put into fresh space).
    void* base = mmap(nullptr, file_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        HLOG_ERROR("cannot map %llu bytes of segment file: %s",
                   static_cast<unsigned long long>(file_size), std::strerror(errno));
        return false;
    }
    // If the write-populate advice fails, the mapping is dropped and made again with MAP_POPULATE.
    if (madvise(base, file_size, MADV_POPULATE_WRITE) != 0) {
        // Older kernels: populated for reading at least.
        munmap(base, file_size);
        base = mmap(nullptr, file_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (base == MAP_FAILED) {
            HLOG_ERROR("cannot map %llu bytes of segment file: %s",
                       static_cast<unsigned long long>(file_size), std::strerror(errno));
            return false;
        }
    }
    base_ = base;
    fileSize_ = file_size;
    auto* header = static_cast<SegmentHeader*>(base);
    const uint64_t data_offset = DataOffset(dataSize_);
    // Only the creator writes the header and the guards; an opener writes nothing and rejects the
    // file when any field it checks differs.
    if (create) {
        header->version = kLayoutVersion;
        header->page_shift = kPageShift;
        header->uuid = uuid_;
        header->data_size = dataSize_;
        header->guard_offset = kHeaderBytes;
        header->data_offset = data_offset;
        auto* guards = reinterpret_cast<PageGuard*>(static_cast<uint8_t*>(base) + kHeaderBytes);
        for (uint64_t i = 0; i < PageCount(dataSize_); ++i) {
            new (&guards[i]) PageGuard{};
        }
        __atomic_store_n(&header->magic, kMagic, __ATOMIC_RELEASE);
    } else if (header->magic != kMagic || header->version != kLayoutVersion ||
               header->page_shift != kPageShift || header->uuid != uuid_ ||
               header->data_size != dataSize_ || header->data_offset != data_offset) {
        HLOG_ERROR("segment file header does not match the segment announced by the meta service");
        return false;
    }
    guards_ = reinterpret_cast<PageGuard*>(static_cast<uint8_t*>(base) + kHeaderBytes);
    data_ = static_cast<uint8_t*>(base) + data_offset;
    return true;
}

SharedSegment::~SharedSegment()
{
    if (base_ != nullptr) {
        munmap(base_, fileSize_);
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

// The test is written so that no sum can wrap. With 100 data bytes, offset 90 allows up to 10
// bytes, offset 100 allows only 0, and offset 101 allows nothing.
bool SharedSegment::InRange(uint64_t offset, uint64_t length) const
{
    return offset <= dataSize_ && length <= dataSize_ - offset;
}

// Counts the writer in on every touched page, but only pages wholly inside the range feed the
// seal, so a write on a shared edge page does not void this one. For example, offset 4000 with
// length 10000 touches pages 0 to 3, and only pages 1 and 2 lie wholly inside. Length 0 counts
// nothing and leaves the seal untouched.
void SharedSegment::BeginWrite(uint64_t offset, uint64_t length, WriteSeal* seal)
{
    if (length == 0) {
        return;
    }
    const uint64_t last = (offset + length - 1) >> kPageShift;
    const InnerPages inner = InnerPagesOf(offset, length);
    const uint64_t inner_first = inner.begin >> kPageShift;
    const uint64_t inner_end = inner.end >> kPageShift;
    for (uint64_t page = offset >> kPageShift; page <= last; ++page) {
        // fetch_add returns the count before this writer, so 0 means no other writer was on the
        // page.
        const uint32_t others = guards_[page].writers.fetch_add(1);
        if (seal != nullptr && page >= inner_first && page < inner_end) {
            // Counted in first, then the epoch: a write that ended in between is overwritten by
            // this one's copy, which starts later.
            seal->alone = seal->alone && others == 0;
            seal->begin_sum += guards_[page].epoch.load();
        }
    }
}

// Each epoch is stepped before the writer counts out. A reader that finds no writer after its copy
// therefore also finds the stepped epoch.
void SharedSegment::EndWrite(uint64_t offset, uint64_t length, WriteSeal* seal)
{
    if (length == 0) {
        return;
    }
    const uint64_t last = (offset + length - 1) >> kPageShift;
    const InnerPages inner = InnerPagesOf(offset, length);
    const uint64_t inner_first = inner.begin >> kPageShift;
    const uint64_t inner_end = inner.end >> kPageShift;
    uint64_t before_step = 0;
    for (uint64_t page = offset >> kPageShift; page <= last; ++page) {
        const uint32_t epoch = guards_[page].epoch.fetch_add(1);
        const uint32_t writers = guards_[page].writers.fetch_sub(1);
        if (seal != nullptr && page >= inner_first && page < inner_end) {
            // Epochs only grow: equal sums mean that no page was stepped by another write.
            before_step += epoch;
            seal->alone = seal->alone && writers == 1;
        }
    }
    if (seal != nullptr) {
        // before_step holds the inner epochs as this write found them at its end. It equals
        // begin_sum only when no other write stepped them in between.
        seal->alone = seal->alone && before_step == seal->begin_sum;
        // Adds back this write's own step: two inner pages at epochs 5 and 7 give 12 + 2 = 14,
        // their sum right after the write.
        seal->page_sum = before_step + (inner_end - inner_first);
    }
}

// Walks every touched page even after a writer is seen, so sum covers the whole range. Length 0
// returns true with sums of 0.
bool SharedSegment::Snapshot(uint64_t offset, uint64_t length, uint64_t& sum, bool after_copy,
                             uint64_t* inner_sum) const
{
    sum = 0;
    if (inner_sum != nullptr) {
        *inner_sum = 0;
    }
    if (length == 0) {
        return true;
    }
    const uint64_t last = (offset + length - 1) >> kPageShift;
    const InnerPages inner = InnerPagesOf(offset, length);
    const uint64_t inner_first = inner.begin >> kPageShift;
    const uint64_t inner_end = inner.end >> kPageShift;
    bool quiet = true;
    for (uint64_t page = offset >> kPageShift; page <= last; ++page) {
        // Before the copy the epoch is read first, after it the writer count: either way a write
        // overlapping the copy shows as a writer or as a changed epoch.
        uint32_t epoch = 0;
        if (after_copy) {
            quiet = guards_[page].writers.load() == 0 && quiet;
            epoch = guards_[page].epoch.load();
        } else {
            epoch = guards_[page].epoch.load();
            quiet = guards_[page].writers.load() == 0 && quiet;
        }
        sum += epoch;
        if (inner_sum != nullptr && page >= inner_first && page < inner_end) {
            *inner_sum += epoch;
        }
    }
    return quiet;
}

// Pieces are copied back to back from offset. Only total is range-checked and guarded, so the
// piece sizes must add up to it. page_sum is set only when the write stands.
int32_t SharedSegment::Write(uint64_t offset, const ConstPiece* pieces, size_t count, uint64_t total,
                             uint64_t* page_sum)
{
    if (!InRange(offset, total)) {
        HLOG_ERROR("write of %llu bytes at %llu outside the segment of %llu bytes",
                   static_cast<unsigned long long>(total), static_cast<unsigned long long>(offset),
                   static_cast<unsigned long long>(dataSize_));
        return HRD_ERR_INVALID_ARGUMENT;
    }
    WriteSeal seal;
    BeginWrite(offset, total, &seal);
    uint8_t* to = data_ + offset;
    for (size_t i = 0; i < count; ++i) {
        if (pieces[i].size > 0) {
            CopyIntoSegment(to, pieces[i].data, pieces[i].size);
            to += pieces[i].size;
        }
    }
    EndWrite(offset, total, &seal);
    if (!seal.alone) {
        HLOG_ERROR("another write hit the %llu bytes at %llu while they were written: the write is void",
                   static_cast<unsigned long long>(total), static_cast<unsigned long long>(offset));
        return HRD_ERR_LEASE_HELD;
    }
    if (page_sum != nullptr) {
        *page_sum = seal.page_sum;
    }
    return HRD_OK;
}

// A busy first snapshot fails before any byte is copied. Given a check, VerifyCopy receives the
// inner epoch sum from that first snapshot.
int32_t SharedSegment::Read(uint64_t offset, const MutPiece* pieces, size_t count, uint64_t total,
                            const ObjectCheck* check)
{
    if (!InRange(offset, total)) {
        HLOG_ERROR("read of %llu bytes at %llu outside the segment of %llu bytes",
                   static_cast<unsigned long long>(total), static_cast<unsigned long long>(offset),
                   static_cast<unsigned long long>(dataSize_));
        return HRD_ERR_INVALID_ARGUMENT;
    }
    uint64_t before = 0;
    uint64_t inner_before = 0;
    if (!Snapshot(offset, total, before, false, &inner_before)) {
        return HRD_ERR_LEASE_HELD;
    }
    if (check != nullptr && !check->whole && inner_before != check->page_sum) {
        // Quiet pages that differ from the record: no copy can mend that.
        return VerifyCopy(*check, offset, total, inner_before, pieces, count);
    }
    const uint8_t* from = data_ + offset;
    for (size_t i = 0; i < count; ++i) {
        if (pieces[i].size > 0) {
            std::memcpy(pieces[i].data, from, pieces[i].size);
            from += pieces[i].size;
        }
    }
    uint64_t after = 0;
    // Keeps the copy's loads ahead of the second snapshot, so a write that lands during the copy
    // shows up in it.
    OrderCopyBeforeCheck();
    if (!Snapshot(offset, total, after, true) || after != before) {
        return HRD_ERR_LEASE_HELD;
    }
    return check != nullptr ? VerifyCopy(*check, offset, total, inner_before, pieces, count) : HRD_OK;
}

}  // namespace hoard
