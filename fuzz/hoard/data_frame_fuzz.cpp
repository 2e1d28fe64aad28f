// The data server's request handling on bytes from anyone: frames and payloads are read from the
// fuzzer's input as if from a connection, judged as a new connection's first frame is and then
// served against a real segment. Every range the server copies to or from must lie inside the
// segment or in the server's own answer; nothing else may crash or trip a sanitizer.
//
// Input: one flags byte, then the connection's bytes. Flags bit 0 puts the segment's token into
// every frame, bit 1 its magic, bit 2 its uuid, so that the fuzzer reaches past the checks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dataplane/access_token.h"
#include "dataplane/data_stream.h"
#include "dataplane/segment_request_handler.h"
#include "dataplane/shm_segment.h"
#include "dataplane/tcp_wire.h"
#include "dataplane/wire_frame.h"
#include "log/hrd_log.h"

namespace {

constexpr uint64_t kSegmentBytes = 64 << 10;

void Discard(void*, int32_t, const char*) {}

struct Setting {
    std::unique_ptr<hoard::SharedSegment> segment;
    hoard::AccessToken token{};
    std::unique_ptr<hoard::SegmentRequestHandler> handler;

    Setting()
    {
        hrd_log_set_sink(&Discard, nullptr, HRD_LOG_FATAL);
        segment = hoard::SharedSegment::Create(kSegmentBytes);
        if (!segment || !hoard::NewAccessToken(token)) {
            std::fprintf(stderr, "cannot make the fuzzed segment\n");
            std::abort();
        }
        handler = std::make_unique<hoard::SegmentRequestHandler>(*segment, token);
    }
};

// A connection whose peer's bytes are the input and whose answers go nowhere; it checks that
// each range the server hands it is inside the segment or wholly outside it (its own answers).
class InputStream final : public hoard::DataStream {
public:
    InputStream(const uint8_t* data, size_t size, const hoard::SharedSegment& segment)
        : data_(data), size_(size), begin_(segment.data()), end_(segment.data() + segment.data_size())
    {
    }
    bool SendAll(iovec* iov, size_t count) override
    {
        for (size_t i = 0; i < count; ++i) {
            Check(iov[i]);
            // Touch the bytes, as a socket would copy them.
            const auto* at = static_cast<const volatile uint8_t*>(iov[i].iov_base);
            for (size_t j = 0; j < iov[i].iov_len; j += 4096) {
                sum_ = static_cast<uint8_t>(sum_ + at[j]);
            }
        }
        return true;
    }
    bool RecvAll(iovec* iov, size_t count) override
    {
        for (size_t i = 0; i < count; ++i) {
            Check(iov[i]);
            if (iov[i].iov_len > size_ - at_) {
                at_ = size_;
                return false;
            }
            std::memcpy(iov[i].iov_base, data_ + at_, iov[i].iov_len);
            at_ += iov[i].iov_len;
        }
        return true;
    }
    bool RecvPolling(void* data, size_t size, std::chrono::microseconds) override { return RecvBytes(data, size); }
    bool Buffered() const override { return at_ < size_; }
    hoard::StepResult ReadSome(void* data, size_t size, size_t& got) override
    {
        got = std::min(size, size_ - at_);
        std::memcpy(data, data_ + at_, got);
        at_ += got;
        return got > 0 ? hoard::StepResult::kProgress : hoard::StepResult::kClosed;
    }
    bool encrypted() const override { return false; }

private:
    void Check(const iovec& range) const
    {
        const auto* first = static_cast<const uint8_t*>(range.iov_base);
        const uint8_t* last = first + range.iov_len;
        const bool inside = first >= begin_ && last <= end_;
        const bool outside = last <= begin_ || first >= end_;
        if (range.iov_len != 0 && !inside && !outside) {
            std::fprintf(stderr, "a transfer of %zu bytes straddles the segment's end\n", range.iov_len);
            std::abort();
        }
    }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    const uint8_t* begin_;
    const uint8_t* end_;
    volatile uint8_t sum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setting setting;
    if (size == 0) {
        return 0;
    }
    const uint8_t flags = data[0];
    InputStream stream(data + 1, size - 1, *setting.segment);
    const hoard::FrameRules rules = setting.handler->rules();
    bool first = true;
    for (int requests = 0; requests < 64; ++requests) {
        uint8_t bytes[sizeof(hoard::WireRequest)];
        if (!stream.RecvBytes(bytes, sizeof bytes)) {
            break;
        }
        hoard::WireRequest request = hoard::DecodeRequest(bytes);
        if ((flags & 1) != 0) {
            std::memcpy(request.token, setting.token.data(), sizeof request.token);
        }
        if ((flags & 2) != 0) {
            request.magic = hoard::kWireMagic;
        }
        if ((flags & 4) != 0) {
            request.uuid = rules.uuid;
        }
        if (first) {
            // As the server's event loop admits a new connection.
            first = false;
            const hoard::FrameVerdict verdict = hoard::CheckFrame(request, rules);
            if (verdict == hoard::FrameVerdict::kNotOurs || verdict == hoard::FrameVerdict::kNoToken) {
                setting.handler->Refuse(stream, request, verdict);
                break;
            }
        }
        if (!setting.handler->Serve(stream, request)) {
            break;
        }
    }
    return 0;
}
