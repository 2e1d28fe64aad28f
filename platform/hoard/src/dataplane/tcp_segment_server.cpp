#include "dataplane/tcp_segment_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "dataplane/segment_proof.h"
#include "dataplane/socket_io.h"
#include "dataplane/tcp_wire.h"
#include "hoard/hrd_records.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/env_number.h"

namespace hoard {

TcpServerLimits DataServerLimits(uint32_t io_timeout_ms)
{
    TcpServerLimits limits;
    limits.io_timeout_ms = io_timeout_ms;
    limits.max_connections = static_cast<uint32_t>(EnvNumber("HOARD_DATA_MAX_CONNECTIONS", limits.max_connections, 1, UINT32_MAX));
    limits.idle_timeout_ms = static_cast<uint32_t>(EnvNumber("HOARD_DATA_IDLE_MS", limits.idle_timeout_ms, 1, UINT32_MAX));
    return limits;
}

TcpSegmentServer::TcpSegmentServer(SharedSegment& segment, const AccessToken& token, const TcpServerLimits& limits)
    : segment_(segment), token_(token), limits_(limits)
{
}

TcpSegmentServer::~TcpSegmentServer() { Stop(); }

int32_t TcpSegmentServer::Start(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), "0", &hints, &found);
    if (rc != 0) {
        HLOG_ERROR("cannot resolve data address %s: %s", host.c_str(), gai_strerror(rc));
        return HRD_ERR_INVALID_ARGUMENT;
    }
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 64) != 0) {
        HLOG_ERROR("cannot listen for data connections on %s: %s", host.c_str(), std::strerror(errno));
        freeaddrinfo(found);
        if (fd >= 0) {
            close(fd);
        }
        return HRD_ERR_IO;
    }
    freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listenFd_ = fd;
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return HRD_OK;
}

void TcpSegmentServer::Stop()
{
    if (stopping_.exchange(true)) {
        return;
    }
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    std::map<int, std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        for (auto& [fd, worker] : workers_) {
            shutdown(fd, SHUT_RDWR);
        }
        workers.swap(workers_);
        ended_.clear();
    }
    for (auto& [fd, worker] : workers) {
        worker.join();
        close(fd);
    }
    if (listenFd_ >= 0) {
        close(listenFd_);
        listenFd_ = -1;
    }
}

void TcpSegmentServer::JoinEnded()
{
    std::vector<std::thread> done;
    std::vector<int> fds;
    {
        std::lock_guard lock(mutex_);
        for (int fd : ended_) {
            auto it = workers_.find(fd);
            if (it != workers_.end()) {
                done.push_back(std::move(it->second));
                workers_.erase(it);
                fds.push_back(fd);
            }
        }
        ended_.clear();
    }
    for (size_t i = 0; i < done.size(); ++i) {
        done[i].join();
        // Closed only now: until the join, the number must not name a new connection.
        close(fds[i]);
    }
}

void TcpSegmentServer::AcceptLoop()
{
    while (!stopping_.load()) {
        JoinEnded();
        // Wake up now and then to notice Stop() and ended connections.
        pollfd waiter{listenFd_, POLLIN, 0};
        const int ready = poll(&waiter, 1, 100);
        if (ready <= 0) {
            continue;
        }
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        JoinEnded();
        std::lock_guard lock(mutex_);
        if (stopping_.load()) {
            close(fd);
            break;
        }
        if (workers_.size() >= limits_.max_connections) {
            uint64_t unlogged = 0;
            if (connectionRefusalLog_.Admit(NowMs(), unlogged)) {
                const std::string since =
                    unlogged == 0 ? std::string()
                                  : "; " + std::to_string(unlogged) + " more refused since the last line";
                HLOG_ERROR("data connection refused: %zu connections open, the most allowed "
                           "(HOARD_DATA_MAX_CONNECTIONS)%s",
                           workers_.size(), since.c_str());
            }
            close(fd);
            continue;
        }
        // Transfers time out after the I/O time; the wait for the next request after the idle time.
        TuneDataSocket(fd, limits_.io_timeout_ms);
        workers_.emplace(fd, std::thread([this, fd] { Serve(fd); }));
    }
}

void TcpSegmentServer::Serve(int fd)
{
    for (;;) {
        // A pooled connection may idle between requests, up to the idle time; Stop's shutdown
        // wakes this.
        pollfd waiter{fd, POLLIN, 0};
        const int ready = poll(&waiter, 1, static_cast<int>(std::min<uint32_t>(limits_.idle_timeout_ms, INT32_MAX)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        WireRequest request{};
        if (ready <= 0 || !RecvBytes(fd, &request, sizeof request) || request.magic != kWireMagic) {
            break;
        }
        if (request.op == static_cast<uint16_t>(WireOp::kProve)) {
            // The meta service checks that this server serves the segment (the token is the key,
            // not a field of the request): one answer, then the connection ends.
            AnswerSegmentProof(fd, request, segment_.uuid(), token_);
            break;
        }
        if (!SameSecret(request.token, token_.data())) {
            // No proof that the meta service sent this peer: answer, read nothing of a payload, hang up.
            uint64_t unlogged = 0;
            if (tokenRefusalLog_.Admit(NowMs(), unlogged)) {
                const std::string since =
                    unlogged == 0 ? std::string()
                                  : "; " + std::to_string(unlogged) + " more such requests refused since the last line";
                HLOG_ERROR("data request for %llu bytes at %llu refused: the peer lacks the segment's access token%s",
                           static_cast<unsigned long long>(request.length),
                           static_cast<unsigned long long>(request.offset), since.c_str());
            }
            WireReply refusal{HRD_ERR_INVALID_ARGUMENT, 0, 0, 0};
            SendBytes(fd, &refusal, sizeof refusal);
            break;
        }
        const bool valid = request.uuid == segment_.uuid() && segment_.InRange(request.offset, request.length);
        if (!valid) {
            HLOG_ERROR("data request for %llu bytes at %llu refused (segment %llx, asked %llx)",
                       static_cast<unsigned long long>(request.length),
                       static_cast<unsigned long long>(request.offset),
                       static_cast<unsigned long long>(segment_.uuid()),
                       static_cast<unsigned long long>(request.uuid));
        }
        bool ok = false;
        if (request.op == static_cast<uint16_t>(WireOp::kWrite)) {
            ok = HandleWrite(fd, request.offset, request.length, valid);
        } else if (request.op == static_cast<uint16_t>(WireOp::kRead)) {
            ok = HandleRead(fd, request.offset, request.length, valid);
        }
        if (!ok) {
            break;
        }
    }
    // Under the lock: a peer that saw this connection end finds it no longer counted.
    std::lock_guard lock(mutex_);
    shutdown(fd, SHUT_RDWR);
    ended_.push_back(fd);
}

bool TcpSegmentServer::HandleWrite(int fd, uint64_t offset, uint64_t length, bool valid)
{
    WireReply reply{HRD_OK, 0, length, 0};
    if (!valid) {
        // The peer sends the payload regardless: the connection can only be dropped.
        reply.status = HRD_ERR_INVALID_ARGUMENT;
        SendBytes(fd, &reply, sizeof reply);
        return false;
    }
    SharedSegment::WriteSeal seal;
    segment_.BeginWrite(offset, length, &seal);
    const bool received = RecvBytes(fd, segment_.data() + offset, length);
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
    return SendBytes(fd, &reply, sizeof reply);
}

bool TcpSegmentServer::HandleRead(int fd, uint64_t offset, uint64_t length, bool valid)
{
    WireReply reply{valid ? HRD_OK : HRD_ERR_INVALID_ARGUMENT, 0, valid ? length : 0, 0};
    uint64_t before = 0;
    if (valid && !segment_.Snapshot(offset, length, before, false, &reply.page_sum)) {
        reply.status = HRD_ERR_LEASE_HELD;
        reply.length = 0;
    }
    if (!SendBytes(fd, &reply, sizeof reply)) {
        return false;
    }
    if (reply.status != HRD_OK) {
        return true;
    }
    if (!SendBytes(fd, segment_.data() + offset, length)) {
        return false;
    }
    uint64_t after = 0;
    OrderCopyBeforeCheck();
    WireReply trailer{HRD_OK, 0, length, reply.page_sum};
    if (!segment_.Snapshot(offset, length, after, true) || after != before) {
        trailer.status = HRD_ERR_LEASE_HELD;
    }
    return SendBytes(fd, &trailer, sizeof trailer);
}

}  // namespace hoard
