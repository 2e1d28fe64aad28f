// TcpPeerPool: idle data connections per peer, so that each transfer reuses a connected socket.
// A connection is owned by one transfer at a time; one that failed is closed, never returned.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace hoard {

class TcpPeerPool {
public:
    TcpPeerPool(uint32_t connect_timeout_ms, uint32_t io_timeout_ms)
        : connectTimeoutMs_(connect_timeout_ms), ioTimeoutMs_(io_timeout_ms)
    {
    }
    ~TcpPeerPool();
    TcpPeerPool(const TcpPeerPool&) = delete;
    TcpPeerPool& operator=(const TcpPeerPool&) = delete;

    // A connected socket to host:port, or -1. reused tells whether it had been idle in the pool:
    // the server may have closed such a one meanwhile (its idle time-out). within_ms (0: none)
    // caps the wait for a new connection below the pool's connect time-out.
    int Acquire(const std::string& host, uint16_t port, bool* reused = nullptr, bool fresh = false,
                uint32_t within_ms = 0);
    // Gives a healthy socket back for reuse.
    void Release(const std::string& host, uint16_t port, int fd);
    // Closes a socket that failed mid-transfer.
    static void Discard(int fd);
    uint32_t io_timeout_ms() const { return ioTimeoutMs_; }

private:
    static constexpr size_t kMaxIdlePerPeer = 8;
    const uint32_t connectTimeoutMs_;
    const uint32_t ioTimeoutMs_;
    std::mutex mutex_;
    std::map<std::string, std::vector<int>> idle_;
};

}  // namespace hoard
