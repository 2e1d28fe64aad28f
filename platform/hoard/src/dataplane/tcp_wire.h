// Messages of the TCP data plane. A connection carries one request at a time:
//   write: WireRequest, then `length` payload bytes;          answer: WireReply.
//   read:  WireRequest;  answer: WireReply, then on success `length` bytes and a second WireReply
//          that says whether the bytes were copied without an overlapping write.
// Both ends are little-endian hosts of this library; uuid names the segment so that a request
// to a restarted peer on a reused port is refused.
#pragma once

#include <cstdint>

namespace hoard {

inline constexpr uint32_t kWireMagic = 0x48445450;  // "PTDH"

enum class WireOp : uint16_t { kWrite = 1, kRead = 2 };

struct WireRequest {
    uint32_t magic;
    uint16_t op;
    uint16_t reserved;
    uint64_t uuid;
    uint64_t offset;
    uint64_t length;
};
static_assert(sizeof(WireRequest) == 32);

struct WireReply {
    int32_t status;
    uint32_t reserved;
    uint64_t length;
};
static_assert(sizeof(WireReply) == 16);

}  // namespace hoard
