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
              const std::string& token, uint64_t size, TcpBatching batching)
        : pool_(std::move(pool)), host_(std::move(host)), port_(port), uuid_(uuid),
          token_(TokenFromBytes(token)), size_(size), batching_(batching)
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
        std::vector<uint64_t> sizes;
        const std::vector<WriteJob*> valid = InRangeJobs(jobs, count, "write", sizes);
        if (valid.empty()) {
            return;
        }
        const std::vector<Unit> units = Units(sizes);
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool reused = false;
            std::unique_ptr<DataStream> stream = pool_->Acquire(host_, port_, &reused, attempt > 0);
            if (!stream) {
                return;
            }
            // A read may have left a shorter time-out on the connection.
            stream->SetIoTimeout(pool_->io_timeout_ms());
            // Requests go out ahead of their answers, at most kAnswersInFlight objects of them:
            // unread answers wait in socket buffers, and once those are full the server blocks on
            // its next answer and reads no further request (a writer still sending would then
            // wait for it until the time-out).
            size_t sent = 0;
            size_t answered = 0;  // units
            size_t objects_answered = 0;
            size_t objects_sent = 0;
            int failure = 0;
            std::vector<WireReply> replies;
            const auto collect = [&](size_t until) {
                for (; answered < until; ++answered) {
                    const Unit& unit = units[answered];
                    replies.resize(unit.count);
                    if (!stream->RecvPolling(replies.data(), unit.count * sizeof(WireReply), ReplyPoll())) {
                        failure = errno;
                        return false;
                    }
                    for (size_t k = 0; k < unit.count; ++k) {
                        valid[unit.first + k]->status = replies[k].status;
                        valid[unit.first + k]->page_sum = replies[k].page_sum;
                    }
                    objects_answered += unit.count;
                }
                return true;
            };
            std::vector<iovec> iov;
            std::vector<WireEntry> entries;
            for (; sent < units.size(); ++sent) {
                const Unit& unit = units[sent];
                while (objects_sent - objects_answered + unit.count > kAnswersInFlight && answered < sent) {
                    if (!collect(answered + 1)) {
                        break;
                    }
                }
                if (failure != 0) {
                    break;
                }
                WireRequest request = unit.batch ? Request(WireOp::kWriteBatch, 0, unit.count)
                                                 : Request(WireOp::kWrite, valid[unit.first]->offset,
                                                           valid[unit.first]->total);
                iov.clear();
                entries.clear();
                iov.push_back({&request, sizeof request});
                if (unit.batch) {
                    for (size_t k = 0; k < unit.count; ++k) {
                        entries.push_back({valid[unit.first + k]->offset, valid[unit.first + k]->total});
                    }
                    iov.push_back({entries.data(), entries.size() * sizeof(WireEntry)});
                }
                for (size_t k = 0; k < unit.count; ++k) {
                    for (const ConstPiece& piece : valid[unit.first + k]->pieces) {
                        iov.push_back({const_cast<void*>(piece.data), piece.size});
                    }
                }
                if (!stream->SendAll(iov.data(), iov.size())) {
                    failure = errno;
                    break;
                }
                objects_sent += unit.count;
            }
            if (failure == 0) {
                collect(sent);
            }
            if (objects_answered == valid.size()) {
                pool_->Release(host_, port_, std::move(stream));
                return;
            }
            stream.reset();
            for (size_t k = objects_answered; k < valid.size(); ++k) {
                valid[k]->status = HRD_ERR_IO;
            }
            if (!reused || answered > 0 || TimedOut(failure)) {
                HLOG_ERROR("data write to %s:%u failed after %zu of %zu objects", host_.c_str(), port_,
                           objects_answered, valid.size());
                return;
            }
            // A pooled connection that the server had closed while idle: once more on a new one.
            // (A server that let the time-out pass would keep a new connection waiting as long.)
        }
    }

    void ReadMany(ReadJob* jobs, size_t count, uint64_t until_ms) override
    {
        if (count == 1) {
            ReadJob& job = jobs[0];
            job.status = Read(job.offset, job.pieces, job.count, job.total, job.check, until_ms);
            return;
        }
        std::vector<uint64_t> sizes;
        const std::vector<ReadJob*> valid = InRangeJobs(jobs, count, "read", sizes);
        if (valid.empty()) {
            return;
        }
        const std::vector<Unit> units = Units(sizes);
        for (int attempt = 0; attempt < 2; ++attempt) {
            // One time-out for the whole batch, set once: no socket option calls per object.
            uint32_t timeout_ms = pool_->io_timeout_ms();
            if (until_ms != 0) {
                const uint64_t now = NowMs();
                if (now >= until_ms) {
                    HLOG_ERROR("no time left to read %zu objects from %s:%u", valid.size(), host_.c_str(), port_);
                    SetAll(valid, 0, HRD_ERR_TIMEOUT);
                    return;
                }
                if (timeout_ms == 0 || until_ms - now < timeout_ms) {
                    timeout_ms = static_cast<uint32_t>(until_ms - now);
                }
            }
            bool reused = false;
            std::unique_ptr<DataStream> stream =
                pool_->Acquire(host_, port_, &reused, attempt > 0, until_ms != 0 ? timeout_ms : 0);
            if (!stream) {
                SetAll(valid, 0, HRD_ERR_IO);
                return;
            }
            if (until_ms != 0 && !reused) {
                const uint64_t now = NowMs();
                if (now >= until_ms) {
                    HLOG_ERROR("no time left to read %zu objects from %s:%u after connecting", valid.size(),
                               host_.c_str(), port_);
                    pool_->Release(host_, port_, std::move(stream));
                    SetAll(valid, 0, HRD_ERR_TIMEOUT);
                    return;
                }
                timeout_ms = static_cast<uint32_t>(std::min<uint64_t>(timeout_ms, until_ms - now));
            }
            stream->SetIoTimeout(Quantized(timeout_ms));
            size_t answered = 0;  // units
            size_t objects_answered = 0;
            bool broken = false;
            int failure = 0;
            PipelineReads(*stream, valid, units, answered, objects_answered, broken, failure);
            if (!broken) {
                pool_->Release(host_, port_, std::move(stream));
                return;
            }
            stream.reset();
            SetAll(valid, objects_answered, HRD_ERR_IO);
            if (!reused || answered > 0 || TimedOut(failure)) {
                HLOG_ERROR("data read from %s:%u failed after %zu of %zu objects", host_.c_str(), port_,
                           objects_answered, valid.size());
                return;
            }
            // Closed by the server while idle: once more on a new connection.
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
            stream->SetIoTimeout(Quantized(timeout_ms));
            auto give_back = [&] { pool_->Release(host_, port_, std::move(stream)); };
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
    // A request on the wire: one object, or a batch of small ones (aggregate_io).
    struct Unit {
        size_t first = 0;
        size_t count = 1;
        bool batch = false;
    };
    // Requests of reads that may be on their way at once: their answers carry the bytes, which
    // the server sends while this side still sends requests, so the requests must fit the
    // server's receive buffer even when nobody reads it.
    static constexpr size_t kReadsInFlight = 64;
    static constexpr size_t kReadRequestBytesInFlight = 16 << 10;

    // The requests for objects of these sizes, in order.
    std::vector<Unit> Units(const std::vector<uint64_t>& sizes) const
    {
        std::vector<Unit> units;
        const size_t most = std::min<uint64_t>(batching_.aggregate_num, kMaxWireBatch);
        for (size_t i = 0; i < sizes.size(); ++i) {
            const bool small = most > 1 && sizes[i] <= kAggregateObjectBytes;
            if (small && !units.empty() && units.back().batch && units.back().count < most) {
                ++units.back().count;
                continue;
            }
            units.push_back({i, 1, small});
        }
        for (Unit& unit : units) {
            unit.batch = unit.batch && unit.count > 1;
        }
        return units;
    }

    // A read's time-out, rounded down to a step so that the reads of one lease find it already
    // set on their connection (a socket option call less per read); the pool's own when it is
    // shorter.
    uint32_t Quantized(uint32_t timeout_ms) const
    {
        constexpr uint32_t kStepMs = 250;
        if (timeout_ms == pool_->io_timeout_ms() || timeout_ms <= kStepMs) {
            return timeout_ms;
        }
        return timeout_ms / kStepMs * kStepMs;
    }

    static size_t RequestBytes(const Unit& unit)
    {
        return sizeof(WireRequest) + (unit.batch ? unit.count * sizeof(WireEntry) : 0);
    }

    static void SetAll(const std::vector<ReadJob*>& jobs, size_t from, int32_t status)
    {
        for (size_t k = from; k < jobs.size(); ++k) {
            jobs[k]->status = status;
        }
    }

    // Sends the read requests of units ahead of their answers and collects the answers in order.
    // broken: the stream failed (failure: its errno) or answered out of step; the jobs after
    // objects_answered have no status yet.
    void PipelineReads(DataStream& stream, const std::vector<ReadJob*>& jobs, const std::vector<Unit>& units,
                       size_t& answered, size_t& objects_answered, bool& broken, int& failure)
    {
        std::vector<WireRequest> requests(units.size());
        std::vector<WireEntry> entries;
        std::vector<size_t> entry_at(units.size(), 0);
        for (size_t u = 0; u < units.size(); ++u) {
            const Unit& unit = units[u];
            const ReadJob& head = *jobs[unit.first];
            requests[u] = unit.batch ? Request(WireOp::kReadBatch, 0, unit.count)
                                     : Request(WireOp::kRead, head.offset, head.total);
            entry_at[u] = entries.size();
            if (unit.batch) {
                for (size_t k = 0; k < unit.count; ++k) {
                    entries.push_back({jobs[unit.first + k]->offset, jobs[unit.first + k]->total});
                }
            }
        }
        size_t sent = 0;
        size_t request_bytes = 0;  // of requests sent and not yet answered
        std::vector<iovec> iov;
        std::vector<WireReply> replies;
        std::vector<WireReply> trailers;
        const auto fail = [&] {
            failure = errno;
            broken = true;
        };
        while (answered < units.size()) {
            iov.clear();
            while (sent < units.size() && sent - answered < kReadsInFlight &&
                   (sent == answered || request_bytes + RequestBytes(units[sent]) <= kReadRequestBytesInFlight)) {
                iov.push_back({&requests[sent], sizeof(WireRequest)});
                if (units[sent].batch) {
                    iov.push_back({&entries[entry_at[sent]], units[sent].count * sizeof(WireEntry)});
                }
                request_bytes += RequestBytes(units[sent]);
                ++sent;
            }
            if (!iov.empty() && !stream.SendAll(iov.data(), iov.size())) {
                return fail();
            }
            const Unit& unit = units[answered];
            replies.resize(unit.count);
            trailers.resize(unit.count);
            if (!stream.RecvPolling(replies.data(), unit.count * sizeof(WireReply), ReplyPoll())) {
                return fail();
            }
            iov.clear();
            for (size_t k = 0; k < unit.count; ++k) {
                const ReadJob& job = *jobs[unit.first + k];
                if (replies[k].status != HRD_OK) {
                    continue;
                }
                if (replies[k].length != job.total) {
                    HLOG_ERROR("data read from %s:%u answered %llu bytes for %llu", host_.c_str(), port_,
                               static_cast<unsigned long long>(replies[k].length),
                               static_cast<unsigned long long>(job.total));
                    errno = EPROTO;
                    return fail();
                }
                for (size_t p = 0; p < job.count; ++p) {
                    iov.push_back({job.pieces[p].data, job.pieces[p].size});
                }
            }
            // A single read's trailer follows only its bytes; a batch's trailers come all together.
            const bool trailed = unit.batch || replies[0].status == HRD_OK;
            if (trailed) {
                iov.push_back({trailers.data(), unit.count * sizeof(WireReply)});
            }
            if (!iov.empty() && !stream.RecvAll(iov.data(), iov.size())) {
                HLOG_ERROR("data read from %s:%u broke off", host_.c_str(), port_);
                return fail();
            }
            for (size_t k = 0; k < unit.count; ++k) {
                ReadJob& job = *jobs[unit.first + k];
                if (replies[k].status != HRD_OK) {
                    job.status = replies[k].status;
                } else if (trailers[k].status != HRD_OK || job.check == nullptr) {
                    job.status = trailers[k].status;
                } else {
                    // The server vouches for a quiet copy; whether it is the object's is for us to say.
                    job.status = VerifyCopy(*job.check, job.offset, job.total, trailers[k].page_sum, job.pieces,
                                            job.count);
                }
            }
            request_bytes -= RequestBytes(unit);
            objects_answered += unit.count;
            ++answered;
        }
    }

    bool InRange(uint64_t offset, uint64_t total, const char* what) const
    {
        if (offset > size_ || total > size_ - offset) {
            HLOG_ERROR("%s of %llu bytes at %llu outside the peer segment", what,
                       static_cast<unsigned long long>(total), static_cast<unsigned long long>(offset));
            return false;
        }
        return true;
    }

    // The jobs inside the segment, with their sizes; each job outside it is refused (status -2),
    // each inside starts as HRD_ERR_IO until its answer says otherwise.
    template <typename Job>
    std::vector<Job*> InRangeJobs(Job* jobs, size_t count, const char* what, std::vector<uint64_t>& sizes) const
    {
        std::vector<Job*> valid;
        for (size_t i = 0; i < count; ++i) {
            jobs[i].status = InRange(jobs[i].offset, jobs[i].total, what) ? HRD_ERR_IO : HRD_ERR_INVALID_ARGUMENT;
            if (jobs[i].status == HRD_ERR_IO) {
                valid.push_back(&jobs[i]);
                sizes.push_back(jobs[i].total);
            }
        }
        return valid;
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
    TcpBatching batching_;
};

}  // namespace

std::shared_ptr<SegmentAccess> MakeShmAccess(std::shared_ptr<SharedSegment> segment)
{
    return std::make_shared<ShmAccess>(std::move(segment));
}

std::shared_ptr<SegmentAccess> MakeTcpAccess(std::shared_ptr<TcpPeerPool> pool, std::string host,
                                             uint16_t port, uint64_t uuid, const std::string& token,
                                             uint64_t size, TcpBatching batching)
{
    return std::make_shared<TcpAccess>(std::move(pool), std::move(host), port, uuid, token, size, batching);
}

}  // namespace hoard
