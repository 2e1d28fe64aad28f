// SegmentRequestHandler: serves the TCP data plane's requests (tcp_wire.h) against this client's
// segment over one connection's stream, copying straight between the stream and the segment (no
// staging buffer) under the segment's page guards. Each frame is judged by CheckFrame first; a
// refused request gets an answer with HRD_ERR_INVALID_ARGUMENT and nothing of its payload reaches
// the segment. Refusals are logged at most once a second per kind, since anyone who reaches the
// port can send them. Thread-safe: connections are served in parallel.
#pragma once

#include "dataplane/access_token.h"
#include "dataplane/data_stream.h"
#include "dataplane/shm_segment.h"
#include "dataplane/wire_frame.h"
#include "support/log_throttle.h"

namespace hoard {

class SegmentRequestHandler {
public:
    SegmentRequestHandler(SharedSegment& segment, const AccessToken& token) : segment_(segment), token_(token) {}

    FrameRules rules() const { return FrameRules{segment_.uuid(), segment_.data_size(), token_.data()}; }
    uint64_t uuid() const { return segment_.uuid(); }
    const AccessToken& token() const { return token_; }
    // Serves one request whose frame has been read; false when the connection must end (the
    // peer broke off, or the stream is out of step after a refusal).
    bool Serve(DataStream& stream, const WireRequest& request);
    // Answers a refused frame (when it deserves an answer) and logs it; false when the connection
    // must end.
    bool Refuse(DataStream& stream, const WireRequest& request, FrameVerdict verdict);

private:
    bool HandleWrite(DataStream& stream, const WireRequest& request);
    bool HandleRead(DataStream& stream, const WireRequest& request);
    bool HandleReadBatch(DataStream& stream, const WireRequest& request);
    bool HandleWriteBatch(DataStream& stream, const WireRequest& request);
    void LogRefusal(const WireRequest& request, FrameVerdict verdict);

    SharedSegment& segment_;
    const AccessToken token_;
    LogThrottle tokenRefusalLog_{1000};
    LogThrottle frameRefusalLog_{1000};
};

}  // namespace hoard
