// Writers that land their bytes late: a writer stalled past its deadline (descheduled, stopped, a
// slow transfer) copies into space the meta service has meanwhile given to another object, after
// that object's own write. The page guards see no overlap; the writer's check that each replica
// carries must make every read of the other object fail instead of serving those bytes. The late
// copy is made here exactly as a stalled writer would make it (through the segment's page guards,
// mapped or over its data server), at the moment the test chooses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "client/copied_hook.h"
#include "dataplane/gva.h"
#include "member_registration.h"
#include "dataplane/object_check.h"
#include "dataplane/shm_segment.h"
#include "dataplane/socket_io.h"
#include "dataplane/tcp_wire.h"
#include "fixtures/scoped_env.h"
#include "hoard_pattern.h"
#include "inner/client_api.h"
#include "node_process.h"
#include "pattern_client_calls.h"
#include "support/client_secret.h"
#include "support/meta_proto.h"

namespace {

using namespace hoard::client;
using hoard::SharedSegment;
using hoard_test::NodeProcess;

constexpr uint64_t kPage = 4096;

// ---- The seal of a write and the check of a read, on one segment ------------------------------

std::vector<uint8_t> Pattern(uint64_t size, uint64_t seed)
{
    std::vector<uint8_t> bytes(size);
    hoard_test::FillPattern(bytes.data(), size, seed);
    return bytes;
}

int32_t WriteBytes(SharedSegment& segment, uint64_t offset, const std::vector<uint8_t>& bytes,
                   uint64_t* page_sum = nullptr)
{
    hoard::ConstPiece piece{bytes.data(), bytes.size()};
    return segment.Write(offset, &piece, 1, bytes.size(), page_sum);
}

// A write vouches for its bytes only when no one else wrote its inner pages between its begin
// and its end; other writers on the pages it shares with neighbours are none of its business.
TEST(WriteSeal, ProvesTheWriterHadItsInnerPagesToItself)
{
    struct Case {
        const char* name;
        uint64_t other_at;  // another writer's range
        uint64_t other_length;
        bool other_begins_first;  // and ends after ours; else it begins and ends inside our write
        bool alone;
    };
    // Ours: 3 pages and 100 bytes from page 2: inner pages 2..4, its tail on page 5, shared.
    const uint64_t ours = 2 * kPage;
    const uint64_t length = 3 * kPage + 100;
    const Case cases[] = {
        {"nobody else", 0, 0, false, true},
        {"inside, on an inner page", 3 * kPage + 10, 10, false, false},
        {"already on an inner page", 4 * kPage, kPage, true, false},
        {"on the shared tail page, past our bytes", 5 * kPage + 200, 100, false, true},
        {"on the page before ours", 0, kPage - 1, true, true},
    };
    auto segment = SharedSegment::Create(16 * kPage);
    ASSERT_TRUE(segment);
    for (const Case& c : cases) {
        SharedSegment::WriteSeal seal;
        if (c.other_begins_first) {
            segment->BeginWrite(c.other_at, c.other_length);
        }
        segment->BeginWrite(ours, length, &seal);
        if (!c.other_begins_first && c.other_length > 0) {
            segment->BeginWrite(c.other_at, c.other_length);
            segment->EndWrite(c.other_at, c.other_length);
        }
        segment->EndWrite(ours, length, &seal);
        if (c.other_begins_first) {
            segment->EndWrite(c.other_at, c.other_length);
        }
        EXPECT_EQ(seal.alone, c.alone) << c.name;
        uint64_t sum = 0;
        uint64_t inner = 0;
        ASSERT_TRUE(segment->Snapshot(ours, length, sum, false, &inner)) << c.name;
        if (c.alone) {
            EXPECT_EQ(seal.page_sum, inner) << c.name << ": the seal is what readers will see";
        }
    }
}

// After a good write, a reader gets the bytes while the pages hold them, and a final CORRUPT
// once anyone wrote the object's bytes since, however quietly.
TEST(WriteSeal, ReadsFailOnceTheObjectsBytesWereWrittenSince)
{
    struct Case {
        const char* name;
        uint64_t size;
        uint64_t at;       // object offset of the later change
        uint64_t length;   // bytes changed there (0: none)
        bool guarded;      // through the page guards, as a late writer; else a raw flip of a byte
        int32_t status;
    };
    const Case cases[] = {
        {"untouched", 3 * kPage + 100, 0, 0, true, HRD_OK},
        {"late write on an inner page", 3 * kPage + 100, kPage + 7, 1, true, HRD_ERR_CORRUPT},
        {"late write of the tail", 3 * kPage + 100, 3 * kPage + 99, 1, true, HRD_ERR_CORRUPT},
        {"late write of the whole object", 3 * kPage + 100, 0, 3 * kPage + 100, true, HRD_ERR_CORRUPT},
        {"neighbour after the tail, same page", 3 * kPage + 100, 3 * kPage + 128, 64, true, HRD_OK},
        {"small object, a late byte", 300, 10, 1, true, HRD_ERR_CORRUPT},
        {"small object, its neighbour", 300, 320, 200, true, HRD_OK},
        {"tail byte flipped without guards", 3 * kPage + 100, 3 * kPage + 5, 1, false, HRD_ERR_CORRUPT},
        {"small object, byte flipped without guards", 300, 299, 1, false, HRD_ERR_CORRUPT},
    };
    for (const Case& c : cases) {
        auto segment = SharedSegment::Create(16 * kPage);
        ASSERT_TRUE(segment);
        const uint64_t offset = 2 * kPage;
        const std::vector<uint8_t> object = Pattern(c.size, 5);
        uint64_t page_sum = 0;
        ASSERT_EQ(WriteBytes(*segment, offset, object, &page_sum), HRD_OK) << c.name;
        hoard::ConstPiece source{object.data(), object.size()};
        const hoard::ObjectCheck check{page_sum, hoard::EdgeCrc(offset, c.size, &source, 1, false), false};
        if (c.length > 0 && c.guarded) {
            ASSERT_EQ(WriteBytes(*segment, offset + c.at, Pattern(c.length, 9)), HRD_OK) << c.name;
        } else if (c.length > 0) {
            segment->data()[offset + c.at] ^= 0x40;
        }
        std::vector<uint8_t> copy(c.size);
        hoard::MutPiece into{copy.data(), copy.size()};
        EXPECT_EQ(segment->Read(offset, &into, 1, c.size, &check), c.status) << c.name;
        if (c.status == HRD_OK) {
            EXPECT_EQ(copy, object) << c.name;
        }
    }
}

// ---- Late writers against a real meta service and client processes ----------------------------

// A segment as the meta service describes it to registered clients.
hoard::meta::SegmentDescriptor DescribeSegment(int meta_port, uint32_t segment_id)
{
    auto stub = hoard::meta::MetaService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(meta_port), grpc::InsecureChannelCredentials()));
    hoard::meta::RegisterClientRequest hello;
    hello.set_host_id("late-writer");
    hoard::meta::RegisterClientReply registration;
    if (!hoard_test::RegisterWithSecret(*stub, hoard_test::ServiceSecret(static_cast<uint16_t>(meta_port)), hello,
                                        registration)
             .ok()) {
        return {};
    }
    hoard::meta::GetSegmentsRequest request;
    request.add_segment_ids(segment_id);
    request.set_client_id(registration.client_id());
    grpc::ClientContext context;
    context.AddMetadata(hoard::kClientSecretMetadata, registration.client_secret());
    hoard::meta::GetSegmentsReply reply;
    if (!stub->GetSegments(&context, request, &reply).ok() || reply.segments_size() != 1) {
        return {};
    }
    return reply.segments(0);
}

// A stalled writer's copy of bytes to offset of a segment, landing now: mapped when the segment
// is on this host, else through the owner's data server as any remote writer's copy.
int32_t LateWrite(const hoard::meta::SegmentDescriptor& segment, uint64_t offset, const std::vector<uint8_t>& bytes,
                  bool over_tcp)
{
    if (!over_tcp) {
        auto mapped = SharedSegment::Open(segment.shm_path(), segment.uuid(), segment.size());
        return mapped ? WriteBytes(*mapped, offset, bytes) : HRD_ERR_IO;
    }
    const std::string& endpoint = segment.tcp_endpoint();
    const size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos) {
        return HRD_ERR_IO;
    }
    const int fd = hoard::ConnectTcp(endpoint.substr(0, colon),
                                     static_cast<uint16_t>(std::stoi(endpoint.substr(colon + 1))), 1000);
    if (fd < 0) {
        return HRD_ERR_IO;
    }
    hoard::TuneDataSocket(fd, 5000);
    hoard::WireRequest request{hoard::kWireMagic, static_cast<uint16_t>(hoard::WireOp::kWrite), 0,
                               segment.uuid(), offset, bytes.size(), {}};
    std::memcpy(request.token, segment.access_token().data(),
                std::min(segment.access_token().size(), sizeof request.token));
    hoard::WireReply reply{};
    const bool done = hoard::SendBytes(fd, &request, sizeof request) &&
                      hoard::SendBytes(fd, bytes.data(), bytes.size()) && hoard::RecvBytes(fd, &reply, sizeof reply);
    close(fd);
    return done ? reply.status : HRD_ERR_IO;
}

class LateWrites : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        tcp_ = std::string(GetParam()) == "host_tcp";
        if (tcp_) {
            host_.emplace("HOARD_HOST_ID", std::string("late-host-a"));
        }
        port_ = hoard_test::FreePort();
        meta_ = std::make_unique<NodeProcess>(
            HOARD_TEST_META, std::vector<std::string>{std::to_string(port_), "90", "80", "5000"},
            std::vector<std::string>{"HOARD_CLIENT_TTL_MS=5000", "HOARD_RESERVATION_TTL_MS=600000"});
        ASSERT_TRUE(meta_->running());
        peer_ = std::make_unique<NodeProcess>(
            HOARD_TEST_NODE, std::vector<std::string>{"client", std::to_string(port_), GetParam(), "32MB"},
            tcp_ ? std::vector<std::string>{"HOARD_HOST_ID=late-host-b"} : std::vector<std::string>{});
        ASSERT_EQ(peer_->ReadLine(), "ready 0");
        peerId_ = std::stoi(peer_->Ask("id"));
        local_ = CreateClient();
        local_config config = create_default_local_config();
        std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "127.0.0.1:%d", port_);
        std::snprintf(config.protocol, sizeof config.protocol, "%s", GetParam());
        std::snprintf(config.dram_size, sizeof config.dram_size, "32MB");
        ASSERT_EQ(ClientSetup(local_, &config), HRD_OK);
        ASSERT_EQ(ClientInit(local_, 0, true), HRD_OK);
        ASSERT_EQ(ClientLocalServiceId(local_, &localId_), HRD_OK);
    }

    void TearDown() override
    {
        SetCopiedHookForTests(nullptr);
        if (local_ != nullptr) {
            DestroyClient(local_);
        }
        if (peer_) {
            EXPECT_EQ(peer_->Ask("quit"), "0");
        }
        if (meta_ && meta_->running()) {
            EXPECT_EQ(meta_->Kill(SIGTERM), 0);
        }
    }

    // Where key's only replica lies: its segment and offset.
    std::pair<uint32_t, uint64_t> Where(const std::string& key)
    {
        KeyView view{key.data(), key.size()};
        KeyInfoRecord info{};
        ClientKeyInfo(local_, &view, 1, &info);
        EXPECT_EQ(info.status, HRD_OK) << key;
        EXPECT_EQ(info.blob_num, 1u) << key;
        return {hoard::GvaSegment(info.gva[0]), hoard::GvaOffset(info.gva[0])};
    }

    // A late copy of size bytes to where key's object lies, at its byte at.
    int32_t LateWriteInto(const std::string& key, uint64_t at, uint64_t size)
    {
        const auto [segment_id, offset] = Where(key);
        // Over TCP only where a real remote writer would use it: into the peer's segment.
        return LateWrite(DescribeSegment(port_, segment_id), offset + at, Pattern(size, 77),
                         tcp_ && segment_id != localId_);
    }

    bool tcp_ = false;
    std::optional<trove_test::ScopedEnv> host_;
    int port_ = 0;
    std::unique_ptr<NodeProcess> meta_;
    std::unique_ptr<NodeProcess> peer_;
    int32_t peerId_ = 0;
    ClientCore* local_ = nullptr;
    uint32_t localId_ = 0;
};

// Objects written by every put path, each hit by a late copy after its publish: on an inner page,
// on its shared tail, all of it. Readers in both processes get an error, never those bytes;
// objects the late copies missed read as before.
TEST_P(LateWrites, AfterThePublishFailTheReadsOfTheObject)
{
    struct Case {
        const char* key;
        uint64_t size;
        const char* writer;  // "local": one round trip, own segment; "into-peer": two phases; "peer"
        uint64_t at;
        uint64_t length;
    };
    const Case cases[] = {
        {"inner", 3 * kPage + 100, "local", kPage + 1, 1},
        {"tail", kPage * 5 + 17, "local", kPage * 5 + 3, 8},
        {"small", 300, "local", 0, 300},
        {"two-phase-inner", kPage * 4, "into-peer", 2 * kPage, 64},
        {"two-phase-tail", kPage * 2 + 1, "into-peer", 2 * kPage, 1},
        {"peer-inner", kPage * 8, "peer", 5 * kPage, kPage},
        {"peer-small", 1000, "peer", 999, 1},
    };
    for (const Case& c : cases) {
        const uint64_t seed = c.size % 97;
        if (std::string(c.writer) == "peer") {
            ASSERT_EQ(peer_->Ask("put " + std::string(c.key) + " " + std::to_string(c.size) + " " +
                                 std::to_string(seed)),
                      "0")
                << c.key;
        } else {
            const std::vector<int32_t> preferred =
                std::string(c.writer) == "into-peer" ? std::vector<int32_t>{peerId_} : std::vector<int32_t>{};
            ASSERT_EQ(hoard_test::PutPattern(local_, c.key, c.size, seed, 1, preferred), HRD_OK) << c.key;
        }
        ASSERT_EQ(hoard_test::CheckPattern(local_, c.key, c.size, seed), HRD_OK) << c.key << ": before";
    }
    ASSERT_EQ(hoard_test::PutPattern(local_, "spared", 2 * kPage, 3), HRD_OK);
    for (const Case& c : cases) {
        ASSERT_EQ(LateWriteInto(c.key, c.at, c.length), HRD_OK) << c.key;
    }
    for (const Case& c : cases) {
        const uint64_t seed = c.size % 97;
        EXPECT_EQ(hoard_test::CheckPattern(local_, c.key, c.size, seed), HRD_ERR_CORRUPT) << c.key;
        EXPECT_EQ(peer_->Ask("get " + std::string(c.key) + " " + std::to_string(c.size) + " " + std::to_string(seed)),
                  "absent")
            << c.key << ": the peer's read fails too";
    }
    EXPECT_EQ(hoard_test::CheckPattern(local_, "spared", 2 * kPage, 3), HRD_OK);
    EXPECT_EQ(peer_->Ask("get spared " + std::to_string(2 * kPage) + " 3"), "0");
}

// The late copy lands between a writer's copy and its publish: the writer publishes (it cannot
// see the late bytes), and readers must still refuse them.
struct LateInTheWindow {
    static inline int meta_port = 0;
    static inline uint32_t local_id = 0;
    static inline bool tcp = false;
    static inline uint64_t at = 0;
    static inline int32_t status = HRD_ERR_INTERNAL;  // until the hook ran
    static void Hook(uint32_t segment_id, uint64_t offset, uint64_t /*size*/)
    {
        const int32_t landed = LateWrite(DescribeSegment(meta_port, segment_id), offset + at, Pattern(1, 200),
                                         tcp && segment_id != local_id);
        // Every replica's: the first failure stays.
        status = status == HRD_ERR_INTERNAL || status == HRD_OK ? landed : status;
    }
};

TEST_P(LateWrites, BetweenACopyAndItsPublishFailTheReads)
{
    struct Case {
        const char* key;
        uint64_t size;
        uint16_t replicas;  // 1: one round trip; 2: two phases, the second replica in the peer
        uint64_t at;
    };
    const Case cases[] = {
        {"one-trip-inner", 4 * kPage, 1, kPage + 5},
        {"one-trip-small", 200, 1, 100},
        {"two-phase-inner", 3 * kPage + 9, 2, 2 * kPage},
        {"two-phase-tail", 3 * kPage + 9, 2, 3 * kPage + 8},
    };
    LateInTheWindow::meta_port = port_;
    LateInTheWindow::local_id = localId_;
    LateInTheWindow::tcp = tcp_;
    for (const Case& c : cases) {
        LateInTheWindow::at = c.at;
        LateInTheWindow::status = HRD_ERR_INTERNAL;
        SetCopiedHookForTests(&LateInTheWindow::Hook);
        const int32_t put = hoard_test::PutPattern(local_, c.key, c.size, 4, c.replicas);
        SetCopiedHookForTests(nullptr);
        ASSERT_EQ(put, HRD_OK) << c.key;
        ASSERT_EQ(LateInTheWindow::status, HRD_OK) << c.key << ": the late copy landed";
        EXPECT_EQ(hoard_test::CheckPattern(local_, c.key, c.size, 4), HRD_ERR_CORRUPT) << c.key;
    }

    // A piecewise write (allocation, copies, finish) hit between its copy and its finish.
    std::vector<uint8_t> buffer = Pattern(3 * kPage, 6);
    ASSERT_EQ(ClientRegisterBuffer(local_, reinterpret_cast<uint64_t>(buffer.data()), buffer.size()), HRD_OK);
    const std::string key = "allocated";
    KeyView view{key.data(), key.size()};
    uint64_t size = buffer.size();
    uint64_t gva = 0;
    ClientAlloc(local_, &view, &size, 1, HRD_MEM_HOST, 30000, &gva);
    ASSERT_NE(gva, 0u);
    void* source = buffer.data();
    ASSERT_EQ(ClientCopy(local_, &gva, 1, &source, 1, &size, 1, SMEM_BM_COPY_L2G), HRD_OK);
    ASSERT_EQ(LateWrite(DescribeSegment(port_, hoard::GvaSegment(gva)), hoard::GvaOffset(gva) + kPage, Pattern(1, 1),
                        tcp_ && hoard::GvaSegment(gva) != localId_),
              HRD_OK);
    int32_t result = 0;
    int32_t finished = 1;
    ClientWriteFinish(local_, &view, &result, 1, &finished);
    ASSERT_EQ(finished, HRD_OK);
    EXPECT_EQ(hoard_test::CheckPattern(local_, key, size, 6), HRD_ERR_CORRUPT);
}

// Small objects packed side by side share a guard page: writes of neighbours, before or after
// an object, never fail its reads; a late write into one neighbour fails only that one.
TEST_P(LateWrites, NeighboursOnASharedPageStayReadable)
{
    const uint64_t kSmall = 200;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(hoard_test::PutPattern(local_, "n" + std::to_string(i), kSmall, 10 + static_cast<uint64_t>(i)),
                  HRD_OK);
    }
    ASSERT_EQ(Where("n0").second / kPage, Where("n5").second / kPage) << "packed on one page";
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(hoard_test::CheckPattern(local_, "n" + std::to_string(i), kSmall, 10 + static_cast<uint64_t>(i)),
                  HRD_OK)
            << i << ": neighbours written after it";
    }
    ASSERT_EQ(LateWriteInto("n2", 0, kSmall), HRD_OK);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(hoard_test::CheckPattern(local_, "n" + std::to_string(i), kSmall, 10 + static_cast<uint64_t>(i)),
                  i == 2 ? HRD_ERR_CORRUPT : HRD_OK)
            << i;
    }
}

// Replicas on both services, late copies into some of them: a read never serves the late bytes;
// it gets the object from a replica the late copies missed, and fails only when they hit all.
TEST_P(LateWrites, ReplicasMissedByLateWritesStillServeTheObject)
{
    struct Case {
        const char* key;
        uint64_t size;
        bool hit_local;  // a late copy into the replica on this process's segment
        bool hit_peer;   // ... on the peer's
        int32_t read;
    };
    const Case cases[] = {
        {"replicas-none-hit", 3 * kPage + 40, false, false, HRD_OK},
        {"replicas-local-hit", 3 * kPage + 40, true, false, HRD_OK},
        {"replicas-peer-hit", 3 * kPage + 40, false, true, HRD_OK},
        {"replicas-both-hit", 3 * kPage + 40, true, true, HRD_ERR_CORRUPT},
        {"replicas-small-local-hit", 500, true, false, HRD_OK},
        {"replicas-small-both-hit", 500, true, true, HRD_ERR_CORRUPT},
    };
    for (const Case& c : cases) {
        const uint64_t seed = 20 + c.size % 13;
        ASSERT_EQ(hoard_test::PutPattern(local_, c.key, c.size, seed, 2,
                                         {static_cast<int32_t>(localId_), peerId_}),
                  HRD_OK)
            << c.key;
        KeyView view{c.key, std::strlen(c.key)};
        KeyInfoRecord info{};
        ClientKeyInfo(local_, &view, 1, &info);
        ASSERT_EQ(info.status, HRD_OK) << c.key;
        ASSERT_EQ(info.blob_num, 2u) << c.key;
        for (uint32_t r = 0; r < info.blob_num; ++r) {
            const uint32_t segment_id = hoard::GvaSegment(info.gva[r]);
            const bool local = segment_id == localId_;
            if (local ? !c.hit_local : !c.hit_peer) {
                continue;
            }
            // One byte in the middle of the object, other than the object's own.
            const std::vector<uint8_t> flipped{static_cast<uint8_t>(Pattern(c.size, seed)[c.size / 2] ^ 0xff)};
            ASSERT_EQ(LateWrite(DescribeSegment(port_, segment_id), hoard::GvaOffset(info.gva[r]) + c.size / 2,
                                flipped, tcp_ && !local),
                      HRD_OK)
                << c.key;
        }
    }
    for (const Case& c : cases) {
        const uint64_t seed = 20 + c.size % 13;
        EXPECT_EQ(hoard_test::CheckPattern(local_, c.key, c.size, seed), c.read) << c.key;
        EXPECT_EQ(peer_->Ask("get " + std::string(c.key) + " " + std::to_string(c.size) + " " + std::to_string(seed)),
                  c.read == HRD_OK ? "0" : "absent")
            << c.key << ": read by the peer";
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, LateWrites, ::testing::Values("host_shm", "host_tcp"));

}  // namespace
