#include "record_format.h"

#include "crc32c.h"

namespace caskbox {

void SealSuperblock(Superblock *sb) {
    sb->crc = 0;
    sb->crc = Crc32c(0, sb, sizeof(*sb));
}

bool SuperblockValid(const Superblock &sb) {
    if (sb.magic != kSuperMagic || sb.version != kFormatVersion) return false;
    Superblock copy = sb;
    copy.crc = 0;
    return Crc32c(0, &copy, sizeof(copy)) == sb.crc;
}

void SealEpochLease(EpochLease *lease) {
    lease->crc = 0;
    lease->crc = Crc32c(0, lease, sizeof(*lease));
}

bool EpochLeaseValid(const EpochLease &lease) {
    if (lease.magic != kLeaseMagic || lease.version != kFormatVersion) return false;
    EpochLease copy = lease;
    copy.crc = 0;
    return Crc32c(0, &copy, sizeof(copy)) == lease.crc;
}

void SealDurableMark(DurableMark *mark) {
    mark->crc = 0;
    mark->crc = Crc32c(0, mark, sizeof(*mark));
}

bool DurableMarkValid(const DurableMark &mark) {
    if (mark.magic != kMarkMagic || mark.version != kFormatVersion) return false;
    DurableMark copy = mark;
    copy.crc = 0;
    return Crc32c(0, &copy, sizeof(copy)) == mark.crc;
}

void SealRegionHeader(RegionHeader *rh) {
    rh->crc = 0;
    rh->crc = Crc32c(0, rh, sizeof(*rh));
}

bool RegionHeaderValid(const RegionHeader &rh, uint32_t regionIndex) {
    if (rh.magic != kRegionMagic || rh.version != kFormatVersion || rh.epoch == 0 ||
        rh.regionIndex != regionIndex)
        return false;
    RegionHeader copy = rh;
    copy.crc = 0;
    return Crc32c(0, &copy, sizeof(copy)) == rh.crc;
}

void SealRecordHeader(RecordHeader *h) {
    h->headerCrc = Crc32c(0, reinterpret_cast<const char *>(h) + 8, RecordHeader::kFixedSize - 8 + h->keyLen);
}

bool RecordHeaderValid(const RecordHeader &h, uint64_t epoch, uint64_t headerPos, uint64_t regionSize) {
    if (h.magic != kRecordMagic || h.version != kFormatVersion || h.epoch != epoch) return false;
    if (h.keyLen == 0 || h.keyLen > kMaxKeyLen) return false;
    if (h.headerCrc != Crc32c(0, reinterpret_cast<const char *>(&h) + 8, RecordHeader::kFixedSize - 8 + h.keyLen))
        return false;
    uint64_t valuePos = headerPos + kHeaderSlot;
    if (valuePos > regionSize || valuePos % kBlockSize != 0) return false;
    uint64_t room = regionSize - valuePos;
    if (h.type == static_cast<uint8_t>(RecordType::kDelete)) {
        return h.valueLen == 0 && h.part1Len == 0 && h.contRegion == kNoRegion;
    }
    if (h.type != static_cast<uint8_t>(RecordType::kPut) || h.valueLen == 0) return false;
    if (h.part1Len > room || h.part1Len > h.valueLen) return false;
    if (h.part1Len < h.valueLen) {
        // Continues: the first extent fills the region and the rest fits in one region.
        if (h.part1Len == 0 || h.part1Len != room || h.contRegion == kNoRegion || h.contEpoch == 0) return false;
        if (h.valueLen - h.part1Len > regionSize - kBlockSize) return false;
    } else if (h.contRegion != kNoRegion) {
        return false;
    }
    return true;
}

}  // namespace caskbox
