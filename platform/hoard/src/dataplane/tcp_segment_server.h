// TcpSegmentServer: serves reads and writes of this client's segment to peers on other hosts.
//
// One event thread (epoll) accepts connections and holds every new one until its first request
// frame has come: a connection costs no thread until it has shown the segment's access token (see
// access_token.h). One that shows no valid frame within the handshake time is closed; so are the
// oldest of them once more than the most allowed are waiting, so that a flood of silent
// connections can delay a peer by at most one reconnect. With TLS (data_tls.h) the handshake runs
// in the same loop, within the same time.
//
// A connection with the token gets a thread that serves its requests (segment_request_handler.h)
// until it idles past the idle time; past the most allowed served connections a new one is
// refused with an ERROR line. Stop() closes the listener and every connection and joins the
// threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dataplane/access_token.h"
#include "dataplane/data_stream.h"
#include "dataplane/data_tls.h"
#include "dataplane/segment_request_handler.h"
#include "dataplane/shm_segment.h"
#include "dataplane/tcp_wire.h"
#include "support/log_throttle.h"

namespace hoard {

struct TcpServerLimits {
    uint32_t io_timeout_ms = 5000;     // a transfer that stalls this long is dropped
    uint32_t max_connections = 512;    // served connections (with the token)
    uint32_t idle_timeout_ms = 120000; // between requests
    uint32_t handshake_ms = 1000;      // from connect to a first valid frame (TLS handshake included)
    uint32_t max_pending = 256;        // connections within their handshake time
};

// The limits with HOARD_DATA_MAX_CONNECTIONS, HOARD_DATA_IDLE_MS, HOARD_DATA_HANDSHAKE_MS and
// HOARD_DATA_MAX_PENDING from the environment applied.
TcpServerLimits DataServerLimits(uint32_t io_timeout_ms);

class TcpSegmentServer {
public:
    // tls: null for clear text.
    TcpSegmentServer(SharedSegment& segment, const AccessToken& token, const TcpServerLimits& limits,
                     std::shared_ptr<const DataTls> tls = nullptr);
    ~TcpSegmentServer();
    TcpSegmentServer(const TcpSegmentServer&) = delete;
    TcpSegmentServer& operator=(const TcpSegmentServer&) = delete;

    // Listens on host (port chosen by the system). HRD_* status.
    int32_t Start(const std::string& host);
    void Stop();
    uint16_t port() const { return port_; }

    struct Counts {
        uint64_t pending = 0;    // connections waiting for their first frame
        uint64_t served = 0;     // connections with a thread
        uint64_t accepted = 0;   // connections accepted since Start
    };
    Counts counts() const;

private:
    struct Pending {
        std::unique_ptr<DataStream> stream;
        uint64_t deadline_ms = 0;
        uint64_t order = 0;  // acceptance order: the oldest goes first under a flood
        uint8_t frame[sizeof(WireRequest)] = {};
        size_t got = 0;
        bool wants_write = false;
    };
    struct Served {
        std::unique_ptr<DataStream> stream;
        std::thread thread;
    };

    void EventLoop();
    void AcceptAll(uint64_t now);
    void Progress(int fd);
    void Admit(int fd, Pending& pending);
    void ClosePending(int fd);
    // Makes room among the pending connections: the oldest, unless its first frame has come
    // (then it goes to a thread or is refused). Whether a silent one was closed.
    bool PushOutOldest();
    void Expire(uint64_t now);
    void JoinEnded();
    void Serve(DataStream* stream, WireRequest first);
    void Wake();

    const TcpServerLimits limits_;
    const std::shared_ptr<const DataTls> tls_;
    SegmentRequestHandler handler_;
    int listenFd_ = -1;
    int epollFd_ = -1;
    int wakeFd_ = -1;  // eventfd: Stop() and ended connections wake the event loop
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread loop_;

    // The event thread's own.
    std::unordered_map<int, Pending> pending_;
    std::map<uint64_t, int> pendingOrder_;  // order -> fd
    uint64_t nextOrder_ = 0;
    uint64_t acceptPausedUntil_ = 0;  // out of descriptors: accepting resumes then

    mutable std::mutex mutex_;  // guards served_, ended_ and the counts
    std::map<int, Served> served_;  // by connection
    std::vector<int> ended_;        // connections whose thread has finished
    Counts counts_;

    // Anyone who reaches the port can open connections: a line a second at most for each kind.
    LogThrottle connectionRefusalLog_{1000};
    LogThrottle handshakeLog_{1000};
    LogThrottle floodLog_{1000};
};

}  // namespace hoard
