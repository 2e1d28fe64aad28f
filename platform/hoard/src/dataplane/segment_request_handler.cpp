/*
 * Serves one request frame, already read, against the local segment. Serve judges the frame with
 * CheckFrame, passes refused frames to Refuse and sends the rest to one of four handlers by
 * operation. Writes receive socket bytes straight into the segment between BeginWrite and
 * EndWrite, then answer with the seal's status and page_sum. Reads take a snapshot, send the
 * answer and the bytes together, then send a trailer saying whether the pages stayed unchanged.
 * Every handler returns false when the connection must end.
 */
#include "dataplane/segment_request_handler.h"

#include <string>
#include <vector>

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
    case WireOp::kReadBatch:
        return HandleReadBatch(stream, request);
    case WireOp::kWriteBatch:
        return HandleWriteBatch(stream, request);
    case WireOp::kProve:  // only ever a connection's first frame (CheckFrame calls it unknown here)
        break;
    }
    // Reached for kProve and for any op value without a case, so the connection ends.
    return false;
}

// A kNotOurs frame gets no answer and always ends the connection. Any other verdict gets one
// HRD_ERR_INVALID_ARGUMENT reply, and the connection goes on only when that send succeeds and
// StaysInStep accepts the request.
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
    // Token refusals and all other refusals use separate throttles. When Admit lets a line
    // through, unlogged holds how many lines of that kind it held back since the previous one.
    LogThrottle& throttle = verdict == FrameVerdict::kNoToken ? tokenRefusalLog_ : frameRefusalLog_;
    uint64_t unlogged = 0;
    if (!throttle.Admit(NowMs(), unlogged)) {
        return;
    }
    // For example, unlogged 7 appends "; 7 more such requests refused since the last line", and 0
    // appends nothing.
    const std::string since =
        unlogged == 0 ? std::string() : "; " + std::to_string(unlogged) + " more such requests refused since the last line";
    // The TLS hint replaces the generic line only for a kNotOurs frame whose magic has a TLS
    // handshake record's first byte as its low byte.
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

// The pages are counted in before the first byte arrives and counted out even when the receive
// fails, so a broken connection leaves no writer standing on them.
bool SegmentRequestHandler::HandleWrite(DataStream& stream, const WireRequest& request)
{
    const uint64_t offset = request.offset;
    const uint64_t length = request.length;
    WireReply reply{HRD_OK, 0, length, 0};
    SharedSegment::WriteSeal seal;
    segment_.BeginWrite(offset, length, &seal);
    const bool received = stream.RecvBytes(segment_.data() + offset, length);
    segment_.EndWrite(offset, length, &seal);
    // A failed receive gets no reply.
    if (!received) {
        return false;
    }
    // An overlapped write is still answered, with HRD_ERR_LEASE_HELD, and the stream stays in step
    // because the whole payload was read.
    if (!seal.alone) {
        HLOG_ERROR("another write hit the %llu bytes at %llu while they were received: the write is void",
                   static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset));
        reply.status = HRD_ERR_LEASE_HELD;
    }
    reply.page_sum = seal.page_sum;
    return stream.SendBytes(&reply, sizeof reply);
}

// Sends a trailer only when the first reply was HRD_OK. The trailer's status tells whether the
// pages stayed quiet and unchanged while the bytes went out.
bool SegmentRequestHandler::HandleRead(DataStream& stream, const WireRequest& request)
{
    const uint64_t offset = request.offset;
    const uint64_t length = request.length;
    WireReply reply{HRD_OK, 0, length, 0};
    uint64_t before = 0;
    // A writer on any touched page makes the reply HRD_ERR_LEASE_HELD with length 0, so no bytes
    // and no trailer follow it.
    if (!segment_.Snapshot(offset, length, before, false, &reply.page_sum)) {
        reply.status = HRD_ERR_LEASE_HELD;
        reply.length = 0;
    }
    // The answer and the bytes in one send.
    iovec iov[2] = {{&reply, sizeof reply}, {segment_.data() + offset, reply.status == HRD_OK ? length : 0}};
    if (!stream.SendAll(iov, 2)) {
        return false;
    }
    if (reply.status != HRD_OK) {
        return true;
    }
    uint64_t after = 0;
    // Keeps the loads of the bytes just sent ahead of the second snapshot's guard loads.
    OrderCopyBeforeCheck();
    // The trailer repeats the length and the inner page_sum from the first snapshot; only its
    // status can differ.
    WireReply trailer{HRD_OK, 0, length, reply.page_sum};
    if (!segment_.Snapshot(offset, length, after, true) || after != before) {
        trailer.status = HRD_ERR_LEASE_HELD;
    }
    return stream.SendBytes(&trailer, sizeof trailer);
}

// Sends all replies in one block, then the bytes of served entries only, in entry order, then one
// trailer per entry. A refused or busy entry's reply has length 0, so the reply lengths add up to
// the bytes that follow.
bool SegmentRequestHandler::HandleReadBatch(DataStream& stream, const WireRequest& request)
{
    const size_t count = request.length;  // CheckFrame bounded it
    std::vector<WireEntry> entries(count);
    if (!stream.RecvBytes(entries.data(), count * sizeof(WireEntry))) {
        return false;
    }
    const FrameRules frame_rules = rules();
    std::vector<WireReply> replies(count);
    std::vector<uint64_t> before(count, 0);
    std::vector<iovec> iov;
    iov.reserve(count + 1);
    iov.push_back({replies.data(), count * sizeof(WireReply)});
    for (size_t i = 0; i < count; ++i) {
        const WireEntry& entry = entries[i];
        WireReply& reply = replies[i];
        reply = WireReply{HRD_OK, 0, entry.length, 0};
        // A bad entry is refused on its own and the batch goes on, since no payload follows a
        // read's entries.
        if (!CheckEntry(entry, frame_rules)) {
            LogRefusal(WireRequest{request.magic, request.op, 0, request.uuid, entry.offset, entry.length, {}},
                       FrameVerdict::kOutOfRange);
            reply = WireReply{HRD_ERR_INVALID_ARGUMENT, 0, 0, 0};
            continue;
        }
        if (!segment_.Snapshot(entry.offset, entry.length, before[i], false, &reply.page_sum)) {
            reply = WireReply{HRD_ERR_LEASE_HELD, 0, 0, 0};
            continue;
        }
        iov.push_back({segment_.data() + entry.offset, entry.length});
    }
    // The answers and every served object's bytes in one send.
    if (!stream.SendAll(iov.data(), iov.size())) {
        return false;
    }
    OrderCopyBeforeCheck();
    std::vector<WireReply> trailers(count);
    for (size_t i = 0; i < count; ++i) {
        trailers[i] = WireReply{replies[i].status, 0, replies[i].length, replies[i].page_sum};
        uint64_t after = 0;
        // An entry that was not HRD_OK in the first answer keeps that status in its trailer, with
        // no second snapshot.
        if (replies[i].status == HRD_OK &&
            (!segment_.Snapshot(entries[i].offset, entries[i].length, after, true) || after != before[i])) {
            trailers[i].status = HRD_ERR_LEASE_HELD;
        }
    }
    return stream.SendBytes(trailers.data(), count * sizeof(WireReply));
}

// Every entry is checked before any payload byte is read, so a refusal never comes in the middle
// of the payload.
bool SegmentRequestHandler::HandleWriteBatch(DataStream& stream, const WireRequest& request)
{
    const size_t count = request.length;  // CheckFrame bounded it
    std::vector<WireEntry> entries(count);
    if (!stream.RecvBytes(entries.data(), count * sizeof(WireEntry))) {
        return false;
    }
    const FrameRules frame_rules = rules();
    for (const WireEntry& entry : entries) {
        if (!CheckEntry(entry, frame_rules)) {
            // The payload follows: refused whole, and the stream is out of step.
            Refuse(stream, WireRequest{request.magic, request.op, 0, request.uuid, entry.offset, entry.length, {}},
                   FrameVerdict::kOutOfRange);
            return false;
        }
    }
    std::vector<WireReply> replies(count);
    for (size_t i = 0; i < count; ++i) {
        const WireEntry& entry = entries[i];
        replies[i] = WireReply{HRD_OK, 0, entry.length, 0};
        // One object at a time under its own page guards, as separate writes would be.
        SharedSegment::WriteSeal seal;
        segment_.BeginWrite(entry.offset, entry.length, &seal);
        const bool received = stream.RecvBytes(segment_.data() + entry.offset, entry.length);
        segment_.EndWrite(entry.offset, entry.length, &seal);
        // A failed receive mid-batch sends no replies, and objects already received stay in the
        // segment.
        if (!received) {
            return false;
        }
        if (!seal.alone) {
            HLOG_ERROR("another write hit the %llu bytes at %llu while they were received: the write is void",
                       static_cast<unsigned long long>(entry.length), static_cast<unsigned long long>(entry.offset));
            replies[i].status = HRD_ERR_LEASE_HELD;
        }
        replies[i].page_sum = seal.page_sum;
    }
    return stream.SendBytes(replies.data(), count * sizeof(WireReply));
}

}  // namespace hoard
