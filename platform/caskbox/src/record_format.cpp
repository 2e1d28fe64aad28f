/*
 * Seals and checks the on-disk blocks and record headers. The fixed blocks go through SealBlock
 * and BlockSealed, which compare magic and version and a CRC-32C of the whole struct taken with
 * its crc field zeroed. Record headers are checked field by field against the expected epoch and
 * the region size, so a torn or stale record is rejected.
 */
#include "record_format.h"

#include "crc32c.h"

namespace caskbox {

namespace {

// The fixed blocks (superblock, epoch lease, durable mark, region header) all start with magic,
// version and a CRC-32C of the whole struct taken with the crc field zero.
template <class Block>
void SealBlock(Block *block) {
    // Zeroing first makes the checksum cover a fixed value in its own slot, which is exactly what
    // BlockSealed recomputes.
    block->crc = 0;
    block->crc = Crc32c(0, block, sizeof(*block));
}

template <class Block>
bool BlockSealed(const Block &block, uint64_t magic) {
    if (block.magic != magic || block.version != kFormatVersion) return false;
    // The check works on a copy because the block is const and its stored crc must stay intact for
    // the comparison.
    Block copy = block;
    copy.crc = 0;
    return Crc32c(0, &copy, sizeof(copy)) == block.crc;
}

}  // namespace

void SealSuperblock(Superblock *sb) { SealBlock(sb); }
bool SuperblockValid(const Superblock &sb) { return BlockSealed(sb, kSuperMagic); }
void SealEpochLease(EpochLease *lease) { SealBlock(lease); }
bool EpochLeaseValid(const EpochLease &lease) { return BlockSealed(lease, kLeaseMagic); }
void SealDurableMark(DurableMark *mark) { SealBlock(mark); }
bool DurableMarkValid(const DurableMark &mark) { return BlockSealed(mark, kMarkMagic); }
void SealRegionHeader(RegionHeader *rh) { SealBlock(rh); }

bool RegionHeaderValid(const RegionHeader &rh, uint32_t regionIndex) {
    return rh.epoch != 0 && rh.regionIndex == regionIndex && BlockSealed(rh, kRegionMagic);
}

void SealRecordHeader(RecordHeader *h) {
    // The checksum starts 8 bytes in and runs over the rest of the fixed part plus keyLen key
    // bytes, so the key must already follow the fixed part when sealing.
    h->headerCrc = Crc32c(0, reinterpret_cast<const char *>(h) + 8, RecordHeader::kFixedSize - 8 + h->keyLen);
}

bool RecordHeaderValid(const RecordHeader &h, uint64_t epoch, uint64_t headerPos, uint64_t regionSize) {
    // A header left from an earlier use of the region carries another epoch and is refused.
    if (h.magic != kRecordMagic || h.version != kFormatVersion || h.epoch != epoch) return false;
    // keyLen is bounded before the CRC so the checksum read never runs past kFixedSize +
    // kMaxKeyLen.
    if (h.keyLen == 0 || h.keyLen > kMaxKeyLen) return false;
    if (h.seq >= kMaxRecordSeq) return false;
    if (h.headerCrc != Crc32c(0, reinterpret_cast<const char *>(&h) + 8, RecordHeader::kFixedSize - 8 + h.keyLen))
        return false;
    uint64_t valuePos = headerPos + kHeaderSlot;
    // The value must start on a block boundary inside the region.
    if (valuePos > regionSize || valuePos % kBlockSize != 0) return false;
    uint64_t room = regionSize - valuePos;
    if (h.type == static_cast<uint8_t>(RecordType::kDelete)) {
        return h.valueLen == 0 && h.part1Len == 0 && h.contRegion == kNoRegion;
    }
    if (h.type != static_cast<uint8_t>(RecordType::kPut) || h.valueLen == 0) return false;
    if (h.part1Len > room || h.part1Len > h.valueLen) return false;
    // Example: with 200 bytes of room, a 500-byte value must have part1Len 200, and its 300
    // remaining bytes must fit after the continuation region's first block.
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
