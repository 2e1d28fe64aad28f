// A read with a time limit (its share of the read lease) against an owner host that answers no
// connection: the wait for a new connection counts against that limit, or a dead host would use
// up the lease the next replica is read under.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "dataplane/segment_access.h"
#include "dataplane/tcp_peer_pool.h"
#include "hoard/hrd_records.h"
#include "support/clock.h"

namespace {

// A loopback listener with a backlog of one connection that never accepts: once that one waits
// in its queue, the kernel drops further connection requests, as a host that hangs would.
class FullListener {
public:
    FullListener()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 0), 0);
        EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
        filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Readable once the filler waits in the accept queue: from then on the queue is full.
        pollfd waiter{listener_, POLLIN, 0};
        full_ = poll(&waiter, 1, 5000) == 1;
    }
    ~FullListener()
    {
        close(filler_);
        close(listener_);
    }
    uint16_t port() const { return port_; }
    bool full() const { return full_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    uint16_t port_ = 0;
    bool full_ = false;
};

TEST(ReadConnectWait, NewConnectionWaitsNoLongerThanTheReadsTimeLimit)
{
    FullListener owner;
    ASSERT_TRUE(owner.full());
    constexpr uint32_t kPoolTimeoutMs = 5000;
    auto pool = std::make_shared<hoard::TcpPeerPool>(kPoolTimeoutMs, kPoolTimeoutMs);
    auto access = hoard::MakeTcpAccess(pool, "127.0.0.1", owner.port(), 1, std::string(16, 'x'), 1 << 20);
    uint8_t buffer[64];
    const hoard::MutPiece piece{buffer, sizeof buffer};
    const uint64_t started = hoard::NowMs();
    const int32_t status = access->Read(0, &piece, 1, sizeof buffer, nullptr, started + 200);
    const uint64_t waited = hoard::NowMs() - started;
    EXPECT_NE(status, HRD_OK);
    EXPECT_LT(waited, kPoolTimeoutMs / 2) << "the connect waited out the pool's time-out, not the read's limit";
}

}  // namespace
