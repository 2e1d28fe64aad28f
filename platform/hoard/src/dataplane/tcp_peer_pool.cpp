#include "dataplane/tcp_peer_pool.h"

#include <unistd.h>

#include "dataplane/socket_io.h"

namespace hoard {
namespace {
std::string PeerKey(const std::string& host, uint16_t port) { return host + "|" + std::to_string(port); }
}  // namespace

TcpPeerPool::~TcpPeerPool()
{
    for (auto& [peer, fds] : idle_) {
        for (int fd : fds) {
            close(fd);
        }
    }
}

int TcpPeerPool::Acquire(const std::string& host, uint16_t port, bool* reused, bool fresh, uint32_t within_ms)
{
    if (reused != nullptr) {
        *reused = false;
    }
    if (!fresh) {
        std::lock_guard lock(mutex_);
        auto it = idle_.find(PeerKey(host, port));
        if (it != idle_.end() && !it->second.empty()) {
            const int fd = it->second.back();
            it->second.pop_back();
            if (reused != nullptr) {
                *reused = true;
            }
            return fd;
        }
    }
    const uint32_t wait_ms = within_ms != 0 && within_ms < connectTimeoutMs_ ? within_ms : connectTimeoutMs_;
    const int fd = ConnectTcp(host, port, wait_ms);
    if (fd >= 0) {
        TuneDataSocket(fd, ioTimeoutMs_);
    }
    return fd;
}

void TcpPeerPool::Release(const std::string& host, uint16_t port, int fd)
{
    {
        std::lock_guard lock(mutex_);
        auto& fds = idle_[PeerKey(host, port)];
        if (fds.size() < kMaxIdlePerPeer) {
            fds.push_back(fd);
            return;
        }
    }
    close(fd);
}

void TcpPeerPool::Discard(int fd) { close(fd); }

}  // namespace hoard
