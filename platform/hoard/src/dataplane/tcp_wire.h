// Messages of the TCP data plane. A connection carries one request at a time:
//   write: WireRequest, then `length` payload bytes;          answer: WireReply, whose page_sum
//          is the write's seal (SharedSegment::WriteSeal): the object's page_sum.
//   read:  WireRequest;  answer: WireReply, then on success `length` bytes and a second WireReply
//          that says whether the bytes were copied without an overlapping write, and carries the
//          epoch sum of the inner pages they were copied under (the reader checks it against the
//          writer's record, see object_check.h).
// Both ends are little-endian hosts of this library; uuid names the segment so that a request
// to a restarted peer on a reused port is refused, and token proves that the meta service handed
// the segment's address to a registered client (see access_token.h).
//
//   prove: WireRequest with op kProve, the segment's uuid and, in `token`, a nonce of the meta
//          service (offset and length 0; the access token is not asked for); answer: WireReply
//          with `length` 32, then HMAC-SHA256(access token, "hoard segment proof v1\0", nonce,
//          uuid as 8 little-endian bytes) (segment_proof.h); for another uuid a WireReply with a
//          negative status and nothing after it. The server then ends the connection. The meta
//          service asks it before a segment takes placements.
//
//   read batch (aggregate_io): WireRequest with op kReadBatch, offset 0 and in `length` the
//          number n of objects (1..kMaxWireBatch), then n WireEntry; answer: n WireReply (as a
//          read's first answer, one per entry: an entry outside the segment gets
//          HRD_ERR_INVALID_ARGUMENT), then the bytes of every entry whose answer was HRD_OK, end
//          to end, then n WireReply trailers (as a read's second answer).
//   write batch (aggregate_io): WireRequest with op kWriteBatch, offset 0, `length` n as above,
//          then n WireEntry, then the payloads of all entries end to end; answer: n WireReply (as
//          a write's answer). One entry outside the segment refuses the whole frame, none of its
//          payload is read, and the server ends the connection.
//
// Requests may be pipelined: a client sends several requests back to back and then collects their
// answers in order.
#pragma once

#include <cstdint>

namespace hoard {

inline constexpr uint32_t kWireMagic = 0x32445450;  // "PTD2": replies carry page sums

enum class WireOp : uint16_t { kWrite = 1, kRead = 2, kProve = 3, kReadBatch = 4, kWriteBatch = 5 };

// The most objects one batch request carries.
inline constexpr uint64_t kMaxWireBatch = 256;

struct WireRequest {
    uint32_t magic;
    uint16_t op;
    uint16_t reserved;
    uint64_t uuid;
    uint64_t offset;
    uint64_t length;
    uint8_t token[16];
};
static_assert(sizeof(WireRequest) == 48);

struct WireReply {
    int32_t status;
    uint32_t reserved;
    uint64_t length;
    uint64_t page_sum;
};
static_assert(sizeof(WireReply) == 24);

// One object of a batch request: where it lies in the segment.
struct WireEntry {
    uint64_t offset;
    uint64_t length;
};
static_assert(sizeof(WireEntry) == 16);

}  // namespace hoard
