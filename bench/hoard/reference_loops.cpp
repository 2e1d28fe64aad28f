/*
 * Measures two baselines in bytes per second: memcpy between large buffers, and a blocking
 * request/response loop over loopback TCP between two threads. Each function times only its
 * transfer loop with steady_clock and divides the bytes moved by the elapsed seconds. The socket
 * loop counts only messages that were fully received and acknowledged. SendAll and RecvAll repeat
 * partial send and recv calls until the whole buffer has moved.
 */
#include "reference_loops.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace hoard_bench {
namespace {

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a return of 0 or -1
// ends the loop with false.
bool SendAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// A return of 0 (the peer closed) fails just like an error; on failure the buffer may already be
// partly filled.
bool RecvAll(int fd, uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t got = recv(fd, data, size, 0);
        if (got <= 0) {
            return false;
        }
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

double MemcpyBytesPerSecond(uint64_t size, uint32_t count)
{
    // As many distinct chunks as the store moves, so caches help neither side more.
    const uint32_t chunks = count;
    std::vector<uint8_t> from(size * chunks, 1);
    std::vector<uint8_t> to(size * chunks, 0);
    // This copy touches every page of both buffers before timing starts, so page faults are not
    // timed.
    std::memcpy(to.data(), from.data(), to.size());  // warm both
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < count; ++i) {
        std::memcpy(to.data() + (i % chunks) * size, from.data() + (i % chunks) * size, size);
    }
    const double seconds = Seconds(start);
    // Reading one byte through a volatile after timing keeps the copies observable.
    volatile uint8_t sink = to[size / 2];
    (void)sink;
    // For example, 4096 bytes times 1000 copies in 1 ms gives about 4.1e9 bytes per second.
    return static_cast<double>(size) * count / seconds;
}

double SocketLoopBytesPerSecond(uint64_t size, uint32_t count, bool distinct)
{
    // The zeroed address has port 0, so bind picks a free loopback port and getsockname writes it
    // back into address for the sender; any failure returns 0.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len) != 0 || listen(listener, 1) != 0) {
        close(listener);
        return 0;
    }
    // With distinct, each message uses its own slice of out and in; otherwise every message reuses
    // one slice.
    const uint64_t chunks = distinct ? count : 1;
    std::vector<uint8_t> out(size * chunks, 7);
    // The sender waits for the 1-byte acknowledgement after each message, so only one message is
    // ever in flight; TCP_NODELAY keeps Nagle's algorithm from holding back small writes.
    std::thread sender([&] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            for (uint32_t i = 0; i < count; ++i) {
                uint8_t ack = 0;
                if (!SendAll(fd, out.data() + (i % chunks) * size, size) || !RecvAll(fd, &ack, 1)) {
                    break;
                }
            }
        }
        close(fd);
    });
    const int fd = accept(listener, nullptr, nullptr);
    std::vector<uint8_t> in(size * chunks, 0);  // written once: resident, like a segment
    const auto start = std::chrono::steady_clock::now();
    // Counts completed message and acknowledgement pairs; an early failure leaves only those in
    // the figure.
    uint32_t received = 0;
    for (; received < count; ++received) {
        // One acknowledgement per message: a request/response loop, like a store read.
        const uint8_t ack = 1;
        if (!RecvAll(fd, in.data() + (received % chunks) * size, size) || !SendAll(fd, &ack, 1)) {
            break;
        }
    }
    // Timing stops before the join, so thread teardown is not measured.
    const double seconds = Seconds(start);
    sender.join();
    close(fd);
    close(listener);
    return static_cast<double>(size) * received / seconds;
}

}  // namespace hoard_bench
