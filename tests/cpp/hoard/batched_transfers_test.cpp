// Batches over the TCP data plane: reads go out on one connection ahead of their answers, and
// with aggregation runs of small objects travel in one request. Every way of moving a batch must
// give the bytes and per-object statuses that one-by-one transfers give, a bad object in a batch
// must not disturb its neighbours, and a malformed batch frame is refused.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dataplane/access_token.h"
#include "dataplane/object_check.h"
#include "dataplane/segment_access.h"
#include "dataplane/shm_segment.h"
#include "dataplane/socket_io.h"
#include "dataplane/tcp_peer_pool.h"
#include "dataplane/tcp_segment_server.h"
#include "dataplane/tcp_wire.h"
#include "hoard/hrd_records.h"

namespace {

constexpr uint64_t kSegmentBytes = 8 << 20;

uint8_t ObjectByte(size_t object, uint64_t i) { return static_cast<uint8_t>(object * 41 + i * 7 + (i >> 11)); }

struct ServedSegment {
    std::unique_ptr<hoard::SharedSegment> segment = hoard::SharedSegment::Create(kSegmentBytes);
    hoard::AccessToken token{};
    std::unique_ptr<hoard::TcpSegmentServer> server;

    ServedSegment()
    {
        EXPECT_TRUE(segment);
        EXPECT_TRUE(hoard::NewAccessToken(token));
        server = std::make_unique<hoard::TcpSegmentServer>(*segment, token, hoard::TcpServerLimits{});
        EXPECT_EQ(server->Start("127.0.0.1"), HRD_OK);
    }
    std::shared_ptr<hoard::SegmentAccess> Access(uint32_t aggregate_num) const
    {
        auto pool = std::make_shared<hoard::TcpPeerPool>(1000, 5000);
        return hoard::MakeTcpAccess(pool, "127.0.0.1", server->port(), segment->uuid(),
                                    std::string(reinterpret_cast<const char*>(token.data()), token.size()),
                                    kSegmentBytes, hoard::TcpBatching{aggregate_num});
    }
    hoard::WireRequest Frame(hoard::WireOp op, uint64_t offset, uint64_t length) const
    {
        hoard::WireRequest request{hoard::kWireMagic, static_cast<uint16_t>(op), 0, segment->uuid(), offset, length, {}};
        std::memcpy(request.token, token.data(), sizeof request.token);
        return request;
    }
};

// Objects of the given sizes laid out one after another (each on its own 4 KiB boundary plus an
// odd shift, so that objects share guard pages), their sources, and the writer's checks.
struct Objects {
    std::vector<uint64_t> offsets;
    std::vector<std::vector<uint8_t>> sources;
    std::vector<hoard::ObjectCheck> checks;

    explicit Objects(const std::vector<uint64_t>& sizes)
    {
        uint64_t at = 100;
        for (size_t k = 0; k < sizes.size(); ++k) {
            offsets.push_back(at);
            at += sizes[k] + 1000;
            std::vector<uint8_t>& source = sources.emplace_back(sizes[k]);
            for (uint64_t i = 0; i < sizes[k]; ++i) {
                source[i] = ObjectByte(k, i);
            }
        }
        EXPECT_LE(at, kSegmentBytes);
    }

    // Writes every object in one WriteMany and records the checks its answers give.
    void Write(hoard::SegmentAccess& access)
    {
        std::vector<hoard::WriteJob> jobs(sources.size());
        for (size_t k = 0; k < sources.size(); ++k) {
            jobs[k].offset = offsets[k];
            jobs[k].total = sources[k].size();
            jobs[k].pieces = {{sources[k].data(), sources[k].size()}};
        }
        access.WriteMany(jobs.data(), jobs.size());
        checks.clear();
        for (size_t k = 0; k < jobs.size(); ++k) {
            EXPECT_EQ(jobs[k].status, HRD_OK) << "object " << k;
            hoard::ConstPiece piece{sources[k].data(), sources[k].size()};
            checks.push_back({jobs[k].page_sum, hoard::EdgeCrc(offsets[k], sources[k].size(), &piece, 1, false), false});
        }
    }
};

std::vector<uint64_t> MixedSizes()
{
    // Small ones (aggregated), one past the small limit, a zero-length one, and a run longer
    // than one aggregated request.
    std::vector<uint64_t> sizes{4096, 100, hoard::kAggregateObjectBytes, hoard::kAggregateObjectBytes + 1, 0, 300 << 10};
    for (int i = 0; i < 40; ++i) {
        sizes.push_back(1000 + 37 * i);
    }
    return sizes;
}

TEST(BatchedTransfers, EveryWayOfMovingABatchGivesTheSameBytesAndStatuses)
{
    ServedSegment served;
    const std::vector<uint64_t> sizes = MixedSizes();
    struct Case {
        const char* name;
        uint32_t write_aggregate;
        uint32_t read_aggregate;
    };
    const Case cases[] = {{"plain", 0, 0}, {"aggregated by 16", 16, 16}, {"aggregated by 1 (plain requests)", 1, 1},
                          {"written plain, read aggregated", 0, 7}, {"written aggregated, read plain", 256, 0}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::memset(served.segment->data(), 0, kSegmentBytes);
        Objects objects(sizes);
        objects.Write(*served.Access(test.write_aggregate));
        for (size_t k = 0; k < sizes.size(); ++k) {
            // (memcmp takes no null pointer, even for no bytes: the empty object's source has none)
            ASSERT_TRUE(sizes[k] == 0 ||
                        std::memcmp(served.segment->data() + objects.offsets[k], objects.sources[k].data(), sizes[k]) == 0)
                << "object " << k << " as written";
        }
        // Read back, one object's check made wrong and one object outside the segment: those two
        // fail alone.
        const size_t wrong_check = 3;
        const size_t outside = 7;
        std::vector<hoard::ObjectCheck> checks = objects.checks;
        checks[wrong_check].edge_crc ^= 1;
        std::vector<std::vector<uint8_t>> into(sizes.size());
        std::vector<hoard::MutPiece> pieces(sizes.size() * 2);
        std::vector<hoard::ReadJob> jobs(sizes.size());
        for (size_t k = 0; k < sizes.size(); ++k) {
            into[k].assign(sizes[k], 0xEE);
            // Two pieces per object: the scatter list is honoured across an aggregated answer.
            const uint64_t half = sizes[k] / 2;
            pieces[2 * k] = {into[k].data(), half};
            pieces[2 * k + 1] = {into[k].data() + half, sizes[k] - half};
            jobs[k] = {objects.offsets[k], &pieces[2 * k], 2, sizes[k], &checks[k], HRD_ERR_INTERNAL};
        }
        jobs[outside].offset = kSegmentBytes - 10;
        auto reader = served.Access(test.read_aggregate);
        reader->ReadMany(jobs.data(), jobs.size(), 0);
        for (size_t k = 0; k < sizes.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "object " << k << " of " << sizes[k] << " bytes");
            if (k == wrong_check) {
                EXPECT_EQ(jobs[k].status, HRD_ERR_CORRUPT);
            } else if (k == outside) {
                EXPECT_EQ(jobs[k].status, HRD_ERR_INVALID_ARGUMENT);
            } else {
                ASSERT_EQ(jobs[k].status, HRD_OK);
                EXPECT_EQ(into[k], objects.sources[k]);
                // The same object read alone gives the same bytes.
                std::vector<uint8_t> alone(sizes[k], 0x11);
                hoard::MutPiece piece{alone.data(), alone.size()};
                EXPECT_EQ(reader->Read(objects.offsets[k], &piece, 1, sizes[k], &checks[k], 0), HRD_OK);
                EXPECT_EQ(alone, into[k]);
            }
        }
    }
}

// Answers reads only once it has received `expected` requests: a client that waits for each
// answer before its next request never gets one (and fails after its time-out).
class CollectingServer {
public:
    CollectingServer(size_t expected, uint64_t length) : expected_(expected), length_(length)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~CollectingServer()
    {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    uint16_t port() const { return port_; }
    size_t connections() const { return connections_; }

private:
    void Serve()
    {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        ++connections_;
        hoard::TuneDataSocket(fd, 5000);
        std::vector<hoard::WireRequest> requests(expected_);
        if (hoard::RecvBytes(fd, requests.data(), requests.size() * sizeof(hoard::WireRequest))) {
            for (size_t i = 0; i < expected_; ++i) {
                hoard::WireReply reply{HRD_OK, 0, length_, 0};
                std::vector<uint8_t> bytes(length_, static_cast<uint8_t>(requests[i].offset));
                hoard::WireReply trailer{HRD_OK, 0, length_, 0};
                if (!hoard::SendBytes(fd, &reply, sizeof reply) || !hoard::SendBytes(fd, bytes.data(), bytes.size()) ||
                    !hoard::SendBytes(fd, &trailer, sizeof trailer)) {
                    break;
                }
            }
        }
        // Waits for the client to hang up (or the listener's shutdown) before closing.
        char byte = 0;
        while (recv(fd, &byte, 1, 0) > 0) {
        }
        close(fd);
    }

    const size_t expected_;
    const uint64_t length_;
    int listener_ = -1;
    uint16_t port_ = 0;
    size_t connections_ = 0;
    std::thread thread_;
};

TEST(BatchedTransfers, ReadsOfABatchGoOutBeforeTheirAnswersOnOneConnection)
{
    constexpr size_t kReads = 8;
    constexpr uint64_t kLength = 4096;
    CollectingServer server(kReads, kLength);
    // An I/O time-out far below what the test may take: a client waiting for each answer before
    // its next request fails fast.
    auto pool = std::make_shared<hoard::TcpPeerPool>(1000, 1000);
    auto access = hoard::MakeTcpAccess(pool, "127.0.0.1", server.port(), 1, std::string(16, 'x'), 1 << 20);
    std::vector<std::vector<uint8_t>> into(kReads, std::vector<uint8_t>(kLength));
    std::vector<hoard::MutPiece> pieces;
    std::vector<hoard::ReadJob> jobs(kReads);
    for (size_t i = 0; i < kReads; ++i) {
        pieces.push_back({into[i].data(), kLength});
    }
    for (size_t i = 0; i < kReads; ++i) {
        jobs[i] = {(i + 1) * kLength, &pieces[i], 1, kLength, nullptr, HRD_ERR_INTERNAL};
    }
    access->ReadMany(jobs.data(), jobs.size(), 0);
    for (size_t i = 0; i < kReads; ++i) {
        EXPECT_EQ(jobs[i].status, HRD_OK) << i;
        EXPECT_EQ(into[i], std::vector<uint8_t>(kLength, static_cast<uint8_t>((i + 1) * kLength))) << i;
    }
    access.reset();
    pool.reset();  // hangs up the pooled connection
}

TEST(BatchedTransfers, MalformedBatchFramesAreRefused)
{
    ServedSegment served;
    struct Case {
        const char* name;
        hoard::WireOp op;
        uint64_t offset;
        uint64_t count;
        std::vector<hoard::WireEntry> entries;  // sent after the frame
        bool answered;  // a refusal comes before the server hangs up
    };
    const Case cases[] = {
        {"read batch of no object", hoard::WireOp::kReadBatch, 0, 0, {}, true},
        {"read batch of too many objects", hoard::WireOp::kReadBatch, 0, hoard::kMaxWireBatch + 1, {}, true},
        {"read batch with an offset", hoard::WireOp::kReadBatch, 8, 1, {{0, 16}}, true},
        {"write batch of no object", hoard::WireOp::kWriteBatch, 0, 0, {}, true},
        {"write batch reaching past the segment", hoard::WireOp::kWriteBatch, 0, 2, {{0, 16}, {kSegmentBytes - 8, 16}},
         true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::memset(served.segment->data(), 0x5A, 64);
        const int fd = hoard::ConnectTcp("127.0.0.1", served.server->port(), 1000);
        ASSERT_GE(fd, 0);
        hoard::TuneDataSocket(fd, 5000);
        hoard::WireRequest frame = served.Frame(test.op, test.offset, test.count);
        ASSERT_TRUE(hoard::SendBytes(fd, &frame, sizeof frame));
        if (!test.entries.empty()) {
            hoard::SendBytes(fd, test.entries.data(), test.entries.size() * sizeof(hoard::WireEntry));
        }
        hoard::WireReply reply{};
        ASSERT_EQ(hoard::RecvBytes(fd, &reply, sizeof reply), test.answered);
        EXPECT_EQ(reply.status, HRD_ERR_INVALID_ARGUMENT);
        // Then the connection ends: a batch refused as a whole leaves the stream out of step.
        char byte = 0;
        const ssize_t got = recv(fd, &byte, 1, 0);
        EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET));
        close(fd);
        EXPECT_EQ(served.segment->data()[0], 0x5A) << "a refused write batch reached the segment";
    }
}

}  // namespace

namespace {

TEST(BatchedTransfers, PipelinedReadsRacingRewritesNeverGiveOtherBytes)
{
#if defined(__SANITIZE_THREAD__)
    // The race is the point (see DataServerFlood.ReadRacingAWriteNeverSucceedsWithMixedBytes).
    GTEST_SKIP() << "races on purpose";
#endif
    ServedSegment served;
    const std::vector<uint64_t> sizes = MixedSizes();
    for (uint32_t aggregate : {0u, 16u}) {
        SCOPED_TRACE(testing::Message() << "aggregate " << aggregate);
        Objects objects(sizes);
        objects.Write(*served.Access(aggregate));
        // Another version of every object, and the first again, rewritten in place in turn while
        // the reads run: a read may give the first version's bytes (small objects are checked by
        // their bytes alone), never the other's nor a mix.
        std::vector<std::vector<uint8_t>> other(sizes.size());
        std::vector<hoard::WriteJob> rewrite(sizes.size());
        for (size_t k = 0; k < sizes.size(); ++k) {
            other[k].assign(sizes[k], 0);
            for (uint64_t i = 0; i < sizes[k]; ++i) {
                other[k][i] = static_cast<uint8_t>(~ObjectByte(k, i));
            }
            rewrite[k].offset = objects.offsets[k];
            rewrite[k].total = sizes[k];
        }
        std::atomic<bool> stop{false};
        auto writer_access = served.Access(aggregate);
        std::thread writer([&] {
            for (int round = 0; round < 2000 && !stop.load(); ++round) {
                for (size_t k = 0; k < rewrite.size(); ++k) {
                    const std::vector<uint8_t>& version = round % 2 == 0 ? other[k] : objects.sources[k];
                    rewrite[k].pieces = {{version.data(), version.size()}};
                    rewrite[k].status = HRD_ERR_INTERNAL;
                }
                writer_access->WriteMany(rewrite.data(), rewrite.size());
            }
        });
        auto reader = served.Access(aggregate);
        size_t served_ok = 0;
        for (int round = 0; round < 200; ++round) {
            std::vector<std::vector<uint8_t>> into(sizes.size());
            std::vector<hoard::MutPiece> pieces(sizes.size());
            std::vector<hoard::ReadJob> jobs(sizes.size());
            for (size_t k = 0; k < sizes.size(); ++k) {
                into[k].assign(sizes[k], 0xEE);
                pieces[k] = {into[k].data(), sizes[k]};
                jobs[k] = {objects.offsets[k], &pieces[k], 1, sizes[k], &objects.checks[k], HRD_ERR_INTERNAL};
            }
            reader->ReadMany(jobs.data(), jobs.size(), 0);
            for (size_t k = 0; k < sizes.size(); ++k) {
                if (jobs[k].status == HRD_OK) {
                    ++served_ok;
                    ASSERT_EQ(into[k], objects.sources[k]) << "object " << k << " round " << round;
                } else {
                    ASSERT_TRUE(jobs[k].status == HRD_ERR_LEASE_HELD || jobs[k].status == HRD_ERR_CORRUPT)
                        << "object " << k << ": " << jobs[k].status;
                }
            }
        }
        stop.store(true);
        writer.join();
        EXPECT_GT(served_ok, 0u) << "no read was served: the race was not exercised";
    }
}

}  // namespace

namespace {

// Answers each read as its connection's script says, one request at a time, with bytes that name
// the request (its offset), so that an answer matched to another request shows.
enum class Answer {
    kServe,     // the bytes and a quiet trailer
    kRefuse,    // a refusal, nothing after it (the stream stays in step)
    kTorn,      // the bytes and a trailer that says a write overlapped the copy
    kCut,       // half the bytes, then the connection ends
    kHangUp,    // the connection ends before any answer
};

class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<std::vector<Answer>> scripts) : scripts_(std::move(scripts))
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedServer()
    {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    uint16_t port() const { return port_; }
    size_t connections() const { return connections_.load(); }
    static uint8_t ByteOf(uint64_t offset) { return static_cast<uint8_t>(offset / 4096 * 29 + 1); }

private:
    void Serve()
    {
        for (const std::vector<Answer>& script : scripts_) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            connections_.fetch_add(1);
            hoard::TuneDataSocket(fd, 5000);
            bool open = true;
            for (size_t i = 0; i < script.size() && open; ++i) {
                hoard::WireRequest request{};
                if (script[i] == Answer::kHangUp || !hoard::RecvBytes(fd, &request, sizeof request)) {
                    break;
                }
                const uint64_t length = request.length;
                const std::vector<uint8_t> bytes(length, ByteOf(request.offset));
                const hoard::WireReply ok{HRD_OK, 0, length, 0};
                switch (script[i]) {
                case Answer::kServe:
                case Answer::kTorn: {
                    const hoard::WireReply trailer{script[i] == Answer::kServe ? HRD_OK : HRD_ERR_LEASE_HELD, 0, length, 0};
                    open = hoard::SendBytes(fd, &ok, sizeof ok) && hoard::SendBytes(fd, bytes.data(), length) &&
                           hoard::SendBytes(fd, &trailer, sizeof trailer);
                    break;
                }
                case Answer::kRefuse: {
                    const hoard::WireReply refusal{HRD_ERR_INVALID_ARGUMENT, 0, 0, 0};
                    open = hoard::SendBytes(fd, &refusal, sizeof refusal);
                    break;
                }
                case Answer::kCut:
                    hoard::SendBytes(fd, &ok, sizeof ok);
                    hoard::SendBytes(fd, bytes.data(), length / 2);
                    open = false;
                    break;
                case Answer::kHangUp:
                    break;
                }
            }
            close(fd);
        }
    }

    const std::vector<std::vector<Answer>> scripts_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<size_t> connections_{0};
    std::thread thread_;
};

// A pipelined batch whose answers go wrong part way: every object answered before the break gets
// its own answer's status and bytes, every one after it fails, and a connection that breaks after
// answers were taken is not tried again (its objects may not be read twice into the caller's
// buffers behind its back); a pooled connection found closed before any answer is.
TEST(BatchedTransfers, APipelineThatBreaksPartWayGivesEachObjectItsOwnAnswer)
{
    constexpr uint64_t kLength = 8192;
    constexpr size_t kReads = 7;
    using A = Answer;
    struct Case {
        const char* name;
        std::vector<std::vector<Answer>> scripts;  // per connection, in order
        bool warm;  // a single read first leaves a pooled connection (the first script's first answer)
        std::vector<int32_t> statuses;
        size_t connections;
    };
    const Case cases[] = {
        {"refused, torn, then cut mid-bytes",
         {{A::kServe, A::kRefuse, A::kTorn, A::kServe, A::kCut}},
         false,
         {HRD_OK, HRD_ERR_INVALID_ARGUMENT, HRD_ERR_LEASE_HELD, HRD_OK, HRD_ERR_IO, HRD_ERR_IO, HRD_ERR_IO},
         1},
        {"hung up after two answers",
         {{A::kServe, A::kServe, A::kHangUp}},
         false,
         {HRD_OK, HRD_OK, HRD_ERR_IO, HRD_ERR_IO, HRD_ERR_IO, HRD_ERR_IO, HRD_ERR_IO},
         1},
        {"pooled connection closed while idle: once more on a new one",
         {{A::kServe, A::kHangUp}, std::vector<Answer>(kReads, A::kServe)},
         true,
         std::vector<int32_t>(kReads, HRD_OK),
         2},
        {"new connection cut at once: not tried again",
         {{A::kCut}},
         false,
         std::vector<int32_t>(kReads, HRD_ERR_IO),
         1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ScriptedServer server(test.scripts);
        auto pool = std::make_shared<hoard::TcpPeerPool>(1000, 5000);
        auto access = hoard::MakeTcpAccess(pool, "127.0.0.1", server.port(), 1, std::string(16, 'x'), 1 << 20);
        if (test.warm) {
            std::vector<uint8_t> warm(kLength);
            hoard::MutPiece piece{warm.data(), kLength};
            ASSERT_EQ(access->Read(0, &piece, 1, kLength, nullptr, 0), HRD_OK);
        }
        std::vector<std::vector<uint8_t>> into(kReads, std::vector<uint8_t>(kLength, 0xEE));
        std::vector<hoard::MutPiece> pieces;
        std::vector<hoard::ReadJob> jobs(kReads);
        for (size_t i = 0; i < kReads; ++i) {
            pieces.push_back({into[i].data(), kLength});
        }
        for (size_t i = 0; i < kReads; ++i) {
            jobs[i] = {(i + 1) * 4096 * 3, &pieces[i], 1, kLength, nullptr, HRD_ERR_INTERNAL};
        }
        access->ReadMany(jobs.data(), jobs.size(), 0);
        for (size_t i = 0; i < kReads; ++i) {
            EXPECT_EQ(jobs[i].status, test.statuses[i]) << "object " << i;
            if (jobs[i].status == HRD_OK) {
                EXPECT_EQ(into[i], std::vector<uint8_t>(kLength, ScriptedServer::ByteOf(jobs[i].offset)))
                    << "object " << i << " holds another request's bytes";
            }
        }
        access.reset();
        pool.reset();
        EXPECT_EQ(server.connections(), test.connections);
    }
}

}  // namespace
