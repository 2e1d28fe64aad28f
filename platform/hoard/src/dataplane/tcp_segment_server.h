// TcpSegmentServer: serves reads and writes of this client's segment to peers on other hosts.
//
// One thread accepts; each connection gets a thread that copies straight between the socket and
// the segment (no staging buffer), under the segment's page guards. Connections are bounded: past
// the most allowed a new one is refused with an ERROR line, one idle past the idle time is
// closed, and the threads of ended connections are joined as they end. Every request must carry
// the segment's access token (see access_token.h); one without it is refused and nothing of its
// payload reaches the segment. Stop() closes the listener and every connection and joins the
// threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dataplane/access_token.h"
#include "dataplane/shm_segment.h"
#include "support/log_throttle.h"

namespace hoard {

struct TcpServerLimits {
    uint32_t io_timeout_ms = 5000;          // a transfer that stalls this long is dropped
    uint32_t max_connections = 512;
    uint32_t idle_timeout_ms = 120000;      // between requests
};

// The limits with HOARD_DATA_MAX_CONNECTIONS and HOARD_DATA_IDLE_MS from the environment applied.
TcpServerLimits DataServerLimits(uint32_t io_timeout_ms);

class TcpSegmentServer {
public:
    TcpSegmentServer(SharedSegment& segment, const AccessToken& token, const TcpServerLimits& limits);
    ~TcpSegmentServer();
    TcpSegmentServer(const TcpSegmentServer&) = delete;
    TcpSegmentServer& operator=(const TcpSegmentServer&) = delete;

    // Listens on host (port chosen by the system). HRD_* status.
    int32_t Start(const std::string& host);
    void Stop();
    uint16_t port() const { return port_; }

private:
    void AcceptLoop();
    void JoinEnded();
    void Serve(int fd);
    bool HandleWrite(int fd, uint64_t offset, uint64_t length, bool valid);
    bool HandleRead(int fd, uint64_t offset, uint64_t length, bool valid);

    SharedSegment& segment_;
    const AccessToken token_;
    const TcpServerLimits limits_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;  // guards workers_ and ended_
    std::map<int, std::thread> workers_;  // by connection
    std::vector<int> ended_;              // connections whose thread has finished
    // Anyone who reaches the port can send requests without the token, or open connections past
    // the most allowed: a line a second at most for each.
    LogThrottle tokenRefusalLog_{1000};
    LogThrottle connectionRefusalLog_{1000};
};

}  // namespace hoard
