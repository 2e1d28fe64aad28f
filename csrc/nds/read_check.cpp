/*
 * Checks, after a direct read, that the bytes still belong to the requested key by rereading
 * on-disk headers through its own descriptors. Open fills a map from disk path to descriptor, and
 * Find picks a key's file by its path. Geometry caches each file's region size and count from the
 * superblock. Prefetch only warms the page cache. Verify decides the key: it checks the extents'
 * shape, then the record header, then the checksum, then the region headers.
 */
#include "nds/read_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "cask_disk_format.h"
#include "utils/trove_log.h"

namespace vor::trove::nds {

namespace {

// Loops until `length` bytes arrive, since pread may return fewer. It retries on EINTR and fails
// on an error or on end of file, so a short file cannot loop forever.
bool ReadFully(int fd, void *buffer, size_t length, uint64_t offset)
{
    auto *out = static_cast<char *>(buffer);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The path field may fill its whole array with no terminator, so strnlen bounds the length to the
// array.
std::string PathOf(const KeyAddrInfo &info)
{
    return std::string(info.path, strnlen(info.path, sizeof(info.path)));
}

}  // namespace

// Paths already in the map are skipped, so calling Open again only adds new files. On a failure,
// files opened earlier stay in the map until Close.
bool ReadCheck::Open(const std::set<std::string> &paths)
{
    for (const std::string &path : paths) {
        if (files_.count(path) != 0) {
            continue;
        }
        auto file = std::make_unique<DiskFile>();
        file->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file->fd < 0) {
            const int error = errno;
            TROVE_LOG_ERROR_MSG << "Nds cannot open " << path << " to verify direct reads, errno: " << error << ":"
                                << std::strerror(error);
            return false;
        }
        files_.emplace(path, std::move(file));
    }
    return true;
}

void ReadCheck::Close()
{
    for (auto &entry : files_) {
        close(entry.second->fd);
    }
    files_.clear();
}

const ReadCheck::DiskFile *ReadCheck::Find(const KeyAddrInfo &info) const
{
    auto found = files_.find(PathOf(info));
    return found == files_.end() ? nullptr : found->second.get();
}

// A nonzero cached size means the superblock was already read. Threads that race here may each
// read the superblock and store what they read. A superblock with a zero region size is refused,
// so zero keeps meaning unknown and the divisions by regionSize never divide by zero.
bool ReadCheck::Geometry(const DiskFile &file, uint64_t *regionSize, uint64_t *regionCount) const
{
    *regionSize = file.regionSize.load(std::memory_order_acquire);
    *regionCount = file.regionCount.load(std::memory_order_acquire);
    if (*regionSize != 0) {
        return true;
    }
    caskbox::Superblock superblock {};
    if (!ReadFully(file.fd, &superblock, sizeof(superblock), 0) || !caskbox::SuperblockValid(superblock) ||
        superblock.regionSize == 0) {
        return false;
    }
    // Count first: a reader that sees the size sees the count.
    file.regionCount.store(superblock.regionCount, std::memory_order_release);
    file.regionSize.store(superblock.regionSize, std::memory_order_release);
    *regionSize = superblock.regionSize;
    *regionCount = superblock.regionCount;
    return true;
}

// Bails out when the key has a nonzero status or its first extent leaves no room for a header
// slot. Readahead failures are ignored because Verify reads every header itself anyway.
void ReadCheck::Prefetch(const KeyAddrInfo &info) const
{
    using namespace caskbox;
    const DiskFile *file = Find(info);
    if (file == nullptr || info.status != 0 || info.offset[0] < kSuperblockSize + kBlockSize) {
        return;
    }
    (void)readahead(file->fd, static_cast<off64_t>(info.offset[0] - kHeaderSlot), kHeaderSlot);
    // The region headers too: Verify must read them after the value, and it still does, but from
    // the page cache then (which the engine's buffered writes keep current) instead of the disk,
    // at the end of the call.
    uint64_t regionSize = 0;
    uint64_t regionCount = 0;
    if (!Geometry(*file, &regionSize, &regionCount)) {
        return;
    }
    // With region size R, a first extent at kSuperblockSize + 3R + x, where x < R, lies in region
    // 3, whose header starts at kSuperblockSize + 3R.
    const uint64_t region = (info.offset[0] - kSuperblockSize) / regionSize;
    (void)readahead(file->fd, static_cast<off64_t>(kSuperblockSize + region * regionSize), sizeof(RegionHeader));
    if (info.extentCount == 2 && info.offset[1] >= kSuperblockSize) {
        const uint64_t contRegion = (info.offset[1] - kSuperblockSize) / regionSize;
        (void)readahead(file->fd, static_cast<off64_t>(kSuperblockSize + contRegion * regionSize),
                        sizeof(RegionHeader));
    }
}

// Each reject logs why and returns false, and the caller then reads the key through the engine.
bool ReadCheck::Verify(const std::string &key, const KeyAddrInfo &info, const std::vector<uint64_t> &layerAddresses,
                       const std::vector<uint64_t> &layerSizes, const uint32_t *valueCrc) const
{
    using namespace caskbox;
    auto reject = [&](const char *why) {
        TROVE_LOG_ERROR_MSG << "Nds read of key@" << key << " is not served: " << why;
        return false;
    };
    const DiskFile *file = Find(info);
    if (file == nullptr) {
        return reject("its disk file is not open");
    }
    uint64_t regionSize = 0;
    uint64_t regionCount = 0;
    if (!Geometry(*file, &regionSize, &regionCount)) {
        return reject("its disk file has no valid engine superblock");
    }
    // Only one or two extents are accepted, matching the two length and offset slots read here.
    const uint8_t extents = info.extentCount;
    if (extents < 1 || extents > 2) {
        return reject("the engine gave no extents");
    }
    // The layers must add up exactly to both extents, because the stored checksum covers the whole
    // value.
    const uint64_t total = info.length[0] + (extents == 2 ? info.length[1] : 0);
    uint64_t covered = 0;
    const size_t layers = std::min(layerAddresses.size(), layerSizes.size());
    for (size_t i = 0; i < layers; ++i) {
        covered += layerSizes[i];
    }
    if (covered != total) {
        // The checksum covers the whole value; a part of it cannot be verified.
        return reject("the layers do not hold the whole value");
    }
    // Where the record lies: its header fills the 512 bytes before the first extent, in the same
    // region, and a second extent starts one block into its region.
    const uint64_t first = info.offset[0];
    // The first extent must be block aligned and leave at least one block after the superblock for
    // its header slot.
    if (first < kSuperblockSize + kBlockSize || first % kBlockSize != 0) {
        return reject("the first extent is not where a value can start");
    }
    const uint64_t region = (first - kSuperblockSize) / regionSize;
    const uint64_t regionBase = kSuperblockSize + region * regionSize;
    uint64_t contRegion = kNoRegion;
    if (region >= regionCount) {
        return reject("the first extent lies outside the regions");
    }
    if (extents == 2) {
        const uint64_t second = info.offset[1];
        // An offset below the superblock maps to regionCount, so the range check rejects it
        // instead of the subtraction wrapping.
        contRegion = second < kSuperblockSize ? regionCount : (second - kSuperblockSize) / regionSize;
        if (contRegion >= regionCount || second != kSuperblockSize + contRegion * regionSize + kBlockSize) {
            return reject("the second extent is not where a continuation starts");
        }
    }
    RecordHeader header;
    // The record header is read from the slot just before the first extent.
    if (!ReadFully(file->fd, &header, sizeof(header), first - kHeaderSlot)) {
        return reject("its record header cannot be read");
    }
    if (header.Key() != std::string_view(key) || header.valueLen != total || header.part1Len != info.length[0] ||
        (extents == 2 && header.contRegion != contRegion)) {
        return reject("the record at its address is not this value (reclaimed and rewritten)");
    }
    // A checksum gathered as the pieces landed is used when given; otherwise the layers are
    // checksummed in order here.
    uint32_t crc = 0;
    if (valueCrc != nullptr) {
        crc = *valueCrc;
    } else {
        for (size_t i = 0; i < layers; ++i) {
            crc = Crc32c(crc, reinterpret_cast<const void *>(layerAddresses[i]), layerSizes[i]);
        }
    }
    if (crc != header.valueCrc) {
        return reject("its value checksum does not match (rewritten during the read, or corrupted on disk)");
    }
    // Last, after the value was read: the regions must still be in the use the record belongs to.
    RegionHeader regionHeader;
    // The region's epoch must match the one the record was written under, and the record must sit
    // at its offset inside that region.
    if (!ReadFully(file->fd, &regionHeader, sizeof(regionHeader), regionBase) ||
        !RegionHeaderValid(regionHeader, static_cast<uint32_t>(region)) ||
        !RecordHeaderValid(header, regionHeader.epoch, first - kHeaderSlot - regionBase, regionSize)) {
        return reject("its region was reclaimed");
    }
    if (extents == 2) {
        // The continuation region must name this record's region, hold the second extent's length,
        // and carry the record's epoch and sequence number.
        RegionHeader contHeader;
        if (!ReadFully(file->fd, &contHeader, sizeof(contHeader), kSuperblockSize + contRegion * regionSize) ||
            !RegionHeaderValid(contHeader, static_cast<uint32_t>(contRegion)) ||
            contHeader.epoch != header.contEpoch || contHeader.prevRegion != region ||
            contHeader.contLen != info.length[1] || contHeader.contSeq != header.seq) {
            return reject("the region of its second extent was reclaimed");
        }
    }
    return true;
}

}  // namespace vor::trove::nds
