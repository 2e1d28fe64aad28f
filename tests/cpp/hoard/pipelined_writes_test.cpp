// A batch of writes over one data connection: the writer sends requests ahead of their answers,
// but not without bound. Answers it has not read wait in socket buffers; once those are full, the
// server blocks on its next answer and reads no further request, and a writer still sending
// would wait for it until its time-out: the batch would fail however healthy the owner.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dataplane/segment_access.h"
#include "dataplane/socket_io.h"
#include "dataplane/tcp_peer_pool.h"
#include "dataplane/tcp_wire.h"
#include "hoard/hrd_records.h"

namespace {

// Answers every write on one connection at once, with a small send buffer so that unread answers
// back up early; ends when the writer hangs up or after max_requests.
class AnsweringServer {
public:
    explicit AnsweringServer(size_t max_requests)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, max_requests] { Serve(max_requests); });
    }
    ~AnsweringServer()
    {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    void Serve(size_t max_requests)
    {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        hoard::TuneDataSocket(fd, 5000);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        std::vector<uint8_t> payload;
        for (size_t i = 0; i < max_requests; ++i) {
            hoard::WireRequest request{};
            if (!hoard::RecvBytes(fd, &request, sizeof request)) {
                break;
            }
            payload.resize(request.length);
            if (!hoard::RecvBytes(fd, payload.data(), payload.size())) {
                break;
            }
            hoard::WireReply reply{HRD_OK, 0, request.length, i};
            if (!hoard::SendBytes(fd, &reply, sizeof reply)) {
                break;
            }
        }
        close(fd);
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

TEST(PipelinedWrites, LongBatchIsNotStalledByItsOwnUnreadAnswers)
{
    // More answers (24 bytes each) than the buffers of both ends hold: the writer's socket asks
    // for 4 MiB, which the kernel may double (kernels that cap it lower fail far earlier).
    constexpr size_t kJobs = 500000;
    AnsweringServer server(kJobs);
    auto pool = std::make_shared<hoard::TcpPeerPool>(1000, 1000);
    auto access = hoard::MakeTcpAccess(pool, "127.0.0.1", server.port(), 1, std::string(16, 'x'), 1 << 20);
    const uint8_t byte = 7;
    std::vector<hoard::WriteJob> jobs(kJobs);
    for (size_t i = 0; i < kJobs; ++i) {
        jobs[i].offset = i % 1000;
        jobs[i].pieces = {{&byte, i % 2}};  // empty and one-byte writes
        jobs[i].total = i % 2;
        jobs[i].status = HRD_ERR_INTERNAL;
    }
    access->WriteMany(jobs.data(), jobs.size());
    size_t answered = 0;
    bool in_order = true;
    for (size_t i = 0; i < kJobs; ++i) {
        answered += jobs[i].status == HRD_OK ? 1 : 0;
        in_order = in_order && jobs[i].page_sum == i;
    }
    EXPECT_EQ(answered, kJobs);
    EXPECT_TRUE(in_order) << "each job gets the answer to its own request";
}

}  // namespace
