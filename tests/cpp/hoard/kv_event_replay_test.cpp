// The KV event replay endpoint against requesters that do not behave: requests of the wrong shape,
// several requests queued by one requester before it reads, a requester that never reads. The
// endpoint runs in this process on loopback; the requesters are plain ZeroMQ sockets.
#include <gtest/gtest.h>

#include <zmq.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "events/kv_event_replay.h"
#include "hoard/hrd_records.h"
#include "kv_event_stream.h"

namespace {

using hoard::events::KvEventReplay;

constexpr int kReplyWaitMs = 5000;
const std::string kEndMarker(8, '\xff');

// Resident memory of this process.
size_t ResidentBytes()
{
    size_t pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

std::string Sequence(uint64_t value)
{
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (56 - 8 * i));
    return bytes;
}

struct ReplayFixture : ::testing::Test {
    void Open(size_t capacity, size_t batches, size_t payload_bytes)
    {
        context = zmq_ctx_new();
        replay = std::make_unique<KvEventReplay>(capacity);
        ASSERT_EQ(replay->Start(context, "tcp://127.0.0.1:*"), HRD_OK);
        for (size_t i = 0; i < batches; ++i) {
            std::string payload(payload_bytes, static_cast<char>('a' + i % 26));
            replay->Record(i, std::make_shared<const std::string>(std::move(payload)));
        }
    }
    // receive_queue, when not 0, is the requester's receive high-water mark, in messages.
    void* Requester(int type, int receive_queue = 0)
    {
        void* socket = zmq_socket(context, type);
        const int linger = 0;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
        if (receive_queue > 0) {
            const int kernel_buffer = 4096;
            zmq_setsockopt(socket, ZMQ_RCVHWM, &receive_queue, sizeof receive_queue);
            zmq_setsockopt(socket, ZMQ_RCVBUF, &kernel_buffer, sizeof kernel_buffer);
        }
        EXPECT_EQ(zmq_connect(socket, replay->bound_endpoint().c_str()), 0);
        sockets.push_back(socket);
        return socket;
    }
    static void SendFrames(void* socket, const std::vector<std::string>& frames)
    {
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_GE(zmq_send(socket, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0),
                      0);
        }
    }
    void TearDown() override
    {
        for (void* socket : sockets) zmq_close(socket);
        if (replay) replay->Stop();
        if (context != nullptr) zmq_ctx_term(context);
    }

    void* context = nullptr;
    std::unique_ptr<KvEventReplay> replay;
    std::vector<void*> sockets;
};

// A requester that sends its next request before reading the answer to the last (a DEALER socket
// retrying, or pipelining) must never get an answer with a hole in it closed by the end marker:
// the answers it reads are each the batches from 0 on without a gap, and the end marker comes only
// after the last batch. An answer that does not fit may stop early, but never skips.
TEST_F(ReplayFixture, QueuedRequestsNeverGetAnAnswerWithAHole)
{
    constexpr size_t kBatches = 200;
    constexpr int kRequests = 6;
    Open(kBatches, kBatches, 256 * 1024);
    void* dealer = Requester(ZMQ_DEALER);
    for (int i = 0; i < kRequests; ++i) SendFrames(dealer, {"", Sequence(0)});

    int ends = 0;
    int64_t previous = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::vector<std::string> frames = hoard_test::ReceiveFrames(dealer, kReplyWaitMs);
        if (frames.empty()) break;
        ASSERT_EQ(frames.size(), 3u);
        if (frames[1] == kEndMarker) {
            ASSERT_EQ(previous, static_cast<int64_t>(kBatches - 1)) << "an end marker closed an answer with a hole";
            ++ends;
            previous = -1;
            continue;
        }
        const auto sequence = static_cast<int64_t>(hoard_test::BigEndian(frames[1]));
        // A new answer starts at 0; within an answer the numbers follow each other.
        ASSERT_TRUE(sequence == 0 || sequence == previous + 1)
            << "batch " << sequence << " after " << previous << ": batches in between were lost";
        ASSERT_EQ(frames[2].size(), 256u * 1024);
        previous = sequence;
    }
    EXPECT_GE(ends, 1) << "not even the first answer was whole";
}

// Requesters that ask and never read hold the answers queued for them; those answers share the
// buffer's batches, so they cost references, not a copy of the whole buffer each.
TEST_F(ReplayFixture, RequestersThatNeverReadShareTheBuffer)
{
    constexpr size_t kBatches = 50;
    constexpr size_t kBytes = 256 * 1024;
    constexpr int kRequesters = 8;
    Open(kBatches, kBatches, kBytes);
    const size_t before = ResidentBytes();
    for (int i = 0; i < kRequesters; ++i) {
        SendFrames(Requester(ZMQ_DEALER, 1), {"", Sequence(0)});
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (replay->requests() < kRequesters && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(replay->requests(), static_cast<uint64_t>(kRequesters));
    // One thread serves the requests in turn: once this answer is in, all the others are queued.
    ASSERT_TRUE(hoard_test::Replay(replay->bound_endpoint(), kBatches - 1).ended);
    const size_t grown = ResidentBytes() - std::min(before, ResidentBytes());
    EXPECT_LT(grown, 2 * kBatches * kBytes) << "requesters that never read hold " << grown / (1 << 20)
                                            << " MiB; the buffer is " << kBatches * kBytes / (1 << 20) << " MiB";
}

// Many requesters asking at once each get their whole answer, with nothing of another's.
TEST_F(ReplayFixture, ManyRequestersAtOnceEachGetTheirWholeAnswer)
{
    constexpr int kRequesters = 64;
    constexpr size_t kBatches = 20;
    Open(kBatches, kBatches, 1000);
    std::vector<void*> requesters;
    for (int i = 0; i < kRequesters; ++i) {
        requesters.push_back(Requester(ZMQ_DEALER));
        SendFrames(requesters.back(), {"", Sequence(i % kBatches)});
    }
    for (int i = 0; i < kRequesters; ++i) {
        uint64_t next = i % kBatches;
        for (;;) {
            const std::vector<std::string> frames = hoard_test::ReceiveFrames(requesters[i], kReplyWaitMs);
            ASSERT_EQ(frames.size(), 3u) << "requester " << i << " got no whole answer";
            if (frames[1] == kEndMarker) break;
            ASSERT_EQ(hoard_test::BigEndian(frames[1]), next) << "requester " << i;
            ASSERT_EQ(frames[2], std::string(1000, static_cast<char>('a' + next % 26)));
            ++next;
        }
        EXPECT_EQ(next, kBatches) << "requester " << i;
    }
}

// Requests of the wrong shape get no batches, and the endpoint goes on serving well-formed ones.
TEST_F(ReplayFixture, MalformedRequestsAreAnsweredWithNothingAndServiceGoesOn)
{
    Open(10, 10, 16);
    const std::vector<std::vector<std::string>> bad = {
        {"", ""},                                  // no number
        {"", std::string(7, '\0')},                // too short
        {"", std::string(9, '\0')},                // too long
        {"", std::string(1 << 20, 'x')},           // a megabyte of garbage
        {"", Sequence(0), Sequence(0)},            // two numbers
        {"", Sequence(~0ull)},                     // -1: past everything
        {"", Sequence(1ull << 63)},                // huge
    };
    for (const auto& request : bad) {
        void* req = Requester(ZMQ_REQ);
        // A REQ socket adds the delimiter itself.
        SendFrames(req, std::vector<std::string>(request.begin() + 1, request.end()));
        const std::vector<std::string> frames = hoard_test::ReceiveFrames(req, kReplyWaitMs);
        ASSERT_EQ(frames.size(), 2u) << "a REQ requester of " << request.size() - 1 << " frames got no answer";
        EXPECT_EQ(frames[0], kEndMarker);
        EXPECT_TRUE(frames[1].empty());
    }
    // A DEALER that forgets the delimiter, raw garbage: no answer, and no harm.
    void* dealer = Requester(ZMQ_DEALER);
    SendFrames(dealer, {Sequence(0)});
    const hoard_test::ReplayAnswer answer = hoard_test::Replay(replay->bound_endpoint(), 3);
    EXPECT_TRUE(answer.ended);
    ASSERT_EQ(answer.batches.size(), 7u);
    EXPECT_EQ(answer.batches.front().first, 3u);
    EXPECT_EQ(answer.batches.back().first, 9u);
}

}  // namespace
