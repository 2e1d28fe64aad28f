/*
 * Implements the non-virtual helpers shared by every DataStream and the clear-text stream.
 * SendBytes and RecvBytes wrap one buffer in a single-entry scatter list for the virtual SendAll
 * and RecvAll. PlainStream forwards those to the socket_io helpers on its own descriptor and
 * closes it when destroyed.
 */
#include "dataplane/data_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "dataplane/socket_io.h"

namespace hoard {

bool DataStream::SendBytes(const void* data, size_t size)
{
    // A local iovec, since SendAll consumes the array it is given.
    iovec iov{const_cast<void*>(data), size};
    return SendAll(&iov, 1);
}

bool DataStream::RecvBytes(void* data, size_t size)
{
    iovec iov{data, size};
    return RecvAll(&iov, 1);
}

void DataStream::SetIoTimeout(uint32_t io_timeout_ms)
{
    // ioTimeoutMs_ starts at UINT32_MAX, so the first call with any real time-out reaches the
    // socket; repeating the value in force is skipped.
    if (io_timeout_ms != ioTimeoutMs_) {
        hoard::SetIoTimeout(fd_, io_timeout_ms);
        ioTimeoutMs_ = io_timeout_ms;
    }
}

bool DataStream::SetBlocking(bool blocking)
{
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0) {
        return false;
    }
    // Only O_NONBLOCK changes; the other status flags are kept from F_GETFL.
    return fcntl(fd_, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

namespace {

class PlainStream final : public DataStream {
public:
    explicit PlainStream(int fd) : DataStream(fd) {}
    ~PlainStream() override
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool SendAll(iovec* iov, size_t count) override { return hoard::SendAll(fd_, iov, count); }
    bool RecvAll(iovec* iov, size_t count) override { return hoard::RecvAll(fd_, iov, count); }
    bool RecvPolling(void* data, size_t size, std::chrono::microseconds poll) override
    {
        return RecvBytesPolling(fd_, data, size, poll);
    }
    bool Buffered() const override { return false; }
    StepResult ReadSome(void* data, size_t size, size_t& got) override
    {
        got = 0;
        // MSG_DONTWAIT makes this one receive non-blocking whatever the socket's mode.
        const ssize_t n = recv(fd_, data, size, MSG_DONTWAIT);
        if (n > 0) {
            got = static_cast<size_t>(n);
            return StepResult::kProgress;
        }
        // An empty socket or a signal means wait for readability; n == 0 (the peer's orderly end)
        // and any other error close the connection.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return StepResult::kWantRead;
        }
        return StepResult::kClosed;
    }
    bool encrypted() const override { return false; }
};

}  // namespace

std::unique_ptr<DataStream> MakePlainStream(int fd) { return std::make_unique<PlainStream>(fd); }

}  // namespace hoard
