// TcpSegmentServer: serves reads and writes of this client's segment to peers on other hosts.
//
// One thread accepts; each connection gets a thread that copies straight between the socket and
// the segment (no staging buffer), under the segment's page guards. Stop() closes the listener and
// every connection and joins the threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dataplane/shm_segment.h"

namespace hoard {

class TcpSegmentServer {
public:
    TcpSegmentServer(SharedSegment& segment, uint32_t io_timeout_ms);
    ~TcpSegmentServer();
    TcpSegmentServer(const TcpSegmentServer&) = delete;
    TcpSegmentServer& operator=(const TcpSegmentServer&) = delete;

    // Listens on host (port chosen by the system). HRD_* status.
    int32_t Start(const std::string& host);
    void Stop();
    uint16_t port() const { return port_; }

private:
    void AcceptLoop();
    void Serve(int fd);
    bool HandleWrite(int fd, uint64_t offset, uint64_t length, bool valid);
    bool HandleRead(int fd, uint64_t offset, uint64_t length, bool valid);

    SharedSegment& segment_;
    const uint32_t ioTimeoutMs_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;  // guards connections_ and workers_
    std::set<int> connections_;
    std::vector<std::thread> workers_;
};

}  // namespace hoard
