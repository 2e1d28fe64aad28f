// RegionScanner: recovery of one disk file (after LevelDB's log_reader).
//
// Responsible for: reading every region header of the file, walking the records of each valid
// region in order, and reporting each record whose header and value checksums are correct
// (a put or a tombstone) together with its location. A header that does not validate (torn or
// never written; records of an earlier use of the region carry another epoch and never validate)
// is skipped; a record whose value checksum fails, or whose continued value has lost its second
// part, is skipped when it lies past the durable mark (torn by a crash: the key's older record is
// still its newest durable one), and reported as a tombstone of its key when it lies within it
// (damaged after it became durable: the older records it overwrote stay shadowed); its header is
// intact, so the walk continues after it. It checks that a value continuing into another region
// matches that region's header (epoch, length, sequence). It reports where each region's valid records end.
// After an invalid header it looks for the next valid header of the same epoch at the following
// block tails, so a damaged header costs that one record only.
// Locking: none; one scanner per file runs on its own thread before the engine serves calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk_file.h"
#include "index.h"
#include "region_manager.h"

namespace caskbox {

struct ScannedRecord {
    std::string key;
    IndexEntry entry;
};

struct ScanResult {
    std::vector<RecoveredRegion> regions;  // one per region
    std::vector<ScannedRecord> records;
    uint64_t maxSeq = 0;
    uint64_t corruptRecords = 0;           // valid header, value checksum mismatch (torn or damaged)
    uint64_t brokenContinuations = 0;      // continued value whose second part is missing
    uint64_t skippedGaps = 0;              // runs of invalid headers followed by valid records
    // File offsets of the headers of records skipped as torn (past the durable mark). They must be
    // cleared durably before the mark can pass them, or they would later count as damaged.
    std::vector<uint64_t> tornHeaders;
};

class RegionScanner {
public:
    // `durableMark`: every record ending at or below this LSN was durable (DurableMark).
    RegionScanner(DiskFile &file, uint64_t regionSize, uint32_t regionCount, uint64_t durableMark)
        : file_(file), regionSize_(regionSize), regionCount_(regionCount), durableMark_(durableMark) {}

    // False on a read error.
    bool Scan(ScanResult *out);

private:
    uint64_t RegionOffset(uint32_t i) const { return kSuperblockSize + uint64_t(i) * regionSize_; }

    DiskFile &file_;
    const uint64_t regionSize_;
    const uint32_t regionCount_;
    const uint64_t durableMark_;
};

}  // namespace caskbox
