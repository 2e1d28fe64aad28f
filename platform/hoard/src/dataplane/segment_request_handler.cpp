#include "dataplane/segment_request_handler.h"

#include <string>

#include "hoard/hrd_records.h"
#include "support/clock.h"
#include "support/log.h"

namespace hoard {
namespace {
// The first byte of a TLS record that opens a handshake.
constexpr uint32_t kTlsHandshakeRecord = 0x16;
}  // namespace

bool SegmentRequestHandler::Serve(DataStream& stream, const WireRequest& request)
{
    const FrameVerdict verdict = CheckFrame(request, rules());
    if (verdict != FrameVerdict::kServe) {
        return Refuse(stream, request, verdict);
    }
    switch (static_cast<WireOp>(request.op)) {
    case WireOp::kWrite:
        return HandleWrite(stream, request);
    case WireOp::kRead:
        return HandleRead(stream, request);
    case WireOp::kProve:  // only ever a connection's first frame (CheckFrame calls it unknown here)
        break;
    }
    return false;
}

bool SegmentRequestHandler::Refuse(DataStream& stream, const WireRequest& request, FrameVerdict verdict)
{
    LogRefusal(request, verdict);
    if (verdict == FrameVerdict::kNotOurs) {
        return false;
    }
    // No byte of a refused write's payload is read: the connection ends unless it stays in step.
    WireReply refusal{HRD_ERR_INVALID_ARGUMENT, 0, 0, 0};
    return stream.SendBytes(&refusal, sizeof refusal) && StaysInStep(request, verdict);
}

void SegmentRequestHandler::LogRefusal(const WireRequest& request, FrameVerdict verdict)
{
    LogThrottle& throttle = verdict == FrameVerdict::kNoToken ? tokenRefusalLog_ : frameRefusalLog_;
    uint64_t unlogged = 0;
    if (!throttle.Admit(NowMs(), unlogged)) {
        return;
    }
    const std::string since =
        unlogged == 0 ? std::string() : "; " + std::to_string(unlogged) + " more such requests refused since the last line";
    if (verdict == FrameVerdict::kNotOurs && (request.magic & 0xff) == kTlsHandshakeRecord) {
        HLOG_ERROR("data connection refused: the peer starts a TLS handshake but this data server is in the clear "
                   "(tls_enable and HOARD_DATA_TLS must be alike on every client)%s",
                   since.c_str());
        return;
    }
    HLOG_ERROR("data request (operation %u) for %llu bytes at %llu refused: %s (segment %llx, asked %llx)%s",
               static_cast<unsigned>(request.op), static_cast<unsigned long long>(request.length),
               static_cast<unsigned long long>(request.offset), VerdictName(verdict),
               static_cast<unsigned long long>(segment_.uuid()), static_cast<unsigned long long>(request.uuid),
               since.c_str());
}

bool SegmentRequestHandler::HandleWrite(DataStream& stream, const WireRequest& request)
{
    const uint64_t offset = request.offset;
    const uint64_t length = request.length;
    WireReply reply{HRD_OK, 0, length, 0};
    SharedSegment::WriteSeal seal;
    segment_.BeginWrite(offset, length, &seal);
    const bool received = stream.RecvBytes(segment_.data() + offset, length);
    segment_.EndWrite(offset, length, &seal);
    if (!received) {
        return false;
    }
    if (!seal.alone) {
        HLOG_ERROR("another write hit the %llu bytes at %llu while they were received: the write is void",
                   static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset));
        reply.status = HRD_ERR_LEASE_HELD;
    }
    reply.page_sum = seal.page_sum;
    return stream.SendBytes(&reply, sizeof reply);
}

bool SegmentRequestHandler::HandleRead(DataStream& stream, const WireRequest& request)
{
    const uint64_t offset = request.offset;
    const uint64_t length = request.length;
    WireReply reply{HRD_OK, 0, length, 0};
    uint64_t before = 0;
    if (!segment_.Snapshot(offset, length, before, false, &reply.page_sum)) {
        reply.status = HRD_ERR_LEASE_HELD;
        reply.length = 0;
    }
    if (!stream.SendBytes(&reply, sizeof reply)) {
        return false;
    }
    if (reply.status != HRD_OK) {
        return true;
    }
    if (!stream.SendBytes(segment_.data() + offset, length)) {
        return false;
    }
    uint64_t after = 0;
    OrderCopyBeforeCheck();
    WireReply trailer{HRD_OK, 0, length, reply.page_sum};
    if (!segment_.Snapshot(offset, length, after, true) || after != before) {
        trailer.status = HRD_ERR_LEASE_HELD;
    }
    return stream.SendBytes(&trailer, sizeof trailer);
}

}  // namespace hoard
