// ObjectCheck: what the writer of an object's replica records, so that a reader can tell the
// object's bytes from bytes written there later by someone else.
//
// Page guards (shm_segment.h) catch only writes that overlap a read in time. A writer that
// stalled past its deadline can land its bytes in space that meanwhile belongs to another object,
// before that object is read or between its copy and its publish; such a write leaves a quiet,
// consistent page state. So each replica carries, from its writer:
//   - page_sum: the epoch sum of the segment pages wholly inside the object, taken right after the
//     writer's own copy and proven to count no one else's write (see SharedSegment::WriteSeal).
//     Any later write to those pages raises it.
//   - edge_crc: CRC32C of the object's bytes on pages it shares with neighbours (less than two
//     pages), computed from the writer's source: neighbours legitimately bump those pages' epochs.
//   - whole: edge_crc covers every byte and page_sum is unused; for objects assembled by several
//     copies (allocations filled piecewise), whose pages no single write covers.
// A reader trusts a quiet copy only when the inner pages' sum and the CRC both match; a mismatch
// is final for that replica (the bytes are not the object's), unlike a copy torn by a write in
// flight.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dataplane/pieces.h"

namespace hoard {

struct ObjectCheck {
    uint64_t page_sum = 0;
    uint32_t edge_crc = 0;
    bool whole = false;
};

// The page-aligned part [begin, end) of [offset, offset + length) whose pages lie wholly inside
// it; begin == end when there is none.
struct InnerPages {
    uint64_t begin = 0;
    uint64_t end = 0;
};
InnerPages InnerPagesOf(uint64_t offset, uint64_t length);

// CRC32C of the object's bytes outside its inner pages (every byte when whole), from pieces that
// hold the object's length bytes end to end.
uint32_t EdgeCrc(uint64_t offset, uint64_t length, const ConstPiece* pieces, size_t count, bool whole);
uint32_t EdgeCrc(uint64_t offset, uint64_t length, const MutPiece* pieces, size_t count, bool whole);

// Compares a quiet copy of the object at offset (its inner pages' epoch sum as seen around the
// copy, its bytes in pieces) with the writer's record. HRD_OK, or HRD_ERR_CORRUPT with an ERROR
// line.
int32_t VerifyCopy(const ObjectCheck& expected, uint64_t offset, uint64_t length, uint64_t inner_sum,
                   const MutPiece* pieces, size_t count);

}  // namespace hoard
