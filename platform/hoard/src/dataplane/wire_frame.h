// WireFrame: the data server's judgement of one request frame (tcp_wire.h), apart from any
// socket so that it can be tested and fuzzed on its own. Lengths and offsets come from anyone who
// reaches the port: offset + length is checked without overflow against the segment's size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dataplane/tcp_wire.h"

namespace hoard {

enum class FrameVerdict {
    kServe,         // a read or write inside the segment, with the segment's token
    kNotOurs,       // no data-plane frame (wrong magic): hang up without a word
    kNoToken,       // lacks the segment's access token: refuse, read nothing of a payload, hang up
    kUnknownOp,     // with the token, an operation this server does not know: refuse, hang up
    kWrongSegment,  // names another segment (a restarted peer on a reused port): refuse
    kOutOfRange,    // offset and length reach past the segment: refuse
};

// What a frame is checked against.
struct FrameRules {
    uint64_t uuid = 0;
    uint64_t size = 0;
    const uint8_t* token = nullptr;  // kSecretBytes
};

// The frame from its bytes on the wire (sizeof(WireRequest) of them).
WireRequest DecodeRequest(const uint8_t* bytes);
FrameVerdict CheckFrame(const WireRequest& request, const FrameRules& rules);
// A read or write batch: CheckFrame judges its count, CheckEntry each of its objects.
bool IsBatch(const WireRequest& request);
bool CheckEntry(const WireEntry& entry, const FrameRules& rules);
// Whether the connection may carry further requests after a refusal with this verdict: a refused
// write's payload follows on the wire, and only a read's refusal leaves the stream in step (a
// refused batch frame's entries follow it: never in step).
bool StaysInStep(const WireRequest& request, FrameVerdict verdict);
const char* VerdictName(FrameVerdict verdict);

}  // namespace hoard
