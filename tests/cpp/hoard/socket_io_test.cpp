// RecvBytesPolling: an answer that comes in pieces, during or after the polling time, arrives
// whole and in order; an ended or failed stream is a failure, never a short answer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "dataplane/socket_io.h"

namespace {

struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~SocketPair()
    {
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

std::vector<uint8_t> Pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return bytes;
}

TEST(RecvBytesPolling, PiecesArriveWholeAndInOrder)
{
    using std::chrono::microseconds;
    // Poll budgets: none (blocks at once), shorter than the sender's pause, longer than it.
    for (const microseconds poll : {microseconds(0), microseconds(50), microseconds(200000)}) {
        SCOPED_TRACE(poll.count());
        SocketPair pair;
        const std::vector<uint8_t> sent = Pattern(24);
        auto sender = std::async(std::launch::async, [&] {
            EXPECT_TRUE(hoard::SendBytes(pair.fds[0], sent.data(), 10));
            // A pause between the pieces, so that the answer comes in two (correctness does not
            // depend on its length).
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_TRUE(hoard::SendBytes(pair.fds[0], sent.data() + 10, sent.size() - 10));
        });
        std::vector<uint8_t> got(sent.size());
        const bool ok = hoard::RecvBytesPolling(pair.fds[1], got.data(), got.size(), poll);
        sender.get();
        EXPECT_TRUE(ok);
        EXPECT_EQ(got, sent);
    }
}

TEST(RecvBytesPolling, EndedStreamFailsInsteadOfAShortAnswer)
{
    using std::chrono::microseconds;
    for (const microseconds poll : {microseconds(0), microseconds(200000)}) {
        SCOPED_TRACE(poll.count());
        SocketPair pair;
        const std::vector<uint8_t> sent = Pattern(5);
        ASSERT_TRUE(hoard::SendBytes(pair.fds[0], sent.data(), sent.size()));
        close(pair.fds[0]);
        pair.fds[0] = -1;
        std::vector<uint8_t> got(24);
        EXPECT_FALSE(hoard::RecvBytesPolling(pair.fds[1], got.data(), got.size(), poll));
    }
    // A socket that cannot be read at all.
    std::vector<uint8_t> got(8);
    EXPECT_FALSE(hoard::RecvBytesPolling(-1, got.data(), got.size(), microseconds(1000)));
}

}  // namespace
