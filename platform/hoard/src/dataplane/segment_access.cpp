#include "dataplane/segment_access.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "dataplane/access_token.h"
#include "dataplane/data_stream.h"
#include "dataplane/socket_io.h"
#include "dataplane/tcp_peer_pool.h"
#include "dataplane/tcp_wire.h"
#include "hoard/hrd_records.h"
#include "support/clock.h"
#include "support/env_number.h"
#include "support/log.h"

namespace hoard {
namespace {

// Answers a batch of writes may leave unread on one connection: a few kilobytes, which even the
// smallest socket buffers hold (each answer may take a buffer entry of its own).
constexpr size_t kAnswersInFlight = 128;

// HOARD_DATA_REPLY_POLL_US: how long a data call polls for the owner's answer before its thread
// sleeps (0: never polls).
std::chrono::microseconds ReplyPoll()
{
    static const uint64_t poll_us = EnvNumber("HOARD_DATA_REPLY_POLL_US", 200, 0, 100000);
    return std::chrono::microseconds(poll_us);
}

class ShmAccess final : public SegmentAccess {
public:
    explicit ShmAccess(std::shared_ptr<SharedSegment> segment) : segment_(std::move(segment)) {}
    int32_t Write(uint64_t offset, const ConstPiece* pieces, size_t count, uint64_t total,
                  uint64_t& page_sum) override
    {
        return segment_->Write(offset, pieces, count, total, &page_sum);
    }
    int32_t Read(uint64_t offset, const MutPiece* pieces, size_t count, uint64_t total,
                 const ObjectCheck* check, uint64_t /*until_ms: a local copy never waits on a peer*/) override
    {
        return segment_->Read(offset, pieces, count, total, check);
    }
    bool shared_memory() const override { return true; }

private:
    std::shared_ptr<SharedSegment> segment_;
};

class TcpAccess final : public SegmentAccess {
public:
    TcpAccess(std::shared_ptr<TcpPeerPool> pool, std::string host, uint16_t port, uint64_t uuid,
              const std::string& token, uint64_t size)
        : pool_(std::move(pool)), host_(std::move(host)), port_(port), uuid_(uuid),
          token_(TokenFromBytes(token)), size_(size)
    {
    }

    int32_t Write(uint64_t offset, const ConstPiece* pieces, size_t count, uint64_t total,
                  uint64_t& page_sum) override
    {
        WriteJob job{offset, std::vector<ConstPiece>(pieces, pieces + count), total, HRD_OK, 0};
        WriteMany(&job, 1);
        page_sum = job.page_sum;
        return job.status;
    }

    void WriteMany(WriteJob* jobs, size_t count) override
    {
        std::vector<WriteJob*> valid;
        for (size_t i = 0; i < count; ++i) {
            jobs[i].status = InRange(jobs[i].offset, jobs[i].total, "write") ? HRD_ERR_IO : HRD_ERR_INVALID_ARGUMENT;
            if (jobs[i].status == HRD_ERR_IO) {
                valid.push_back(&jobs[i]);
            }
        }
        if (valid.empty()) {
            return;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool reused = false;
            std::unique_ptr<DataStream> stream = pool_->Acquire(host_, port_, &reused, attempt > 0);
            if (!stream) {
                return;
            }
            // Requests go out ahead of their answers, at most kAnswersInFlight of them: unread
            // answers wait in socket buffers, and once those are full the server blocks on its
            // next answer and reads no further request (a writer still sending would then wait
            // for it until the time-out).
            size_t sent = 0;
            size_t answered = 0;
            int failure = 0;
            const auto collect = [&](size_t until) {
                for (; answered < until; ++answered) {
                    WireReply reply{};
                    if (!stream->RecvPolling(&reply, sizeof reply, ReplyPoll())) {
                        failure = errno;
                        return false;
                    }
                    valid[answered]->status = reply.status;
                    valid[answered]->page_sum = reply.page_sum;
                }
                return true;
            };
            std::vector<iovec> iov;
            for (; sent < valid.size(); ++sent) {
                if (sent - answered >= kAnswersInFlight && !collect(sent - kAnswersInFlight + 1)) {
                    break;
                }
                const WriteJob& job = *valid[sent];
                WireRequest request = Request(WireOp::kWrite, job.offset, job.total);
                iov.clear();
                iov.push_back({&request, sizeof request});
                for (const ConstPiece& piece : job.pieces) {
                    iov.push_back({const_cast<void*>(piece.data), piece.size});
                }
                if (!stream->SendAll(iov.data(), iov.size())) {
                    failure = errno;
                    break;
                }
            }
            if (failure == 0) {
                collect(sent);
            }
            if (answered == valid.size()) {
                pool_->Release(host_, port_, std::move(stream));
                return;
            }
            stream.reset();
            if (!reused || answered > 0 || TimedOut(failure)) {
                HLOG_ERROR("data write to %s:%u failed after %zu of %zu objects", host_.c_str(), port_, answered,
                           valid.size());
                return;
            }
            // A pooled connection that the server had closed while idle: once more on a new one.
            // (A server that let the time-out pass would keep a new connection waiting as long.)
        }
    }

    int32_t Read(uint64_t offset, const MutPiece* pieces, size_t count, uint64_t total,
                 const ObjectCheck* check, uint64_t until_ms) override
    {
        if (!InRange(offset, total, "read")) {
            return HRD_ERR_INVALID_ARGUMENT;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            uint32_t timeout_ms = pool_->io_timeout_ms();
            if (until_ms != 0) {
                const uint64_t now = NowMs();
                if (now >= until_ms) {
                    HLOG_ERROR("no time left to read %llu bytes from %s:%u", static_cast<unsigned long long>(total),
                               host_.c_str(), port_);
                    return HRD_ERR_TIMEOUT;
                }
                if (timeout_ms == 0 || until_ms - now < timeout_ms) {
                    timeout_ms = static_cast<uint32_t>(until_ms - now);
                }
            }
            bool reused = false;
            // A host that stopped answering leaves a new connection waiting: no longer than the
            // time this read has.
            std::unique_ptr<DataStream> stream =
                pool_->Acquire(host_, port_, &reused, attempt > 0, until_ms != 0 ? timeout_ms : 0);
            if (!stream) {
                return HRD_ERR_IO;
            }
            if (until_ms != 0 && !reused) {
                const uint64_t now = NowMs();
                if (now >= until_ms) {
                    HLOG_ERROR("no time left to read %llu bytes from %s:%u after connecting",
                               static_cast<unsigned long long>(total), host_.c_str(), port_);
                    pool_->Release(host_, port_, std::move(stream));
                    return HRD_ERR_TIMEOUT;
                }
                timeout_ms = static_cast<uint32_t>(std::min<uint64_t>(timeout_ms, until_ms - now));
            }
            const bool shortened = timeout_ms != pool_->io_timeout_ms();
            if (shortened) {
                stream->SetIoTimeout(timeout_ms);
            }
            // A connection goes back to the pool with the pool's time-out.
            auto give_back = [&] {
                if (shortened) {
                    stream->SetIoTimeout(pool_->io_timeout_ms());
                }
                pool_->Release(host_, port_, std::move(stream));
            };
            WireRequest request = Request(WireOp::kRead, offset, total);
            WireReply reply{};
            if (!stream->SendBytes(&request, sizeof request) || !stream->RecvPolling(&reply, sizeof reply, ReplyPoll())) {
                const int failure = errno;
                stream.reset();
                if (reused && !TimedOut(failure)) {
                    // Closed by the server while idle: once more on a new connection. A server that
                    // let the time-out pass would keep a new one waiting as long, past the lease.
                    continue;
                }
                HLOG_ERROR("data read from %s:%u failed", host_.c_str(), port_);
                return HRD_ERR_IO;
            }
            if (reply.status != HRD_OK) {
                give_back();
                return reply.status;
            }
            std::vector<iovec> iov;
            iov.reserve(count + 1);
            for (size_t i = 0; i < count; ++i) {
                iov.push_back({pieces[i].data, pieces[i].size});
            }
            WireReply trailer{};
            iov.push_back({&trailer, sizeof trailer});
            if (reply.length != total || !stream->RecvAll(iov.data(), iov.size())) {
                HLOG_ERROR("data read from %s:%u broke off", host_.c_str(), port_);
                return HRD_ERR_IO;
            }
            give_back();
            if (trailer.status != HRD_OK || check == nullptr) {
                return trailer.status;
            }
            // The server vouches for a quiet copy; whether it is the object's is for us to say.
            return VerifyCopy(*check, offset, total, trailer.page_sum, pieces, count);
        }
        HLOG_ERROR("data read from %s:%u failed on a new connection too", host_.c_str(), port_);
        return HRD_ERR_IO;
    }

    bool shared_memory() const override { return false; }

private:
    bool InRange(uint64_t offset, uint64_t total, const char* what) const
    {
        if (offset > size_ || total > size_ - offset) {
            HLOG_ERROR("%s of %llu bytes at %llu outside the peer segment", what,
                       static_cast<unsigned long long>(total), static_cast<unsigned long long>(offset));
            return false;
        }
        return true;
    }

    WireRequest Request(WireOp op, uint64_t offset, uint64_t length) const
    {
        WireRequest request{kWireMagic, static_cast<uint16_t>(op), 0, uuid_, offset, length, {}};
        std::memcpy(request.token, token_.data(), sizeof request.token);
        return request;
    }

    std::shared_ptr<TcpPeerPool> pool_;
    std::string host_;
    uint16_t port_;
    uint64_t uuid_;
    AccessToken token_;
    uint64_t size_;
};

}  // namespace

std::shared_ptr<SegmentAccess> MakeShmAccess(std::shared_ptr<SharedSegment> segment)
{
    return std::make_shared<ShmAccess>(std::move(segment));
}

std::shared_ptr<SegmentAccess> MakeTcpAccess(std::shared_ptr<TcpPeerPool> pool, std::string host,
                                             uint16_t port, uint64_t uuid, const std::string& token,
                                             uint64_t size)
{
    return std::make_shared<TcpAccess>(std::move(pool), std::move(host), port, uuid, token, size);
}

}  // namespace hoard
