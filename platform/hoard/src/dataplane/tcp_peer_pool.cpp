/*
 * Hands out connected data streams per peer, reusing idle ones that Release kept under the mutex,
 * or else connecting anew, with a TLS handshake when configured.
 */
#include "dataplane/tcp_peer_pool.h"

#include "dataplane/socket_io.h"

namespace hoard {
namespace {
std::string PeerKey(const std::string& host, uint16_t port) { return host + "|" + std::to_string(port); }
}  // namespace

std::unique_ptr<DataStream> TcpPeerPool::Acquire(const std::string& host, uint16_t port, bool* reused, bool fresh,
                                                 uint32_t within_ms)
{
    if (reused != nullptr) {
        *reused = false;
    }
    if (!fresh) {
        std::lock_guard lock(mutex_);
        auto it = idle_.find(PeerKey(host, port));
        if (it != idle_.end() && !it->second.empty()) {
            // Takes the most recently released stream; fresh skips the idle list altogether.
            std::unique_ptr<DataStream> stream = std::move(it->second.back());
            it->second.pop_back();
            if (reused != nullptr) {
                *reused = true;
            }
            return stream;
        }
    }
    // within_ms can only shorten the wait: with a 3000 ms connect time-out, 500 gives 500, while 0
    // or 5000 give 3000.
    const uint32_t wait_ms = within_ms != 0 && within_ms < connectTimeoutMs_ ? within_ms : connectTimeoutMs_;
    const int fd = ConnectTcp(host, port, wait_ms);
    if (fd < 0) {
        return nullptr;
    }
    if (!tls_) {
        // No socket time-outs on a plain socket; the stream's own I/O time-out is applied next.
        TuneDataSocket(fd, 0);
        std::unique_ptr<DataStream> stream = MakePlainStream(fd);
        stream->SetIoTimeout(ioTimeoutMs_);
        return stream;
    }
    // The handshake waits no longer than the connect might have.
    TuneDataSocket(fd, wait_ms);
    std::unique_ptr<DataStream> stream = tls_->Connect(fd, host + ":" + std::to_string(port));
    if (stream) {
        stream->SetIoTimeout(ioTimeoutMs_);
    }
    return stream;
}

void TcpPeerPool::Release(const std::string& host, uint16_t port, std::unique_ptr<DataStream> stream)
{
    std::lock_guard lock(mutex_);
    auto& streams = idle_[PeerKey(host, port)];
    // With eight streams already idle for this peer, the given one is not kept and is destroyed
    // when the function returns.
    if (streams.size() < kMaxIdlePerPeer) {
        streams.push_back(std::move(stream));
    }
}

}  // namespace hoard
