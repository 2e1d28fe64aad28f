// TcpPeerPool: idle data connections per peer, so that each transfer reuses a connected stream.
// A connection is owned by one transfer at a time; one that failed is closed, never returned.
// With TLS (data_tls.h) every new connection makes its handshake before it is handed out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dataplane/data_stream.h"
#include "dataplane/data_tls.h"

namespace hoard {

class TcpPeerPool {
public:
    // tls: null for clear text.
    TcpPeerPool(uint32_t connect_timeout_ms, uint32_t io_timeout_ms, std::shared_ptr<const DataTls> tls = nullptr)
        : connectTimeoutMs_(connect_timeout_ms), ioTimeoutMs_(io_timeout_ms), tls_(std::move(tls))
    {
    }
    TcpPeerPool(const TcpPeerPool&) = delete;
    TcpPeerPool& operator=(const TcpPeerPool&) = delete;

    // A connected stream to host:port, or null. reused tells whether it had been idle in the
    // pool: the server may have closed such a one meanwhile (its idle time-out). within_ms (0:
    // none) caps the wait for a new connection (connect and TLS handshake) below the pool's
    // connect time-out.
    std::unique_ptr<DataStream> Acquire(const std::string& host, uint16_t port, bool* reused = nullptr,
                                        bool fresh = false, uint32_t within_ms = 0);
    // Gives a healthy stream back for reuse.
    void Release(const std::string& host, uint16_t port, std::unique_ptr<DataStream> stream);
    uint32_t io_timeout_ms() const { return ioTimeoutMs_; }

private:
    static constexpr size_t kMaxIdlePerPeer = 8;
    const uint32_t connectTimeoutMs_;
    const uint32_t ioTimeoutMs_;
    const std::shared_ptr<const DataTls> tls_;
    std::mutex mutex_;
    std::map<std::string, std::vector<std::unique_ptr<DataStream>>> idle_;
};

}  // namespace hoard
