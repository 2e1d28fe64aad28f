#include "region_scanner.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "crc32c.h"
#include "engine_log.h"

namespace caskbox {

namespace {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

}  // namespace

bool RegionScanner::Scan(ScanResult *out) {
    out->regions.assign(regionCount_, RecoveredRegion{});
    std::vector<RegionHeader> headers(regionCount_);
    for (uint32_t i = 0; i < regionCount_; i++) {
        if (!file_.ReadAt(&headers[i], sizeof(RegionHeader), RegionOffset(i))) return false;
        out->regions[i].valid = RegionHeaderValid(headers[i], i) && headers[i].contLen <= regionSize_ - kBlockSize;
        out->regions[i].epoch = out->regions[i].valid ? headers[i].epoch : 0;
    }

    void *raw = nullptr;
    if (posix_memalign(&raw, kBlockSize, regionSize_) != 0) return false;
    std::unique_ptr<char, FreeDeleter> buf(static_cast<char *>(raw));
    std::vector<char> cont;

    for (uint32_t i = 0; i < regionCount_; i++) {
        if (!out->regions[i].valid) continue;
        const RegionHeader &rh = headers[i];
        const uint64_t epoch = rh.epoch;
        if (!file_.ReadAt(buf.get(), regionSize_, RegionOffset(i))) return false;
        // Walk the records. A header that does not validate ends the walk, except that the walk
        // resynchronises on the next block tail holding a valid header of this epoch (headers
        // only ever sit at block tails), so one damaged header loses one record, not the region.
        const uint64_t start = rh.contLen > 0 ? kBlockSize + rh.contLen : sizeof(RegionHeader);
        uint64_t lastEnd = start;
        uint64_t headerPos = HeaderPosFor(start);
        bool gap = false;
        while (headerPos + kHeaderSlot <= regionSize_) {
            RecordHeader h;
            std::memcpy(&h, buf.get() + headerPos, sizeof(h));
            if (!RecordHeaderValid(h, epoch, headerPos, regionSize_)) {
                headerPos += kBlockSize;
                gap = true;
                continue;
            }
            if (gap) {
                ++out->skippedGaps;
                gap = false;
            }
            if (h.seq > out->maxSeq) out->maxSeq = h.seq;
            const uint64_t valuePos = headerPos + kHeaderSlot;
            IndexEntry e;
            e.seq = h.seq;
            e.epoch = epoch;
            e.headerPos = headerPos;
            e.valueLen = h.valueLen;
            e.part1Len = h.part1Len;
            e.region = i;
            e.valueCrc = h.valueCrc;
            e.file = file_.Index();
            uint64_t end;
            bool good = true;
            if (h.type == static_cast<uint8_t>(RecordType::kDelete)) {
                e.tombstone = true;
                end = valuePos;
            } else {
                uint32_t crc = Crc32c(0, buf.get() + valuePos, h.part1Len);
                if (h.part1Len < h.valueLen) {
                    const uint64_t rest = h.valueLen - h.part1Len;
                    const uint32_t c = h.contRegion;
                    good = c < regionCount_ && c != i && out->regions[c].valid &&
                           headers[c].epoch == h.contEpoch && headers[c].prevRegion == i &&
                           headers[c].contLen == rest && headers[c].contSeq == h.seq;
                    if (good) {
                        cont.resize(rest);
                        if (!file_.ReadAt(cont.data(), rest, RegionOffset(c) + kBlockSize)) return false;
                        crc = Crc32c(crc, cont.data(), rest);
                        e.contRegion = c;
                        e.contEpoch = h.contEpoch;
                    } else {
                        ++out->brokenContinuations;
                    }
                    end = regionSize_;
                } else {
                    end = valuePos + h.valueLen;
                }
                if (good && crc != h.valueCrc) {
                    good = false;
                    ++out->corruptRecords;
                }
            }
            // Where the record ends in the file's log (see RegionManager::Lsn).
            const uint64_t endLsn = h.part1Len < h.valueLen
                                        ? h.contEpoch * regionSize_ + kBlockSize + (h.valueLen - h.part1Len)
                                        : epoch * regionSize_ + end;
            if (!good && endLsn > durableMark_) {
                // Possibly torn by a crash before it became durable: the key's older record, if
                // any, is still its newest durable value.
                out->tornHeaders.push_back(RegionOffset(i) + headerPos);
            } else if (!good) {
                // Durable once, damaged since: it still overwrote whatever older record of the
                // key is on disk, so it shadows them like a tombstone and the key is absent rather
                // than back at a value that was replaced.
                e.tombstone = true;
                e.valueLen = e.part1Len = e.contEpoch = 0;
                e.contRegion = kNoRegion;
                e.valueCrc = 0;
                out->records.push_back(ScannedRecord{std::string(h.Key()), e});
            } else {
                out->records.push_back(ScannedRecord{std::string(h.Key()), e});
            }
            lastEnd = end;
            if (end >= regionSize_) break;
            headerPos = HeaderPosFor(end);
        }
        const uint64_t cursor = lastEnd;
        out->regions[i].endCursor = cursor;
    }
    return true;
}

}  // namespace caskbox
