// DataStream: one connected data-plane connection, clear or TLS, as the transfers use it: whole
// sends and receives over scatter lists with the socket's I/O time-outs. After a failed send or
// receive, errno is EAGAIN when the time-out passed (TimedOut in socket_io.h) and something else
// when the connection broke. The stream owns its socket and closes it when it goes.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace hoard {

// How a non-blocking step went (a new connection's first bytes, read in the server's event loop).
enum class StepResult {
    kProgress,   // some bytes came (or a handshake step was done): try again
    kWantRead,   // nothing more until the socket is readable
    kWantWrite,  // nothing more until the socket is writable (a TLS handshake's answer)
    kClosed,     // ended or failed: close the connection
};

class DataStream {
public:
    virtual ~DataStream() = default;
    DataStream() = default;
    DataStream(const DataStream&) = delete;
    DataStream& operator=(const DataStream&) = delete;

    // Sends every byte of iov[0..count) (the array is consumed).
    virtual bool SendAll(iovec* iov, size_t count) = 0;
    // Fills every byte of iov[0..count) (the array is consumed). False on error, time-out or end.
    virtual bool RecvAll(iovec* iov, size_t count) = 0;
    // For a short answer that is due soon: tries without sleeping for up to `poll` first.
    virtual bool RecvPolling(void* data, size_t size, std::chrono::microseconds poll) = 0;
    // Whether received bytes wait inside the stream, where a wait on the socket would miss them.
    virtual bool Buffered() const = 0;
    // On a non-blocking socket: reads what is there into data[0..size), got bytes.
    virtual StepResult ReadSome(void* data, size_t size, size_t& got) = 0;
    // True for a TLS stream.
    virtual bool encrypted() const = 0;
    // After a failed step or transfer: why, when the stream knows more than errno (a TLS alert).
    virtual std::string FailureReason() const { return {}; }
    int fd() const { return fd_; }

    bool SendBytes(const void* data, size_t size);
    bool RecvBytes(void* data, size_t size);
    // The send and receive time-outs (0: none). Remembered: setting the time-outs in force again
    // costs no system call.
    void SetIoTimeout(uint32_t io_timeout_ms);
    // Blocking (with the time-outs) or not: the server's event loop reads a new connection's first
    // request without blocking and hands it to a thread that blocks.
    bool SetBlocking(bool blocking);

protected:
    explicit DataStream(int fd) : fd_(fd) {}
    int fd_ = -1;

private:
    static constexpr uint32_t kUnknownTimeout = UINT32_MAX;
    uint32_t ioTimeoutMs_ = kUnknownTimeout;
};

// A clear-text stream over a connected socket (the stream takes it over).
std::unique_ptr<DataStream> MakePlainStream(int fd);

}  // namespace hoard
