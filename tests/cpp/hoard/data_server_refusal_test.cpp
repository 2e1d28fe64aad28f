// A segment's data server against peers that lack its access token: each request is refused and
// nothing reaches the segment, and however many come, the log gets about a line a second.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <memory>
#include <string>
#include <vector>

#include "dataplane/access_token.h"
#include "dataplane/shm_segment.h"
#include "dataplane/socket_io.h"
#include "dataplane/tcp_segment_server.h"
#include "dataplane/tcp_wire.h"
#include "hoard/hrd_records.h"
#include "hoard_log_capture.h"
#include "support/clock.h"

namespace {

TEST(DataServerRefusals, RequestsWithoutTheTokenAreRefusedWithoutFloodingTheLog)
{
    constexpr int kRequests = 100;
    constexpr uint64_t kBytes = 64;
    auto segment = hoard::SharedSegment::Create(1 << 20);
    ASSERT_TRUE(segment);
    hoard::AccessToken token{};
    ASSERT_TRUE(hoard::NewAccessToken(token));
    hoard::TcpSegmentServer server(*segment, token, hoard::TcpServerLimits{});
    ASSERT_EQ(server.Start("127.0.0.1"), HRD_OK);

    hoard_test::LogCapture log;
    const uint64_t started = hoard::NowMs();
    const std::vector<uint8_t> payload(kBytes, 0xab);
    int refused = 0;
    for (int i = 0; i < kRequests; ++i) {
        // The server hangs up after a refusal: one connection a request.
        const int fd = hoard::ConnectTcp("127.0.0.1", server.port(), 1000);
        ASSERT_GE(fd, 0);
        hoard::TuneDataSocket(fd, 5000);
        hoard::WireRequest request{hoard::kWireMagic, static_cast<uint16_t>(hoard::WireOp::kWrite), 0,
                                   segment->uuid(), 0, kBytes, {}};  // an all-zero token
        hoard::WireReply reply{};
        if (hoard::SendBytes(fd, &request, sizeof request) && hoard::RecvBytes(fd, &reply, sizeof reply)) {
            refused += reply.status == HRD_ERR_INVALID_ARGUMENT ? 1 : 0;
        }
        hoard::SendBytes(fd, payload.data(), payload.size());  // a payload, in case it were read
        close(fd);
    }
    const uint64_t elapsed_s = (hoard::NowMs() - started) / 1000;
    server.Stop();

    EXPECT_EQ(refused, kRequests);
    for (uint64_t i = 0; i < kBytes; ++i) {
        ASSERT_EQ(segment->data()[i], 0) << "byte " << i << " reached the segment";
    }
    const size_t lines = log.Count(HRD_LOG_ERROR, "lacks the segment's access token");
    EXPECT_GE(lines, 1u) << log.All();
    EXPECT_LE(lines, elapsed_s + 2) << log.All();
}

}  // namespace

namespace {

TEST(DataServerRefusals, ConnectionsPastTheMostAllowedAreRefusedWithoutFloodingTheLog)
{
    constexpr int kConnections = 100;
    auto segment = hoard::SharedSegment::Create(1 << 20);
    ASSERT_TRUE(segment);
    hoard::AccessToken token{};
    ASSERT_TRUE(hoard::NewAccessToken(token));
    hoard::TcpServerLimits limits;
    limits.max_connections = 1;
    hoard::TcpSegmentServer server(*segment, token, limits);
    ASSERT_EQ(server.Start("127.0.0.1"), HRD_OK);

    // The one connection allowed, proven served by an answer (an out-of-range read).
    const int held = hoard::ConnectTcp("127.0.0.1", server.port(), 1000);
    ASSERT_GE(held, 0);
    hoard::TuneDataSocket(held, 5000);
    hoard::WireRequest request{hoard::kWireMagic, static_cast<uint16_t>(hoard::WireOp::kRead), 0,
                               segment->uuid(), uint64_t{1} << 40, 1, {}};
    std::memcpy(request.token, token.data(), sizeof request.token);
    hoard::WireReply reply{};
    ASSERT_TRUE(hoard::SendBytes(held, &request, sizeof request) && hoard::RecvBytes(held, &reply, sizeof reply));
    EXPECT_EQ(reply.status, HRD_ERR_INVALID_ARGUMENT);

    hoard_test::LogCapture log;
    const uint64_t started = hoard::NowMs();
    int closed = 0;
    for (int i = 0; i < kConnections; ++i) {
        const int fd = hoard::ConnectTcp("127.0.0.1", server.port(), 1000);
        ASSERT_GE(fd, 0);
        hoard::TuneDataSocket(fd, 5000);
        // Refused once it shows the token (a silent connection does not count against the most
        // allowed): the server closes it without a word.
        ASSERT_TRUE(hoard::SendBytes(fd, &request, sizeof request));
        char byte = 0;
        closed += recv(fd, &byte, 1, 0) == 0 ? 1 : 0;
        close(fd);
    }
    const uint64_t elapsed_s = (hoard::NowMs() - started) / 1000;
    close(held);
    server.Stop();

    EXPECT_EQ(closed, kConnections);
    const size_t lines = log.Count(HRD_LOG_ERROR, "data connection refused");
    EXPECT_GE(lines, 1u) << log.All();
    EXPECT_LE(lines, elapsed_s + 2) << log.All();
}

}  // namespace
