/*
 * Cuts one value into block-aligned readv pieces. Every check runs before anything is appended.
 * Each extent is then walked in steps of at most maxPiece bytes, with valueOffset carrying the
 * destination position across both extents, and each piece either targets the destination directly
 * or is bounced.
 */
#include "direct_read_plan.h"

#include <algorithm>
#include <cstdint>

namespace caskbox {

namespace {

uint64_t AlignDownTo(uint64_t v, uint64_t a) { return v / a * a; }
uint64_t AlignUpTo(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace

bool PlanDirectRead(const DirectReadItem &item, uint32_t itemIndex, uint64_t maxPiece, uint64_t memAlign,
                    std::vector<DirectReadPiece> *out) {
    if (item.extentCount < 1 || item.extentCount > 2 || maxPiece < kDirectBlock || maxPiece % kDirectBlock != 0) {
        return false;
    }
    for (uint8_t e = 0; e < item.extentCount; e++) {
        if (item.extentOffset[e] % kDirectBlock != 0 || item.extentLength[e] == 0) return false;
        if (e == 0 && item.withHeader && item.extentOffset[e] < kDirectBlock) return false;  // no header block
    }
    uint64_t total = 0;
    for (uint8_t e = 0; e < item.extentCount; e++) total += item.extentLength[e];
    uint64_t valueOffset = 0;
    for (uint8_t e = 0; e < item.extentCount; e++) {
        for (uint64_t done = 0; done < item.extentLength[e];) {
            // Only an extent's last piece can be shorter than maxPiece. A second extent's pieces
            // therefore start at the first extent's length in the destination, and they are
            // bounced when that offset leaves their address misaligned.
            const uint64_t n = std::min(maxPiece, item.extentLength[e] - done);
            DirectReadPiece p;
            p.item = itemIndex;
            p.header = item.withHeader && e == 0 && done == 0;
            // The header piece starts one block early so fileOffset stays aligned: an extent at
            // 8192 gives fileOffset 4096.
            p.fileOffset = item.extentOffset[e] + done - (p.header ? kDirectBlock : 0);
            p.destOffset = valueOffset;
            p.valueBytes = n;
            const uintptr_t address = reinterpret_cast<uintptr_t>(item.dest) + valueOffset;
            const uint64_t whole = AlignUpTo(n, kDirectBlock);
            // The whole last block may go straight into the destination only past the value's
            // last byte (no other piece writes there) and inside the buffer.
            const bool roomForWhole = valueOffset + n == total && valueOffset + whole <= item.destCapacity;
            // Example, n = 5000: whole is 8192. As the value's last piece with capacity for 8192,
            // it reads 8192 bytes directly with no tail; otherwise it reads 4096 bytes directly
            // plus a 904-byte tail.
            if (item.engineMemory && address % memAlign == 0 && (n >= kDirectBlock || roomForWhole)) {
                p.directLength = roomForWhole ? whole : AlignDownTo(n, kDirectBlock);
                p.tailBytes = p.directLength >= n ? 0 : n - p.directLength;
            } else {
                p.bounced = true;
            }
            p.readLength = (p.header ? kDirectBlock : 0) + whole;
            out->push_back(p);
            done += n;
            valueOffset += n;
        }
    }
    return true;
}

}  // namespace caskbox
