/*
 * Moves whole messages over blocking sockets and sets up data connections. SendAll and RecvAll
 * loop over sendmsg and readv until a scatter list is used up, let Advance drop what each call
 * moved, and retry after EINTR; SendBytes and RecvBytes wrap one buffer in a one-entry list.
 * RecvBytesPolling spins on non-blocking recv until a deadline, then falls back to RecvBytes.
 * ConnectTcp tries each resolved address with a poll-bounded connect and returns the socket in
 * blocking mode, ready for TuneDataSocket and SetIoTimeout.
 */
#include "dataplane/socket_io.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "support/log.h"

namespace hoard {
namespace {

// Drops n bytes from the front of the scatter list.
void Advance(iovec*& iov, size_t& count, size_t n)
{
    // Whole entries covered by n are skipped, and the first partly moved one has its base and
    // length shifted: lengths {3, 5} with n = 4 drop the first entry and leave the second at
    // base+1, length 4.
    while (n > 0 && count > 0) {
        if (n >= iov->iov_len) {
            n -= iov->iov_len;
            ++iov;
            --count;
        } else {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + n;
            iov->iov_len -= n;
            n = 0;
        }
    }
    // Empty entries left at the front are skipped too, so with n = 0 this only strips leading
    // empty entries, and count reaches 0 exactly when nothing is left to move.
    while (count > 0 && iov->iov_len == 0) {
        ++iov;
        --count;
    }
}

}  // namespace

bool SendAll(int fd, iovec* iov, size_t count)
{
    Advance(iov, count, 0);
    while (count > 0) {
        msghdr message{};
        message.msg_iov = iov;
        // One sendmsg takes at most IOV_MAX entries; the rest go in later rounds, once Advance has
        // consumed the sent ones.
        message.msg_iovlen = std::min<size_t>(count, IOV_MAX);
        const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        Advance(iov, count, static_cast<size_t>(sent));
    }
    return true;
}

bool RecvAll(int fd, iovec* iov, size_t count)
{
    Advance(iov, count, 0);
    while (count > 0) {
        const ssize_t got = readv(fd, iov, static_cast<int>(std::min<size_t>(count, IOV_MAX)));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // Advance leaves a nonempty front entry whenever count > 0, so 0 here can only mean the
        // peer ended the stream.
        if (got == 0) {
            errno = ECONNRESET;  // the peer ended the stream (not a time-out: see socket_io.h)
            return false;
        }
        Advance(iov, count, static_cast<size_t>(got));
    }
    return true;
}

bool RecvBytesPolling(int fd, void* data, size_t size, std::chrono::microseconds poll)
{
    auto* at = static_cast<uint8_t*>(data);
    const auto until = std::chrono::steady_clock::now() + poll;
    // Busy-polls with MSG_DONTWAIT, so EAGAIN, EWOULDBLOCK and EINTR only mean try again until the
    // deadline.
    while (size > 0 && std::chrono::steady_clock::now() < until) {
        const ssize_t got = recv(fd, at, size, MSG_DONTWAIT);
        if (got > 0) {
            at += got;
            size -= static_cast<size_t>(got);
        } else if (got == 0) {
            errno = ECONNRESET;
            return false;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
    }
    // Bytes still missing after the deadline are read blocking, bounded by the socket's receive
    // time-out.
    return size == 0 || RecvBytes(fd, at, size);
}

bool SendBytes(int fd, const void* data, size_t size)
{
    iovec iov{const_cast<void*>(data), size};
    return SendAll(fd, &iov, 1);
}

bool RecvBytes(int fd, void* data, size_t size)
{
    iovec iov{data, size};
    return RecvAll(fd, &iov, 1);
}

bool TimedOut(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

void TuneDataSocket(int fd, uint32_t io_timeout_ms)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (io_timeout_ms > 0) {
        SetIoTimeout(fd, io_timeout_ms);
    }
}

void SetIoTimeout(int fd, uint32_t io_timeout_ms)
{
    // Splits milliseconds into a timeval: 2500 ms becomes 2 s and 500000 µs.
    timeval timeout{static_cast<time_t>(io_timeout_ms / 1000), static_cast<suseconds_t>((io_timeout_ms % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

int ConnectTcp(const std::string& host, uint16_t port, uint32_t timeout_ms)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        HLOG_ERROR("cannot resolve %s: %s", host.c_str(), gai_strerror(rc));
        return -1;
    }
    int result = -1;
    int last_error = 0;
    for (addrinfo* ai = found; ai != nullptr && result < 0; ai = ai->ai_next) {
        // Non-blocking, so that connect returns at once and poll can bound the wait.
        const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        int status = connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (status != 0 && errno == EINPROGRESS) {
            pollfd waiter{fd, POLLOUT, 0};
            // The deadline applies to each address tried, not to the whole call.
            status = poll(&waiter, 1, static_cast<int>(timeout_ms));
            if (status == 1) {
                int error = 0;
                socklen_t len = sizeof error;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
                status = error == 0 ? 0 : -1;
                errno = error;
            } else {
                // poll returning 0 means the deadline passed; a poll error keeps its own errno.
                errno = status == 0 ? ETIMEDOUT : errno;
                status = -1;
            }
        }
        if (status == 0) {
            // Back to blocking mode, since callers use the blocking helpers with socket time-outs.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            result = fd;
        } else {
            last_error = errno;
            close(fd);
        }
    }
    freeaddrinfo(found);
    if (result < 0) {
        HLOG_ERROR("cannot connect to %s:%u: %s", host.c_str(), port, std::strerror(last_error));
    }
    return result;
}

}  // namespace hoard
