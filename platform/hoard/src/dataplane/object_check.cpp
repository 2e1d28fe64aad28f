/*
 * Computes and checks the parts of an object replica's record that a reader compares. InnerPagesOf
 * finds the whole segment pages inside an object; EdgeCrc hashes the bytes outside that range, or
 * every byte for whole objects, across a list of pieces; VerifyCopy compares a reader's inner-page
 * epoch sum and its recomputed edge CRC with the writer's ObjectCheck.
 */
#include "dataplane/object_check.h"

#include <algorithm>

#include "crc32c.h"
#include "dataplane/shm_segment.h"
#include "hoard/hrd_records.h"
#include "support/log.h"

namespace hoard {
namespace {

// The segment page, the unit that InnerPagesOf rounds to.
constexpr uint64_t kPage = uint64_t{1} << SharedSegment::kPageShift;

// CRC32C of bytes [begin, end) of the object laid out in pieces, continuing crc.
template <typename Piece>
uint32_t CrcOfRange(const Piece* pieces, size_t count, uint64_t begin, uint64_t end, uint32_t crc)
{
    // at is the object offset where piece i starts; only the overlap of [at, piece_end) with
    // [begin, end) is hashed, and the loop stops once a piece starts at or past end.
    uint64_t at = 0;
    for (size_t i = 0; i < count && at < end; ++i) {
        const uint64_t piece_end = at + pieces[i].size;
        const uint64_t from = std::max(at, begin);
        const uint64_t to = std::min(piece_end, end);
        if (from < to) {
            crc = caskbox::Crc32c(crc, static_cast<const uint8_t*>(pieces[i].data) + (from - at), to - from);
        }
        at = piece_end;
    }
    return crc;
}

template <typename Piece>
uint32_t EdgeCrcOf(uint64_t offset, uint64_t length, const Piece* pieces, size_t count, bool whole)
{
    const InnerPages inner = InnerPagesOf(offset, length);
    // Whole objects and objects with no inner page are hashed end to end.
    if (whole || inner.begin == inner.end) {
        return CrcOfRange(pieces, count, 0, length, 0);
    }
    // With page size P, offset P/2 and length 3P: inner pages are [P, 3P), so bytes [0, P/2) are
    // hashed and the CRC continues over bytes [5P/2, 3P).
    const uint32_t head = CrcOfRange(pieces, count, 0, inner.begin - offset, 0);
    return CrcOfRange(pieces, count, inner.end - offset, length, head);
}

}  // namespace

InnerPages InnerPagesOf(uint64_t offset, uint64_t length)
{
    // begin rounds the start up to a page and end rounds the object's end down: offset P/2 with
    // length P/2 gives begin P and end P, so no inner page.
    const uint64_t begin = (offset + kPage - 1) / kPage * kPage;
    const uint64_t end = (offset + length) / kPage * kPage;
    return begin < end ? InnerPages{begin, end} : InnerPages{begin, begin};
}

uint32_t EdgeCrc(uint64_t offset, uint64_t length, const ConstPiece* pieces, size_t count, bool whole)
{
    return EdgeCrcOf(offset, length, pieces, count, whole);
}

uint32_t EdgeCrc(uint64_t offset, uint64_t length, const MutPiece* pieces, size_t count, bool whole)
{
    return EdgeCrcOf(offset, length, pieces, count, whole);
}

int32_t VerifyCopy(const ObjectCheck& expected, uint64_t offset, uint64_t length, uint64_t inner_sum,
                   const MutPiece* pieces, size_t count)
{
    // The cheap sum test comes first; whole objects carry no page sum to compare.
    if (!expected.whole && inner_sum != expected.page_sum) {
        HLOG_ERROR("object of %llu bytes at %llu: its pages were written since its writer finished "
                   "(epoch sum %llu, recorded %llu); its bytes are not served",
                   static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset),
                   static_cast<unsigned long long>(inner_sum), static_cast<unsigned long long>(expected.page_sum));
        return HRD_ERR_CORRUPT;
    }
    // expected.whole sets the CRC's extent, so the reader hashes the same bytes the writer did.
    const uint32_t crc = EdgeCrc(offset, length, pieces, count, expected.whole);
    if (crc != expected.edge_crc) {
        HLOG_ERROR("object of %llu bytes at %llu: its bytes do not match its writer's checksum "
                   "(%08x, recorded %08x); they are not served",
                   static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset), crc,
                   expected.edge_crc);
        return HRD_ERR_CORRUPT;
    }
    return HRD_OK;
}

}  // namespace hoard
