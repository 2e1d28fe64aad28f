// Record format: the on-disk layout of a caskbox disk file (after LevelDB's log_format.h).
// Public, because direct readers (which read values straight from the disk files at the addresses
// CaskBatchGetKeyDiskAddr hands out) verify what they read against the record and region headers.
//
// Responsible for: the byte layouts of the file superblock, the region header and the record
// header, the placement rule of records inside a region, and encoding/validation of each layout.
// Everything here is pure data and functions; no state, no locks.
//
// File:    [superblock, 4096 bytes][region 0][region 1]...[region n-1]
//          region i starts at 4096 + i * regionSize (4096-aligned). The superblock block also
//          holds the two epoch lease slots (at 1024 and 2048) and the two durable mark slots (at
//          3072 and 3584).
// Reclaim: a region is invalidated by zeroing its RegionHeader, durably, before its keys are
//          dropped and before it is written again.
// Region:  block 0 holds the RegionHeader at offset 0. Records follow, written sequentially.
//          When the region starts with the second extent of a value that began in the previous
//          region, that continuation occupies [4096, 4096 + contLen) and the RegionHeader says so.
// Record:  a RecordHeader of kHeaderSlot (512) bytes immediately followed by the value. The header
//          is placed so that the value starts on a 4096-byte boundary:
//            headerPos = AlignUp(cursor + kHeaderSlot, 4096) - kHeaderSlot, valuePos = headerPos + 512
//          where cursor is the end of the previous record (or of the region header/continuation).
//          So headers sit in the otherwise unused tail of the block before each value, and value
//          data is always O_DIRECT-readable. A value that does not fit in the rest of its region
//          continues at offset 4096 of the next region allocated in the same file (contRegion);
//          a value therefore has one or two extents. A delete is a record of type kDelete with
//          no value (a tombstone).
// Checks:  the RecordHeader carries CRC-32C of its own fields plus key, and CRC-32C of the value;
//          it also carries the region's epoch, so records left over from an earlier use of the
//          region never validate. Recovery walks the records of a region in order and stops at
//          the first header that does not validate (a torn or never-written tail).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace caskbox {

constexpr uint64_t kBlockSize = 4096;
constexpr uint64_t kSuperblockSize = 4096;
constexpr uint64_t kHeaderSlot = 512;
constexpr uint32_t kMaxKeyLen = 255;
constexpr uint32_t kNoRegion = 0xFFFFFFFFu;

constexpr uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Header position for a record appended at `cursor` (a region-relative offset).
constexpr uint64_t HeaderPosFor(uint64_t cursor) {
    return AlignUp(cursor + kHeaderSlot, kBlockSize) - kHeaderSlot;
}

enum class RecordType : uint8_t { kPut = 1, kDelete = 2 };

// --- Superblock (file offset 0) ---
constexpr uint64_t kSuperMagic = 0x31584F424B534143ull;  // "CASKBOX1"
constexpr uint32_t kFormatVersion = 1;

struct Superblock {
    uint64_t magic;
    uint32_t version;
    uint32_t crc;          // CRC-32C of the struct with this field zero
    uint64_t regionSize;
    uint64_t regionCount;
    uint64_t createdNs;    // creation time (informational)
    uint8_t reserved[24];
};
static_assert(sizeof(Superblock) == 64);

// --- Epoch lease (two slots inside the superblock block) ---
// Region epochs must never repeat, also across a crash that loses the header of a freshly
// allocated region while some of its records reach the disk: reusing that epoch would let those
// records validate again later and beat newer values. So an epoch is only handed out below a limit
// that is durable first; the limit is raised in steps of kEpochLeaseStep. The two slots are written
// alternately, so a torn write leaves the other (older, still valid) limit in place; recovery takes
// the highest valid limit and starts epochs at or above it.
constexpr uint64_t kLeaseMagic = 0x45534145484B5343ull;  // "CSKHEASE"
constexpr uint64_t kLeaseSlotOffset[2] = {1024, 2048};
constexpr uint64_t kEpochLeaseStep = 1024;

struct EpochLease {
    uint64_t magic;
    uint32_t version;
    uint32_t crc;          // CRC-32C of the struct with this field zero
    uint64_t generation;   // write count; slot = generation % 2
    uint64_t limit;        // no epoch >= limit has been used
    uint8_t reserved[32];
};
static_assert(sizeof(EpochLease) == 64);

// --- Durable mark (two more slots inside the superblock block) ---
// A record that fails its value checksum is either torn (its write was in flight at a crash: the
// key's older record is then still its newest durable one) or damaged after it became durable
// (then the older record was overwritten and must stay shadowed). The mark tells them apart: every
// record ending at or below `lsn` (see RegionManager for LSNs) was made durable by a sync point.
// Each sync point writes the mark of the sync point before it, so the slot is made durable
// together with the records; slots alternate as with the epoch lease, and recovery takes the
// highest valid one.
constexpr uint64_t kMarkMagic = 0x4B52414D4B534143ull;  // "CASKMARK"
constexpr uint64_t kMarkSlotOffset[2] = {3072, 3584};

struct DurableMark {
    uint64_t magic;
    uint32_t version;
    uint32_t crc;          // CRC-32C of the struct with this field zero
    uint64_t generation;   // write count; slot = generation % 2
    uint64_t lsn;          // every record ending at or below it is durable
    uint8_t reserved[32];
};
static_assert(sizeof(DurableMark) == 64);

// --- Region header (region offset 0) ---
constexpr uint64_t kRegionMagic = 0x4E47455248534143ull;  // "CASHREGN"

struct RegionHeader {
    uint64_t magic;
    uint32_t version;
    uint32_t crc;          // CRC-32C of the struct with this field zero
    uint64_t epoch;        // per-file allocation counter, > 0; orders regions oldest to newest
    uint32_t regionIndex;
    uint32_t prevRegion;   // region holding the first extent of the continuation, or kNoRegion
    uint64_t contLen;      // bytes of continuation at [4096, 4096 + contLen); 0 = none
    uint64_t contSeq;      // sequence number of the continued record
    uint8_t reserved[16];
};
static_assert(sizeof(RegionHeader) == 64);

// --- Record header (kHeaderSlot bytes, ends where the value begins) ---
constexpr uint32_t kRecordMagic = 0x4B524543u;  // "CERK"
// Sequence numbers stay below this bound (no engine lives long enough to reach it), so the next
// number never wraps: a record claiming one at or past it is damaged, whatever its checksum says.
constexpr uint64_t kMaxRecordSeq = uint64_t{1} << 62;

struct RecordHeader {
    uint32_t magic;
    uint32_t headerCrc;    // CRC-32C of bytes [8, kFixedSize + keyLen) of the header
    uint8_t version;
    uint8_t type;          // RecordType
    uint16_t keyLen;       // 1..255
    uint32_t valueCrc;     // CRC-32C of the whole value (0 for a delete)
    uint64_t epoch;        // epoch of the region holding this header
    uint64_t seq;          // engine-wide sequence number; the highest wins on recovery
    uint64_t valueLen;     // total value length (0 for a delete)
    uint64_t part1Len;     // value bytes in this region, directly after the header
    uint32_t contRegion;   // region holding the rest (at its offset 4096), or kNoRegion
    uint32_t reserved0;
    uint64_t contEpoch;    // epoch of contRegion (0 when none)
    char key[kMaxKeyLen + 1];
    uint8_t reserved[kHeaderSlot - 64 - (kMaxKeyLen + 1)];

    static constexpr size_t kFixedSize = 64;
    std::string_view Key() const { return std::string_view(key, keyLen); }
};
static_assert(sizeof(RecordHeader) == kHeaderSlot);
static_assert(offsetof(RecordHeader, key) == RecordHeader::kFixedSize);

// Encoding and validation (record_format.cpp).
void SealSuperblock(Superblock *sb);
bool SuperblockValid(const Superblock &sb);
void SealEpochLease(EpochLease *lease);
bool EpochLeaseValid(const EpochLease &lease);
void SealDurableMark(DurableMark *mark);
bool DurableMarkValid(const DurableMark &mark);
void SealRegionHeader(RegionHeader *rh);
bool RegionHeaderValid(const RegionHeader &rh, uint32_t regionIndex);
void SealRecordHeader(RecordHeader *h);
// Validates magic, version, type, key length, checksum, the epoch, the sequence bound and the
// placement against a region of `regionSize` bytes with the header at `headerPos`.
bool RecordHeaderValid(const RecordHeader &h, uint64_t epoch, uint64_t headerPos, uint64_t regionSize);

// CRC-32C (Castagnoli), the checksum of every header and value: extends `crc` (0 for a fresh
// checksum) with `len` bytes at `data`.
uint32_t Crc32c(uint32_t crc, const void *data, size_t len);
// The checksum of a piece moved `bytesAfter` bytes ahead of the end of a longer message: a
// message's checksum is the XOR of Crc32cShift(Crc32c(0, piece), bytes after the piece) over its
// pieces, in any order.
uint32_t Crc32cShift(uint32_t crc, uint64_t bytesAfter);

}  // namespace caskbox
