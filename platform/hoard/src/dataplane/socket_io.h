// Blocking socket helpers for the TCP data plane: whole-message sends and receives over scatter
// lists, connect with a deadline, and socket options (no Nagle, large buffers, I/O timeouts).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <string>

namespace hoard {

// Sends every byte of iov[0..count) (the array is consumed). False on error or timeout.
bool SendAll(int fd, iovec* iov, size_t count);
// Fills every byte of iov[0..count) (the array is consumed). False on error, timeout or EOF.
bool RecvAll(int fd, iovec* iov, size_t count);
bool SendBytes(int fd, const void* data, size_t size);
bool RecvBytes(int fd, void* data, size_t size);
// After a failed send or receive, errno is EAGAIN (or EWOULDBLOCK) when the socket's time-out
// passed, and something else when the connection broke or the peer ended it.
bool TimedOut(int error);
// RecvBytes for a short answer that is due soon: tries without blocking for up to `poll` first,
// since waking a sleeping thread can cost more than the answer takes to come.
bool RecvBytesPolling(int fd, void* data, size_t size, std::chrono::microseconds poll);

// Connected stream socket to host:port within timeout_ms, or -1 (with an ERROR line).
int ConnectTcp(const std::string& host, uint16_t port, uint32_t timeout_ms);
// Options for a data connection: TCP_NODELAY, 4 MiB buffers, send/receive timeouts.
void TuneDataSocket(int fd, uint32_t io_timeout_ms);
// The send and receive time-outs alone (0: none).
void SetIoTimeout(int fd, uint32_t io_timeout_ms);

}  // namespace hoard
