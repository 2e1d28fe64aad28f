/*
 * Accepts peer connections on one epoll thread and holds each in pending_ until a full request
 * frame has come; then it either answers and closes the connection or hands it to a thread of its
 * own that serves requests until it ends. Pending connections are ordered by acceptance, which is
 * also deadline order, so expiry and flood eviction look only at the oldest. Served threads put
 * their descriptor in ended_ and wake the loop through the eventfd; the loop then joins and
 * destroys them. mutex_ guards only what those threads share with the loop.
 */
#include "dataplane/tcp_segment_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "dataplane/segment_proof.h"
#include "dataplane/socket_io.h"
#include "dataplane/wire_frame.h"
#include "hoard/hrd_records.h"
#include "support/clock.h"
#include "support/env_number.h"
#include "support/log.h"

namespace hoard {
namespace {

// New connections taken from the backlog in one go, so that the loop also serves the others.
constexpr int kAcceptBurst = 1024;
// Out of descriptors with nothing left to close: accepting pauses this long.
constexpr uint64_t kAcceptPauseMs = 100;

// Suffix for throttled log lines: Since(3, "closed") gives "; 3 more closed since the last line",
// and 0 gives an empty string.
std::string Since(uint64_t unlogged, const char* what)
{
    return unlogged == 0 ? std::string() : "; " + std::to_string(unlogged) + " more " + what + " since the last line";
}

}  // namespace

TcpServerLimits DataServerLimits(uint32_t io_timeout_ms)
{
    TcpServerLimits limits;
    limits.io_timeout_ms = io_timeout_ms;
    limits.max_connections = static_cast<uint32_t>(EnvNumber("HOARD_DATA_MAX_CONNECTIONS", limits.max_connections, 1, UINT32_MAX));
    limits.idle_timeout_ms = static_cast<uint32_t>(EnvNumber("HOARD_DATA_IDLE_MS", limits.idle_timeout_ms, 1, UINT32_MAX));
    limits.handshake_ms = static_cast<uint32_t>(EnvNumber("HOARD_DATA_HANDSHAKE_MS", limits.handshake_ms, 1, INT32_MAX));
    limits.max_pending = static_cast<uint32_t>(EnvNumber("HOARD_DATA_MAX_PENDING", limits.max_pending, 1, UINT32_MAX));
    return limits;
}

TcpSegmentServer::TcpSegmentServer(SharedSegment& segment, const AccessToken& token, const TcpServerLimits& limits,
                                   std::shared_ptr<const DataTls> tls)
    : limits_(limits), tls_(std::move(tls)), handler_(segment, token)
{
}

// Destruction stops the server, so every thread is joined before the members go.
TcpSegmentServer::~TcpSegmentServer() { Stop(); }

int32_t TcpSegmentServer::Start(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    // Service "0" lets bind pick a free port, which getsockname reads back below.
    const int rc = getaddrinfo(host.c_str(), "0", &hints, &found);
    if (rc != 0) {
        HLOG_ERROR("cannot resolve data address %s: %s", host.c_str(), gai_strerror(rc));
        return HRD_ERR_INVALID_ARGUMENT;
    }
    // Only the first resolved address is used; the listener is non-blocking, so an accept burst
    // ends on EAGAIN.
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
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
    // The port field sits in a different place in IPv4 and IPv6 addresses, hence the family check.
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listenFd_ = fd;
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event listen_event{};
    listen_event.events = EPOLLIN;
    listen_event.data.fd = listenFd_;
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;
    wake_event.data.fd = wakeFd_;
    if (epollFd_ < 0 || wakeFd_ < 0 || epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &listen_event) != 0 ||
        epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake_event) != 0) {
        HLOG_ERROR("cannot watch data connections: %s", std::strerror(errno));
        stopping_.store(true);  // nothing to stop; the descriptors go with Stop's cleanup
        Stop();
        return HRD_ERR_IO;
    }
    // The loop thread starts last, once every descriptor it watches is registered.
    loop_ = std::thread([this] { EventLoop(); });
    return HRD_OK;
}

void TcpSegmentServer::Wake()
{
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = write(wakeFd_, &one, sizeof one);
    }
}

void TcpSegmentServer::Stop()
{
    // exchange lets only the first call wake the loop; later calls still join and clean up
    // whatever is left.
    const bool first = !stopping_.exchange(true);
    if (first) {
        Wake();
    }
    if (loop_.joinable()) {
        loop_.join();
    }
    // Entries are moved out under the lock and joined outside it, because each Serve takes mutex_
    // before it returns; joining under the lock would deadlock.
    std::map<int, Served> served;
    {
        std::lock_guard lock(mutex_);
        for (auto& [fd, connection] : served_) {
            // shutdown wakes a thread blocked in poll or in a receive, so its serving loop ends.
            shutdown(fd, SHUT_RDWR);
        }
        served.swap(served_);
        ended_.clear();
        counts_.served = 0;
    }
    for (auto& [fd, connection] : served) {
        connection.thread.join();
    }
    served.clear();  // closes the connections, their threads being done
    for (int* fd : {&listenFd_, &epollFd_, &wakeFd_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

TcpSegmentServer::Counts TcpSegmentServer::counts() const
{
    std::lock_guard lock(mutex_);
    return counts_;
}

void TcpSegmentServer::EventLoop()
{
    epoll_event events[64];
    while (!stopping_.load()) {
        uint64_t now = NowMs();
        // epoll waits at most a second, less when the oldest pending deadline or the end of an
        // accept pause comes sooner: a deadline 300 ms away gives a 300 ms wait, and one already
        // passed gives none.
        uint64_t wait_ms = 1000;
        if (!pendingOrder_.empty()) {
            const uint64_t deadline = pending_.at(pendingOrder_.begin()->second).deadline_ms;
            wait_ms = deadline > now ? std::min(wait_ms, deadline - now) : 0;
        }
        if (acceptPausedUntil_ != 0) {
            wait_ms = acceptPausedUntil_ > now ? std::min(wait_ms, acceptPausedUntil_ - now) : 0;
        }
        const int ready = epoll_wait(epollFd_, events, 64, static_cast<int>(wait_ms));
        now = NowMs();
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wakeFd_) {
                uint64_t count = 0;
                // Drains the eventfd counter so that the level-triggered event does not fire
                // again.
                [[maybe_unused]] const ssize_t ignored = read(wakeFd_, &count, sizeof count);
            } else if (fd == listenFd_) {
                AcceptAll(now);
            } else {
                Progress(fd);
            }
        }
        // The pause has ended: the listener is watched for EPOLLIN again.
        if (acceptPausedUntil_ != 0 && now >= acceptPausedUntil_) {
            acceptPausedUntil_ = 0;
            epoll_event listen_event{};
            listen_event.events = EPOLLIN;
            listen_event.data.fd = listenFd_;
            epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &listen_event);
        }
        Expire(now);
        JoinEnded();
    }
    // On stop, pending connections are closed here, on the thread that owns them.
    while (!pendingOrder_.empty()) {
        ClosePending(pendingOrder_.begin()->second);
    }
}

void TcpSegmentServer::AcceptAll(uint64_t now)
{
    for (int burst = 0; burst < kAcceptBurst; ++burst) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // These errors concern one connection only; the next one in the backlog may still be
            // accepted.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the oldest silent connection makes room, or accepting pauses
                // (the listener would wake the loop again at once).
                if (!pendingOrder_.empty()) {
                    PushOutOldest();
                    continue;
                }
                HLOG_ERROR("cannot accept data connections for now: %s", std::strerror(errno));
                // Accepting resumes at now + 100 ms, and EventLoop shortens its wait to that time.
                acceptPausedUntil_ = now + kAcceptPauseMs;
                epoll_event paused{};
                paused.data.fd = listenFd_;
                // An event mask of zero keeps the listener registered but silent until the pause
                // ends in EventLoop.
                epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &paused);
            }
            // Any other error, EAGAIN included, ends the burst.
            return;
        }
        // PushOutOldest removes the oldest from pending_ in every case, by serving, refusing or
        // closing it; only the close of a silent one is logged.
        if (pending_.size() >= limits_.max_pending && PushOutOldest()) {
            uint64_t unlogged = 0;
            if (floodLog_.Admit(now, unlogged)) {
                HLOG_WARN("more than %u data connections wait for their first request (HOARD_DATA_MAX_PENDING): "
                          "the oldest is closed%s",
                          limits_.max_pending, Since(unlogged, "closed").c_str());
            }
        }
        // Time-outs come when a thread takes the connection over; until then nothing blocks.
        TuneDataSocket(fd, 0);
        std::unique_ptr<DataStream> stream = tls_ ? tls_->Accept(fd) : MakePlainStream(fd);
        if (!stream) {
            continue;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
            HLOG_ERROR("cannot watch a data connection: %s", std::strerror(errno));
            continue;
        }
        Pending& pending = pending_[fd];
        pending.stream = std::move(stream);
        pending.deadline_ms = now + limits_.handshake_ms;
        // Orders only grow, and each deadline is now plus the same handshake time, so the first
        // entry of pendingOrder_ also has the earliest deadline.
        pending.order = nextOrder_++;
        pendingOrder_.emplace(pending.order, fd);
        // counts_ is read by other threads through counts(), hence the lock.
        std::lock_guard lock(mutex_);
        ++counts_.accepted;
        counts_.pending = pending_.size();
    }
}

void TcpSegmentServer::Progress(int fd)
{
    auto it = pending_.find(fd);
    if (it == pending_.end()) {
        return;
    }
    Pending& pending = it->second;
    // Reads until the frame is complete or the stream would block; a partial frame stays in
    // pending.frame across events.
    for (;;) {
        size_t got = 0;
        const StepResult step =
            pending.stream->ReadSome(pending.frame + pending.got, sizeof pending.frame - pending.got, got);
        if (step == StepResult::kProgress) {
            pending.got += got;
            if (pending.got == sizeof pending.frame) {
                Admit(fd, pending);
                return;
            }
            continue;
        }
        if (step == StepResult::kWantRead || step == StepResult::kWantWrite) {
            const bool wants_write = step == StepResult::kWantWrite;
            // A TLS step may need the socket writable, so the epoll interest follows what the
            // stream last asked for.
            if (wants_write != pending.wants_write) {
                pending.wants_write = wants_write;
                epoll_event event{};
                event.events = wants_write ? EPOLLOUT : EPOLLIN;
                event.data.fd = fd;
                epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event);
            }
            return;
        }
        // Any other result ends the connection; only a nonempty failure reason, as from a failed
        // TLS handshake, is logged.
        const std::string reason = pending.stream->FailureReason();
        if (!reason.empty()) {
            uint64_t unlogged = 0;
            if (handshakeLog_.Admit(NowMs(), unlogged)) {
                HLOG_ERROR("data connection refused: TLS handshake failed: %s%s", reason.c_str(),
                           Since(unlogged, "refused").c_str());
            }
        }
        ClosePending(fd);
        return;
    }
}

void TcpSegmentServer::Admit(int fd, Pending& pending)
{
    const WireRequest request = DecodeRequest(pending.frame);
    if (request.magic == kWireMagic && request.op == static_cast<uint16_t>(WireOp::kProve)) {
        // The meta service checks that this server serves the segment (the token is the key, not
        // a field of the request): one small answer, then the connection ends.
        AnswerSegmentProof(*pending.stream, request, handler_.uuid(), handler_.token());
        ClosePending(fd);
        return;
    }
    const FrameVerdict verdict = CheckFrame(request, handler_.rules());
    if (verdict == FrameVerdict::kNotOurs || verdict == FrameVerdict::kNoToken) {
        // The answer is small and the socket still non-blocking: the loop does not wait on it.
        handler_.Refuse(*pending.stream, request, verdict);
        ClosePending(fd);
        return;
    }
    // Removed from epoll first, so that the loop sees no more events on a socket that a thread now
    // reads.
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    std::unique_ptr<DataStream> stream = std::move(pending.stream);
    pendingOrder_.erase(pending.order);
    pending_.erase(fd);
    JoinEnded();  // a peer that saw its connection end may come back at once
    std::lock_guard lock(mutex_);
    counts_.pending = pending_.size();
    // Checked after JoinEnded, so that finished threads do not count against max_connections.
    if (served_.size() >= limits_.max_connections) {
        uint64_t unlogged = 0;
        if (connectionRefusalLog_.Admit(NowMs(), unlogged)) {
            HLOG_ERROR("data connection refused: %zu connections open, the most allowed "
                       "(HOARD_DATA_MAX_CONNECTIONS)%s",
                       served_.size(), Since(unlogged, "refused").c_str());
        }
        return;  // the stream closes the connection
    }
    // Transfers time out after the I/O time; the wait for the next request after the idle time.
    if (!stream->SetBlocking(true)) {
        return;
    }
    // From here the socket blocks with the I/O time-out, since Serve uses blocking calls.
    stream->SetIoTimeout(limits_.io_timeout_ms);
    Served& served = served_[fd];
    served.stream = std::move(stream);
    DataStream* raw = served.stream.get();
    // The raw pointer stays valid because the Served entry owns the stream until JoinEnded has
    // joined this thread.
    served.thread = std::thread([this, raw, request] { Serve(raw, request); });
    counts_.served = served_.size();
}

void TcpSegmentServer::ClosePending(int fd)
{
    auto it = pending_.find(fd);
    if (it == pending_.end()) {
        return;
    }
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    pendingOrder_.erase(it->second.order);
    pending_.erase(it);  // the stream closes the socket
    std::lock_guard lock(mutex_);
    counts_.pending = pending_.size();
}

// Callers make sure pendingOrder_ is not empty.
bool TcpSegmentServer::PushOutOldest()
{
    // Connections accepted in one burst were not read yet: a peer whose frame already waits on the
    // socket is served, not hung up on.
    const int fd = pendingOrder_.begin()->second;
    Progress(fd);
    if (pending_.find(fd) == pending_.end()) {
        return false;
    }
    ClosePending(fd);
    return true;
}

void TcpSegmentServer::Expire(uint64_t now)
{
    while (!pendingOrder_.empty()) {
        const int fd = pendingOrder_.begin()->second;
        // Deadlines follow acceptance order, so the first one not yet due ends the scan.
        if (pending_.at(fd).deadline_ms > now) {
            return;
        }
        uint64_t unlogged = 0;
        if (handshakeLog_.Admit(now, unlogged)) {
            HLOG_WARN("data connection closed: no valid request within %u ms of connecting "
                      "(HOARD_DATA_HANDSHAKE_MS)%s",
                      limits_.handshake_ms, Since(unlogged, "closed").c_str());
        }
        ClosePending(fd);
    }
}

void TcpSegmentServer::JoinEnded()
{
    // Threads are joined after the lock is released, since each Serve takes mutex_ as its last
    // step.
    std::vector<Served> done;
    {
        std::lock_guard lock(mutex_);
        for (int fd : ended_) {
            auto it = served_.find(fd);
            if (it != served_.end()) {
                done.push_back(std::move(it->second));
                served_.erase(it);
            }
        }
        ended_.clear();
        counts_.served = served_.size();
    }
    for (Served& connection : done) {
        // Closed (with the stream) only after the join: until then the number must not name a
        // new connection.
        connection.thread.join();
    }
}

void TcpSegmentServer::Serve(DataStream* stream, WireRequest first)
{
    const int fd = stream->fd();
    // A pooled connection may idle between requests, up to the idle time; Stop's shutdown wakes
    // the wait.
    const auto next_request = [&](WireRequest& request) {
        // poll is skipped while the stream reports buffered bytes, so a request it already holds
        // is read at once.
        while (!stream->Buffered()) {
            pollfd waiter{fd, POLLIN, 0};
            // poll takes an int, so an idle time above INT32_MAX is cut to it; a time-out or an
            // error other than EINTR ends the connection, and EINTR restarts the full wait.
            const int ready = poll(&waiter, 1, static_cast<int>(std::min<uint32_t>(limits_.idle_timeout_ms, INT32_MAX)));
            if (ready > 0) {
                break;
            }
            if (ready == 0 || errno != EINTR) {
                return false;
            }
        }
        return stream->RecvBytes(&request, sizeof request);
    };
    WireRequest request = first;
    // Serves until Stop, until the handler declines to go on, or until no next request comes.
    while (!stopping_.load() && handler_.Serve(*stream, request) && next_request(request)) {
    }
    // Under the lock: a peer that saw this connection end finds it no longer counted.
    std::lock_guard lock(mutex_);
    // shutdown rather than close: the descriptor stays open until JoinEnded destroys the stream,
    // so its number cannot be reused in the meantime.
    shutdown(fd, SHUT_RDWR);
    ended_.push_back(fd);
    // Wake makes the loop run JoinEnded for this connection soon.
    Wake();
}

}  // namespace hoard
