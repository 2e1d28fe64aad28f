/*
 * Judges one incoming request frame apart from any socket. DecodeRequest copies the fixed-size
 * header out of raw bytes, and CheckFrame returns the first rule the frame breaks, in a fixed
 * order. For a batch, CheckEntry then judges each entry that follows. StaysInStep tells the caller
 * whether the connection may go on after a refusal.
 */
#include "dataplane/wire_frame.h"

#include <cstring>

#include "support/random_secret.h"

namespace hoard {

WireRequest DecodeRequest(const uint8_t* bytes)
{
    WireRequest request{};
    // memcpy rather than a cast, because the wire buffer need not be aligned for the struct's
    // 64-bit fields.
    std::memcpy(&request, bytes, sizeof request);
    return request;
}

FrameVerdict CheckFrame(const WireRequest& request, const FrameRules& rules)
{
    if (request.magic != kWireMagic) {
        return FrameVerdict::kNotOurs;
    }
    // The token is checked before the operation, so a peer without it learns nothing about which
    // operations exist. A null token in the rules refuses every frame.
    if (rules.token == nullptr || !SameSecret(request.token, rules.token)) {
        return FrameVerdict::kNoToken;
    }
    const bool batch = IsBatch(request);
    if (request.op != static_cast<uint16_t>(WireOp::kRead) && request.op != static_cast<uint16_t>(WireOp::kWrite) &&
        !batch) {
        return FrameVerdict::kUnknownOp;
    }
    if (request.uuid != rules.uuid) {
        return FrameVerdict::kWrongSegment;
    }
    if (batch) {
        // The entries that follow are judged one by one (CheckEntry).
        return request.offset == 0 && request.length >= 1 && request.length <= kMaxWireBatch ? FrameVerdict::kServe
                                                                                               : FrameVerdict::kOutOfRange;
    }
    // The offset is tested first so that the subtraction cannot wrap. With size 100, offset 101 is
    // refused at once, and offset 90 with length 20 fails because 20 > 100 - 90.
    if (request.offset > rules.size || request.length > rules.size - request.offset) {
        return FrameVerdict::kOutOfRange;
    }
    return FrameVerdict::kServe;
}

bool IsBatch(const WireRequest& request)
{
    return request.op == static_cast<uint16_t>(WireOp::kReadBatch) ||
           request.op == static_cast<uint16_t>(WireOp::kWriteBatch);
}

bool CheckEntry(const WireEntry& entry, const FrameRules& rules)
{
    return entry.offset <= rules.size && entry.length <= rules.size - entry.offset;
}

bool StaysInStep(const WireRequest& request, FrameVerdict verdict)
{
    // Only a plain read carries no payload after its header, so only its refusal leaves the next
    // header where the reader expects it.
    return (verdict == FrameVerdict::kWrongSegment || verdict == FrameVerdict::kOutOfRange) &&
           request.op == static_cast<uint16_t>(WireOp::kRead);
}

const char* VerdictName(FrameVerdict verdict)
{
    switch (verdict) {
    case FrameVerdict::kServe:
        return "served";
    case FrameVerdict::kNotOurs:
        return "not a data request";
    case FrameVerdict::kNoToken:
        return "the peer lacks the segment's access token";
    case FrameVerdict::kUnknownOp:
        return "unknown operation";
    case FrameVerdict::kWrongSegment:
        return "another segment";
    case FrameVerdict::kOutOfRange:
        return "outside the segment";
    }
    return "?";
}

}  // namespace hoard
