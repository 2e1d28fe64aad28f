// A segment's data server against outsiders who reach its port: silent connections (past twice
// the most served, and past the most pending) do not keep a peer with the token from reading; a
// connection that shows no frame is closed after the handshake time; malformed frames are refused
// without touching the segment.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dataplane/access_token.h"
#include "dataplane/pieces.h"
#include "dataplane/segment_access.h"
#include "dataplane/shm_segment.h"
#include "dataplane/socket_io.h"
#include "dataplane/tcp_peer_pool.h"
#include "dataplane/tcp_segment_server.h"
#include "dataplane/tcp_wire.h"
#include "hoard/hrd_records.h"
#include "hoard_log_capture.h"
#include "support/clock.h"

namespace {

constexpr uint64_t kSegmentBytes = 1 << 20;

uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>(i * 31 + (i >> 9)); }

// Waits (bounded) until the server's counts satisfy done.
template <typename Done>
bool WaitForCounts(const hoard::TcpSegmentServer& server, Done done)
{
    const uint64_t until = hoard::NowMs() + 5000;
    while (!done(server.counts())) {
        if (hoard::NowMs() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

struct ServedSegment {
    std::unique_ptr<hoard::SharedSegment> segment = hoard::SharedSegment::Create(kSegmentBytes);
    hoard::AccessToken token{};
    std::unique_ptr<hoard::TcpSegmentServer> server;

    explicit ServedSegment(const hoard::TcpServerLimits& limits)
    {
        EXPECT_TRUE(segment);
        EXPECT_TRUE(hoard::NewAccessToken(token));
        for (uint64_t i = 0; i < kSegmentBytes; ++i) {
            segment->data()[i] = PatternByte(i);
        }
        server = std::make_unique<hoard::TcpSegmentServer>(*segment, token, limits);
        EXPECT_EQ(server->Start("127.0.0.1"), HRD_OK);
    }
    std::shared_ptr<hoard::SegmentAccess> Access(std::shared_ptr<hoard::TcpPeerPool> pool) const
    {
        return hoard::MakeTcpAccess(std::move(pool), "127.0.0.1", server->port(), segment->uuid(),
                                    std::string(reinterpret_cast<const char*>(token.data()), token.size()),
                                    kSegmentBytes);
    }
    hoard::WireRequest Frame(hoard::WireOp op, uint64_t offset, uint64_t length) const
    {
        hoard::WireRequest request{hoard::kWireMagic, static_cast<uint16_t>(op), 0, segment->uuid(), offset, length, {}};
        std::memcpy(request.token, token.data(), sizeof request.token);
        return request;
    }
};

int Connect(uint16_t port)
{
    const int fd = hoard::ConnectTcp("127.0.0.1", port, 1000);
    if (fd >= 0) {
        hoard::TuneDataSocket(fd, 5000);
    }
    return fd;
}

// Whether the server ended the connection (end of stream or reset), as opposed to a time-out.
bool ClosedByServer(int fd)
{
    char byte = 0;
    const ssize_t got = recv(fd, &byte, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

TEST(DataServerFlood, SilentConnectionsDoNotKeepAReaderOut)
{
    struct Case {
        const char* name;
        uint32_t max_pending;
        bool oldest_closed;  // more silent connections than may wait
    };
    const Case cases[] = {{"silent connections within the pending bound", 64, false},
                          {"silent connections past the pending bound", 4, true}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        hoard::TcpServerLimits limits;
        limits.max_connections = 4;
        limits.max_pending = test.max_pending;
        limits.handshake_ms = 60000;  // the silent ones stay for the whole test unless pushed out
        ServedSegment served(limits);
        const uint32_t silent_count = 2 * limits.max_connections;
        std::vector<int> silent;
        for (uint32_t i = 0; i < silent_count; ++i) {
            silent.push_back(Connect(served.server->port()));
            ASSERT_GE(silent.back(), 0);
        }
        ASSERT_TRUE(WaitForCounts(*served.server, [&](const auto& c) { return c.accepted == silent_count; }));

        auto pool = std::make_shared<hoard::TcpPeerPool>(1000, 5000);
        auto access = served.Access(pool);
        constexpr uint64_t kOffset = 4096 + 17;
        constexpr uint64_t kLength = 256 << 10;
        std::vector<uint8_t> out(kLength, 0);
        hoard::MutPiece piece{out.data(), kLength};
        ASSERT_EQ(access->Read(kOffset, &piece, 1, kLength, nullptr, 0), HRD_OK);
        for (uint64_t i = 0; i < kLength; ++i) {
            ASSERT_EQ(out[i], PatternByte(kOffset + i)) << "byte " << i;
        }
        // And a write, read back through the segment.
        std::vector<uint8_t> in(kLength, 0x5a);
        hoard::ConstPiece from{in.data(), kLength};
        uint64_t page_sum = 0;
        ASSERT_EQ(access->Write(0, &from, 1, kLength, page_sum), HRD_OK);
        EXPECT_EQ(std::memcmp(served.segment->data(), in.data(), kLength), 0);

        const auto counts = served.server->counts();
        EXPECT_EQ(counts.served, 1u);
        if (test.oldest_closed) {
            EXPECT_LE(counts.pending, test.max_pending);
            EXPECT_TRUE(ClosedByServer(silent.front())) << "the oldest silent connection was kept";
        } else {
            EXPECT_EQ(counts.pending, silent_count) << "silent connections within the bound were closed";
        }
        for (int fd : silent) {
            close(fd);
        }
    }
}

TEST(DataServerFlood, ConnectionWithoutAFrameIsClosedAfterTheHandshakeTime)
{
    struct Case {
        const char* name;
        size_t bytes;  // of a valid frame, sent before going silent
    };
    const Case cases[] = {{"nothing sent", 0}, {"part of a frame", sizeof(hoard::WireRequest) - 1}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        hoard::TcpServerLimits limits;
        limits.handshake_ms = 300;
        ServedSegment served(limits);
        hoard_test::LogCapture log;
        const int fd = Connect(served.server->port());
        ASSERT_GE(fd, 0);
        const hoard::WireRequest frame = served.Frame(hoard::WireOp::kRead, 0, 16);
        ASSERT_TRUE(hoard::SendBytes(fd, &frame, test.bytes));
        const uint64_t started = hoard::NowMs();
        EXPECT_TRUE(ClosedByServer(fd)) << "still open after the 5 s receive time-out";
        const uint64_t waited = hoard::NowMs() - started;
        EXPECT_GE(waited + 50, limits.handshake_ms);
        EXPECT_LT(waited, 4000u);
        close(fd);
        EXPECT_EQ(served.server->counts().served, 0u);
        EXPECT_GE(log.Count(HRD_LOG_WARN, "no valid request within 300 ms"), 1u) << log.All();
    }
}

TEST(DataServerFlood, MalformedFramesAreRefused)
{
    enum class After { kClosed, kOpen };
    struct Case {
        const char* name;
        hoard::WireRequest frame;
        bool answered;  // with HRD_ERR_INVALID_ARGUMENT
        After after;
    };
    hoard::TcpServerLimits limits;
    ServedSegment served(limits);
    using hoard::WireOp;
    auto with = [&](hoard::WireRequest request, auto edit) {
        edit(request);
        return request;
    };
    const hoard::WireRequest read = served.Frame(WireOp::kRead, 0, 16);
    const hoard::WireRequest write = served.Frame(WireOp::kWrite, 0, 64);
    const Case cases[] = {
        {"wrong magic", with(read, [](auto& r) { r.magic = 0x48545450; }), false, After::kClosed},
        {"unknown operation", with(read, [](auto& r) { r.op = 7; }), true, After::kClosed},
        {"read past the end", served.Frame(WireOp::kRead, kSegmentBytes, 1), true, After::kOpen},
        {"read longer than the segment", served.Frame(WireOp::kRead, 0, kSegmentBytes + 1), true, After::kOpen},
        {"read whose end overflows", served.Frame(WireOp::kRead, UINT64_MAX - 7, 16), true, After::kOpen},
        {"read of the largest length", served.Frame(WireOp::kRead, 8, UINT64_MAX), true, After::kOpen},
        {"read of another segment", with(read, [](auto& r) { r.uuid ^= 1; }), true, After::kOpen},
        {"write past the end", served.Frame(WireOp::kWrite, kSegmentBytes - 8, 64), true, After::kClosed},
        {"write whose end overflows", served.Frame(WireOp::kWrite, UINT64_MAX - 7, 64), true, After::kClosed},
        {"write of another segment", with(write, [](auto& r) { r.uuid ^= 1; }), true, After::kClosed},
        {"write without the token", with(write, [](auto& r) { r.token[3] ^= 1; }), true, After::kClosed},
    };
    const std::vector<uint8_t> payload(64, 0xee);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const int fd = Connect(served.server->port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(hoard::SendBytes(fd, &test.frame, sizeof test.frame));
        if (test.frame.op == static_cast<uint16_t>(WireOp::kWrite)) {
            hoard::SendBytes(fd, payload.data(), payload.size());  // may meet a closed connection
        }
        if (test.answered) {
            hoard::WireReply reply{};
            ASSERT_TRUE(hoard::RecvBytes(fd, &reply, sizeof reply));
            EXPECT_EQ(reply.status, HRD_ERR_INVALID_ARGUMENT);
            EXPECT_EQ(reply.length, 0u);
        }
        if (test.after == After::kClosed) {
            EXPECT_TRUE(ClosedByServer(fd));
        } else {
            // Still in step: a good read on the same connection gets its bytes.
            const hoard::WireRequest good = served.Frame(WireOp::kRead, 100, 16);
            hoard::WireReply reply{};
            uint8_t bytes[16] = {};
            hoard::WireReply trailer{};
            ASSERT_TRUE(hoard::SendBytes(fd, &good, sizeof good));
            ASSERT_TRUE(hoard::RecvBytes(fd, &reply, sizeof reply) && hoard::RecvBytes(fd, bytes, sizeof bytes) &&
                        hoard::RecvBytes(fd, &trailer, sizeof trailer));
            EXPECT_EQ(reply.status, HRD_OK);
            EXPECT_EQ(trailer.status, HRD_OK);
            for (uint64_t i = 0; i < sizeof bytes; ++i) {
                EXPECT_EQ(bytes[i], PatternByte(100 + i));
            }
        }
        close(fd);
    }
    for (uint64_t i = 0; i < kSegmentBytes; ++i) {
        ASSERT_EQ(served.segment->data()[i], PatternByte(i)) << "byte " << i << " changed";
    }
}

// Connections that pile up in the listen backlog while the server is held up (here: stopped) are
// accepted in one burst: the oldest waiting ones make room for the newer ones. A reader whose frame
// was already on the socket when it came to be pushed out must be served, not hung up on.
TEST(DataServerFlood, ReaderQueuedBeforeAFloodIsServed)
{
    int port_pipe[2];
    int quit_pipe[2];
    ASSERT_EQ(pipe(port_pipe), 0);
    ASSERT_EQ(pipe(quit_pipe), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The server lives in a process of its own, which the test can hold still.
        close(port_pipe[0]);
        close(quit_pipe[1]);
        hoard::TcpServerLimits limits;
        limits.max_pending = 4;
        limits.handshake_ms = 60000;
        ServedSegment served(limits);
        const uint16_t port = served.server->port();
        if (write(port_pipe[1], &port, sizeof port) != sizeof port) {
            _exit(1);
        }
        char byte = 0;
        [[maybe_unused]] const ssize_t ignored = read(quit_pipe[0], &byte, 1);  // until the test ends
        served.server->Stop();
        _exit(0);
    }
    close(port_pipe[1]);
    close(quit_pipe[0]);
    uint16_t port = 0;
    ASSERT_EQ(read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    close(port_pipe[0]);
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));

    // The kernel completes the connections while the server cannot accept them.
    const int reader = Connect(port);
    ASSERT_GE(reader, 0);
    // The child's token is unknown here: a frame without it is answered with a refusal, and that
    // answer shows the frame was read.
    hoard::WireRequest frame{hoard::kWireMagic, static_cast<uint16_t>(hoard::WireOp::kRead), 0, 0, 0, 16, {}};
    ASSERT_TRUE(hoard::SendBytes(reader, &frame, sizeof frame));
    std::vector<int> silent;
    for (int i = 0; i < 64; ++i) {
        silent.push_back(Connect(port));
        ASSERT_GE(silent.back(), 0);
    }
    ASSERT_EQ(kill(child, SIGCONT), 0);

    hoard::WireReply reply{};
    const bool answered = hoard::RecvBytes(reader, &reply, sizeof reply);
    for (int fd : silent) {
        close(fd);
    }
    close(reader);
    close(quit_pipe[1]);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(answered) << "the reader's connection was closed with its frame unread";
    EXPECT_EQ(reply.status, HRD_ERR_INVALID_ARGUMENT);
}

}  // namespace

namespace {

size_t OpenDescriptors()
{
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Stop while connections wait for their first frame, half frames sit in the server, and readers
// are in the middle of their transfers: Stop returns, every reader either got the exact bytes or
// a failure, and the server leaves no descriptor behind.
TEST(DataServerFlood, StopDuringTransfersEndsEverythingAndLeaksNothing)
{
    const size_t before = OpenDescriptors();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        hoard::TcpServerLimits limits;
        limits.handshake_ms = 60000;
        limits.io_timeout_ms = 2000;
        auto served = std::make_unique<ServedSegment>(limits);
        std::vector<int> outsiders;
        const hoard::WireRequest frame = served->Frame(hoard::WireOp::kRead, 0, 16);
        for (int i = 0; i < 16; ++i) {
            const int fd = Connect(served->server->port());
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(hoard::SendBytes(fd, &frame, static_cast<size_t>(i % 3) * 16));  // none, a third, two
            outsiders.push_back(fd);
        }
        std::atomic<int> wrong{0};
        std::atomic<int> reads{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; ++r) {
            readers.emplace_back([&, r] {
                auto pool = std::make_shared<hoard::TcpPeerPool>(1000, 2000);
                auto access = served->Access(pool);
                std::vector<uint8_t> out(kSegmentBytes / 2);
                const uint64_t offset = static_cast<uint64_t>(r) * 4099;
                for (int i = 0; i < 200; ++i) {
                    std::fill(out.begin(), out.end(), 0);
                    hoard::MutPiece piece{out.data(), out.size()};
                    if (access->Read(offset, &piece, 1, out.size(), nullptr, 0) != HRD_OK) {
                        return;  // the server went away
                    }
                    ++reads;
                    for (uint64_t b = 0; b < out.size(); ++b) {
                        if (out[b] != PatternByte(offset + b)) {
                            ++wrong;
                            return;
                        }
                    }
                }
            });
        }
        ASSERT_TRUE(WaitForCounts(*served->server, [](const auto& c) { return c.served >= 1; }));
        const uint64_t stop_started = hoard::NowMs();
        served->server->Stop();
        EXPECT_LT(hoard::NowMs() - stop_started, 3000u) << "Stop waited on a connection";
        EXPECT_EQ(served->server->counts().served, 0u);
        for (auto& reader : readers) {
            reader.join();
        }
        EXPECT_EQ(wrong.load(), 0) << "a read returned wrong bytes as success";
        for (int fd : outsiders) {
            EXPECT_TRUE(ClosedByServer(fd)) << "a pending connection outlived Stop";
            close(fd);
        }
        served.reset();
    }
    EXPECT_EQ(OpenDescriptors(), before) << "descriptors leaked";
}

}  // namespace

namespace {

// A write and a read of the same bytes over the data plane at once: every read that reports
// success holds one write's bytes whole, never a mix (a torn copy is reported, not returned).
TEST(DataServerFlood, ReadRacingAWriteNeverSucceedsWithMixedBytes)
{
#if defined(__SANITIZE_THREAD__)
    // The race is the point: the server copies bytes a writer may be on and vouches for them only
    // after (the page guards), which the thread sanitizer rightly reports as a data race.
    GTEST_SKIP() << "races on purpose";
#endif
    struct Case {
        const char* name;
        uint64_t offset;
        uint64_t length;
    };
    const Case cases[] = {{"within one page", 100, 3000}, {"across pages", 4096 - 7, 64 << 10}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        hoard::TcpServerLimits limits;
        ServedSegment served(limits);
        auto pool = std::make_shared<hoard::TcpPeerPool>(1000, 5000);
        auto access = served.Access(pool);
        // One write's bytes before the race: the segment's own pattern is no write's.
        std::memset(served.segment->data() + test.offset, 0, test.length);
        std::atomic<bool> done{false};
        std::thread writer([&] {
            std::vector<uint8_t> in(test.length);
            for (int k = 1; k <= 2000 && !done.load(); ++k) {
                std::fill(in.begin(), in.end(), static_cast<uint8_t>(k));
                hoard::ConstPiece from{in.data(), in.size()};
                uint64_t page_sum = 0;
                access->Write(test.offset, &from, 1, in.size(), page_sum);
            }
            done.store(true);
        });
        std::vector<uint8_t> out(test.length);
        int whole = 0;
        int torn = 0;
        const uint64_t until = hoard::NowMs() + 10000;
        while (!done.load() && hoard::NowMs() < until) {
            hoard::MutPiece piece{out.data(), out.size()};
            if (access->Read(test.offset, &piece, 1, out.size(), nullptr, 0) != HRD_OK) {
                continue;
            }
            ++whole;
            if (std::count(out.begin(), out.end(), out.front()) != static_cast<long>(out.size())) {
                ++torn;
            }
        }
        done.store(true);
        writer.join();
        EXPECT_EQ(torn, 0) << "of " << whole << " successful reads";
    }
}

}  // namespace
