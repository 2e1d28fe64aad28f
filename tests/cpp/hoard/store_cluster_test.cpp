// The store end to end: a real meta service process, client processes (hoard_test_node) and this
// test's own client, on loopback. Peer processes can pretend to be on another host
// (HOARD_HOST_ID), so that their bytes move over TCP instead of shared memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include "dataplane/gva.h"
#include "member_registration.h"
#include "dataplane/socket_io.h"
#include "dataplane/tcp_wire.h"
#include "fixtures/scoped_env.h"
#include "hoard_pattern.h"
#include "inner/client_api.h"
#include "hoard_log_capture.h"
#include "log/hrd_log.h"
#include "node_process.h"
#include "pattern_client_calls.h"
#include "support/client_secret.h"
#include "support/clock.h"
#include "support/meta_proto.h"

namespace {

using namespace hoard::client;
using hoard::NowMs;
using hoard_test::NodeProcess;

constexpr uint64_t kMiB = 1 << 20;

// The view borrows the string: keep it alive while the view is used.
KeyView Key(const std::string& key) { return {key.data(), key.size()}; }
KeyView Key(std::string&&) = delete;

// This test process's own client, through the plain API the library's facade uses.
class LocalClient {
public:
    LocalClient() : client_(CreateClient()) {}
    ~LocalClient() { DestroyClient(client_); }
    LocalClient(const LocalClient&) = delete;
    LocalClient& operator=(const LocalClient&) = delete;

    int32_t Start(int port, const std::string& protocol, const std::string& dram, uint32_t timeout_s = 5,
                  uint32_t retry_ms = 5000, const std::function<void(local_config&)>& adjust = nullptr)
    {
        local_config config = create_default_local_config();
        std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "127.0.0.1:%d", port);
        std::snprintf(config.protocol, sizeof config.protocol, "%s", protocol.c_str());
        std::snprintf(config.dram_size, sizeof config.dram_size, "%s", dram.c_str());
        config.client_timeout_seconds = timeout_s;
        config.client_retry_milliseconds = retry_ms;
        if (adjust) {
            adjust(config);
        }
        int32_t status = ClientSetup(client_, &config);
        return status == HRD_OK ? ClientInit(client_, 0, true) : status;
    }

    int32_t Put(const std::string& key, uint64_t size, uint64_t seed, uint16_t replicas = 1,
                std::vector<int32_t> preferred = {})
    {
        return hoard_test::PutPattern(client_, key, size, seed, replicas, preferred);
    }

    // HRD_OK when the object holds size bytes of seed's pattern; the read status, or
    // HRD_ERR_INTERNAL for wrong bytes.
    int32_t Check(const std::string& key, uint64_t size, uint64_t seed)
    {
        return hoard_test::CheckPattern(client_, key, size, seed);
    }

    int32_t Exists(const std::string& key)
    {
        KeyView view = Key(key);
        int32_t result = HRD_ERR_INTERNAL;
        ClientIsExist(client_, &view, 1, &result);
        return result;
    }

    KeyInfoRecord Info(const std::string& key)
    {
        KeyView view = Key(key);
        KeyInfoRecord record{};
        ClientKeyInfo(client_, &view, 1, &record);
        return record;
    }

    uint32_t Id()
    {
        uint32_t id = 0;
        return ClientLocalServiceId(client_, &id) == HRD_OK ? id : 0;
    }

    ClientCore* get() { return client_; }

private:
    ClientCore* client_;
};

// A segment's data server as a peer sees it: found through the meta service, as a registered
// client (which gets the access token) or as a stranger (which does not).
struct DataPeer {
    std::string host;
    uint16_t port = 0;
    uint64_t uuid = 0;
    std::string token;

    hoard::WireRequest Request(hoard::WireOp op, uint64_t offset, uint64_t length) const
    {
        hoard::WireRequest request{hoard::kWireMagic, static_cast<uint16_t>(op), 0, uuid, offset, length, {}};
        std::memcpy(request.token, token.data(), std::min(token.size(), sizeof request.token));
        return request;
    }
};

DataPeer LookUpDataPeer(int meta_port, uint32_t segment_id, bool registered)
{
    auto stub = hoard::meta::MetaService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(meta_port), grpc::InsecureChannelCredentials()));
    hoard::meta::GetSegmentsRequest request;
    request.add_segment_ids(segment_id);
    grpc::ClientContext context;
    if (registered) {
        hoard::meta::RegisterClientRequest hello;
        hello.set_host_id("test-peer");
        hoard::meta::RegisterClientReply registration;
        if (!hoard_test::RegisterWithSecret(*stub, hoard_test::ServiceSecret(static_cast<uint16_t>(meta_port)), hello,
                                            registration)
                 .ok()) {
            return {};
        }
        request.set_client_id(registration.client_id());
        context.AddMetadata(hoard::kClientSecretMetadata, registration.client_secret());
    }
    hoard::meta::GetSegmentsReply reply;
    DataPeer peer;
    if (!stub->GetSegments(&context, request, &reply).ok() || reply.segments_size() != 1) {
        return peer;
    }
    const std::string endpoint = reply.segments(0).tcp_endpoint();
    const size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos) {
        return peer;
    }
    peer.host = endpoint.substr(0, colon);
    peer.port = static_cast<uint16_t>(std::stoi(endpoint.substr(colon + 1)));
    peer.uuid = reply.segments(0).uuid();
    peer.token = reply.segments(0).access_token();
    return peer;
}

class StoreCluster : public ::testing::Test {
protected:
    void StartMeta(int high = 90, int low = 80, uint64_t lease_ms = 2000, uint64_t client_ttl_ms = 1500,
                   bool same_port = false)
    {
        if (!same_port) {
            port_ = hoard_test::FreePort();
        }
        meta_ = std::make_unique<NodeProcess>(
            HOARD_TEST_META,
            std::vector<std::string>{std::to_string(port_), std::to_string(high), std::to_string(low),
                                     std::to_string(lease_ms)},
            MetaEnv(client_ttl_ms));
        ASSERT_TRUE(meta_->running());
    }

    // The service stops cleanly on SIGTERM (and, in sanitizer builds, found nothing to report).
    void TearDown() override
    {
        if (meta_ && meta_->running()) {
            EXPECT_EQ(meta_->Kill(SIGTERM), 0);
        }
    }

    // A client process; host_id other than this process's makes transfers with it use TCP.
    std::unique_ptr<NodeProcess> StartPeer(const std::string& protocol, const std::string& dram,
                                           const std::string& host_id = "")
    {
        std::vector<std::string> env;
        if (!host_id.empty()) {
            env.push_back("HOARD_HOST_ID=" + host_id);
        }
        auto peer = std::make_unique<NodeProcess>(
            HOARD_TEST_NODE, std::vector<std::string>{"client", std::to_string(port_), protocol, dram}, env);
        const std::string ready = peer->ReadLine();
        EXPECT_EQ(ready, "ready 0");
        return peer;
    }

    std::vector<std::string> MetaEnv(uint64_t client_ttl_ms) const
    {
        std::vector<std::string> env = metaEnv_;
        env.push_back("HOARD_CLIENT_TTL_MS=" + std::to_string(client_ttl_ms));
        return env;
    }

    int port_ = 0;
    std::unique_ptr<NodeProcess> meta_;
    std::vector<std::string> metaEnv_;  // more settings for the meta service
};

class DataPlane : public StoreCluster, public ::testing::WithParamInterface<const char*> {};

// Every way in and out, byte-exact, between two processes: over shared memory, and over TCP when
// the peer pretends to live on another host.
TEST_P(DataPlane, RoundTripsBetweenProcesses)
{
    const std::string protocol = GetParam();
    const bool tcp = protocol == "host_tcp";
    std::optional<trove_test::ScopedEnv> host;
    if (tcp) {
        host.emplace("HOARD_HOST_ID", std::string("test-host-a"));
    }
    StartMeta();
    auto peer = StartPeer(protocol, "64MB", tcp ? "test-host-b" : "");
    LocalClient local;
    ASSERT_EQ(local.Start(port_, protocol, "64MB"), HRD_OK);
    const int32_t peer_id = std::stoi(peer->Ask("id"));
    ASSERT_GT(peer_id, 0);
    ASSERT_NE(static_cast<uint32_t>(peer_id), local.Id());

    // The peer writes into its own segment; this process reads.
    EXPECT_EQ(peer->Ask("put whole " + std::to_string(kMiB) + " 11"), "0");
    EXPECT_EQ(peer->Ask("put empty 0 3"), "0");
    EXPECT_EQ(peer->Ask("batchput 8 b 65536 100"), "0,0,0,0,0,0,0,0");
    EXPECT_EQ(peer->Ask("putlayers layered 6 5000 21"), "0");
    EXPECT_EQ(peer->Ask("alloc twophase 300000 31"), "0");
    EXPECT_EQ(local.Exists("twophase"), 0) << "not finished yet";
    EXPECT_EQ(peer->Ask("finish twophase 0"), "0");

    EXPECT_EQ(local.Check("whole", kMiB, 11), HRD_OK);
    EXPECT_EQ(local.Check("empty", 0, 3), HRD_OK);
    EXPECT_EQ(local.Check("twophase", 300000, 31), HRD_OK);
    EXPECT_EQ(local.Check("layered", 6 * 5000, 21), HRD_OK);
    const KeyInfoRecord info = local.Info("whole");
    EXPECT_EQ(info.status, HRD_OK);
    EXPECT_EQ(info.size, kMiB);
    ASSERT_EQ(info.blob_num, 1u);
    EXPECT_EQ(info.loc[0], peer_id);
    EXPECT_EQ(info.type[0], HRD_MEM_HOST);
    EXPECT_EQ(info.gva[0] >> 40, static_cast<uint64_t>(peer_id));

    // Zero-copy batch read into registered memory.
    std::vector<uint8_t> area(8 * 65536, 0);
    ASSERT_EQ(ClientRegisterBuffer(local.get(), reinterpret_cast<uint64_t>(area.data()), area.size()), HRD_OK);
    std::vector<std::string> names;
    std::vector<KeyView> keys;
    std::vector<void*> addresses(8);
    std::vector<uint64_t> sizes(8, 65536);
    std::vector<PiecesView> pieces(8);
    for (int i = 0; i < 8; ++i) {
        names.push_back("b" + std::to_string(i));
    }
    for (int i = 0; i < 8; ++i) {
        keys.push_back(Key(names[static_cast<size_t>(i)]));
        addresses[static_cast<size_t>(i)] = area.data() + i * 65536;
        pieces[static_cast<size_t>(i)] = {&addresses[static_cast<size_t>(i)], 1, &sizes[static_cast<size_t>(i)], 1};
    }
    std::vector<int32_t> statuses(8, 1);
    ClientGetInto(local.get(), keys.data(), pieces.data(), 8, SMEM_BM_COPY_G2L, false, statuses.data());
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(statuses[static_cast<size_t>(i)], HRD_OK);
        EXPECT_EQ(hoard_test::FirstMismatch(area.data() + i * 65536, 65536, 100 + static_cast<uint64_t>(i)), 65536u);
    }

    // Layered read: the object's bytes spread over three pieces in order.
    std::vector<uint8_t> layers(30000, 0);
    ASSERT_EQ(ClientRegisterBuffer(local.get(), reinterpret_cast<uint64_t>(layers.data()), layers.size()), HRD_OK);
    void* layer_addresses[3] = {layers.data() + 20000, layers.data(), layers.data() + 10000};
    uint64_t layer_sizes[3] = {10000, 10000, 10000};
    PiecesView layered{layer_addresses, 3, layer_sizes, 3};
    const std::string layered_name = "layered";
    KeyView layered_key = Key(layered_name);
    int32_t layered_status = 1;
    ClientGetInto(local.get(), &layered_key, &layered, 1, SMEM_BM_COPY_G2L, true, &layered_status);
    EXPECT_EQ(layered_status, HRD_OK);
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(hoard_test::FirstMismatch(static_cast<uint8_t*>(layer_addresses[p]), 10000, 21,
                                            static_cast<uint64_t>(p) * 10000),
                  10000u);
    }

    // This process writes into the peer's segment and into its own; the peer reads both.
    EXPECT_EQ(local.Put("into-peer", 3 * kMiB + 17, 41, 1, {peer_id}), HRD_OK);
    EXPECT_EQ(local.Put("into-own", kMiB, 42), HRD_OK);
    EXPECT_EQ(local.Info("into-own").loc[0], static_cast<int32_t>(local.Id()));
    EXPECT_EQ(peer->Ask("get into-peer " + std::to_string(3 * kMiB + 17) + " 41"), "0");
    EXPECT_EQ(peer->Ask("get into-own " + std::to_string(kMiB) + " 42"), "0");
    EXPECT_EQ(peer->Ask("getlayers layered 6 5000 21"), "0");
    EXPECT_EQ(peer->Ask("get missing 1 1"), "absent");

    // A replacement is seen whole by the other process.
    EXPECT_EQ(local.Put("into-own", 2 * kMiB, 43), HRD_OK);
    EXPECT_EQ(peer->Ask("get into-own " + std::to_string(2 * kMiB) + " 43"), "0");
    EXPECT_EQ(peer->Ask("quit"), "0");
}

INSTANTIATE_TEST_SUITE_P(Protocols, DataPlane, ::testing::Values("host_shm", "host_tcp"));

TEST_F(StoreCluster, ReplicasOnDistinctServicesOutliveAKilledOwner)
{
    StartMeta();
    auto a = StartPeer("host_tcp", "32MB", "host-a");
    auto b = StartPeer("host_tcp", "32MB", "host-b");
    LocalClient local;
    ASSERT_EQ(local.Start(port_, "host_shm", "32MB"), HRD_OK);
    const int32_t id_a = std::stoi(a->Ask("id"));
    const int32_t id_b = std::stoi(b->Ask("id"));

    ASSERT_EQ(local.Put("twice", kMiB, 5, 2, {id_a, id_b}), HRD_OK);
    ASSERT_EQ(local.Put("only-a", 1000, 6, 1, {id_a}), HRD_OK);
    ASSERT_EQ(local.Put("three", 5000, 7, 3), HRD_OK);
    KeyInfoRecord info = local.Info("twice");
    ASSERT_EQ(info.blob_num, 2u);
    EXPECT_EQ(info.loc[0], id_a);
    EXPECT_EQ(info.loc[1], id_b);
    info = local.Info("three");
    ASSERT_EQ(info.blob_num, 3u);
    EXPECT_NE(info.loc[0], info.loc[1]);
    EXPECT_NE(info.loc[1], info.loc[2]);
    EXPECT_NE(info.loc[0], info.loc[2]);

    a->Kill(SIGKILL);
    // Right away (the service has not noticed yet) and after the service dropped the dead client.
    EXPECT_EQ(local.Check("twice", kMiB, 5), HRD_OK);
    const uint64_t give_up = NowMs() + 15000;
    while (local.Info("twice").blob_num != 1 && NowMs() < give_up) {
        std::this_thread::yield();
    }
    info = local.Info("twice");
    ASSERT_EQ(info.blob_num, 1u);
    EXPECT_EQ(info.loc[0], id_b);
    EXPECT_EQ(local.Check("twice", kMiB, 5), HRD_OK);
    EXPECT_EQ(local.Check("three", 5000, 7), HRD_OK);
    EXPECT_EQ(local.Exists("only-a"), 0) << "its only replica died with its owner";
    EXPECT_EQ(local.Put("after", 1000, 8, 3), HRD_ERR_NO_SPACE) << "two services left";
}

TEST_F(StoreCluster, WriterKilledInTheMiddleOfATwoPhaseWrite)
{
    StartMeta();
    auto writer = StartPeer("host_shm", "32MB");
    LocalClient local;
    ASSERT_EQ(local.Start(port_, "host_shm", "32MB"), HRD_OK);
    ASSERT_EQ(writer->Ask("alloc torn 200000 9"), "0");
    EXPECT_EQ(local.Exists("torn"), 0);
    EXPECT_EQ(local.Check("torn", 200000, 9), HRD_ERR_NOT_FOUND);
    EXPECT_EQ(local.Put("torn", 150000, 10), HRD_ERR_ALREADY_EXISTS) << "the first write is still open";
    writer->Kill(SIGKILL);

    const uint64_t give_up = NowMs() + 15000;
    int32_t status = HRD_ERR_ALREADY_EXISTS;
    while (status == HRD_ERR_ALREADY_EXISTS && NowMs() < give_up) {
        status = local.Put("torn", 150000, 10);
    }
    EXPECT_EQ(status, HRD_OK) << "writable again once the service dropped the dead writer";
    EXPECT_EQ(local.Check("torn", 150000, 10), HRD_OK);
}

TEST_F(StoreCluster, FailedWriteFinishLeavesKeyAbsentAndWritable)
{
    StartMeta();
    auto writer = StartPeer("host_shm", "32MB");
    LocalClient local;
    ASSERT_EQ(local.Start(port_, "host_shm", "32MB"), HRD_OK);
    ASSERT_EQ(writer->Ask("alloc k 4096 1"), "0");
    EXPECT_EQ(writer->Ask("finish k 5"), "0");
    EXPECT_EQ(local.Exists("k"), 0);
    EXPECT_EQ(writer->Ask("finish k 0"), "-4") << "no open write any more";
    ASSERT_EQ(writer->Ask("alloc k 4096 2"), "0");
    EXPECT_EQ(writer->Ask("finish k 0"), "0");
    EXPECT_EQ(local.Check("k", 4096, 2), HRD_OK);
}

// An allocation the service has given up on may already hold another object: copying into it
// must fail instead of overwriting that object's bytes.
TEST_F(StoreCluster, CopyIntoAnExpiredAllocationIsRefused)
{
    StartMeta();
    LocalClient local;
    ASSERT_EQ(local.Start(port_, "host_shm", "16MB"), HRD_OK);
    std::vector<uint8_t> buffer(4096);
    hoard_test::FillPattern(buffer.data(), buffer.size(), 1);
    ASSERT_EQ(ClientRegisterBuffer(local.get(), reinterpret_cast<uint64_t>(buffer.data()), buffer.size()),
              HRD_OK);
    std::string name = "k";
    KeyView key = Key(name);
    uint64_t size = buffer.size();
    uint64_t gva = 0;
    ClientAlloc(local.get(), &key, &size, 1, HRD_MEM_HOST, /*lease_ms=*/50, &gva);
    ASSERT_NE(gva, 0u);

    // Named service: a two-phase write, placed by the service into the freed range.
    const std::vector<int32_t> own{static_cast<int32_t>(local.Id())};
    const uint64_t give_up = NowMs() + 10000;
    int32_t status = HRD_ERR_ALREADY_EXISTS;
    while (status == HRD_ERR_ALREADY_EXISTS && NowMs() < give_up) {
        status = local.Put("k", 4096, 2, 1, own);
    }
    ASSERT_EQ(status, HRD_OK) << "the open write expired and its key was written anew";
    ASSERT_EQ(local.Info("k").gva[0], gva) << "the new object took the freed space";

    void* source = buffer.data();
    EXPECT_EQ(ClientCopy(local.get(), &gva, 1, &source, 1, &size, 1, SMEM_BM_COPY_L2G), HRD_ERR_TIMEOUT);
    int32_t result = 0;
    int32_t finished = 1;
    ClientWriteFinish(local.get(), &key, &result, 1, &finished);
    EXPECT_EQ(finished, HRD_ERR_INVALID_ARGUMENT) << "its copy was refused: nothing to publish";
    result = 1;
    ClientWriteFinish(local.get(), &key, &result, 1, &finished);
    EXPECT_EQ(finished, HRD_ERR_NOT_FOUND) << "the service has given the write up";
    EXPECT_EQ(local.Check("k", 4096, 2), HRD_OK) << "the new object's bytes are intact";
}

// Two-phase writes through the zero-copy calls, one key at a time.
class OpenWrites {
public:
    OpenWrites(ClientCore* client, uint64_t buffer_bytes) : client_(client), buffer_(buffer_bytes)
    {
        EXPECT_EQ(ClientRegisterBuffer(client_, reinterpret_cast<uint64_t>(buffer_.data()), buffer_.size()), HRD_OK);
    }

    // The allocation's global address, 0 when the service refused it.
    uint64_t Alloc(const std::string& name, uint64_t size, uint64_t open_ms)
    {
        KeyView key = Key(name);
        uint64_t gva = 0;
        ClientAlloc(client_, &key, &size, 1, HRD_MEM_HOST, open_ms, &gva);
        return gva;
    }

    // Allocates until the service has let go of the key's or the space's earlier allocation.
    uint64_t AllocOnceFree(const std::string& name, uint64_t size)
    {
        const uint64_t give_up = NowMs() + 10000;
        uint64_t gva = 0;
        while (gva == 0 && NowMs() < give_up) {
            gva = Alloc(name, size, 30000);
        }
        return gva;
    }

    int32_t Copy(uint64_t gva, uint64_t size, uint64_t seed)
    {
        hoard_test::FillPattern(buffer_.data(), size, seed);
        void* source = buffer_.data();
        return ClientCopy(client_, &gva, 1, &source, 1, &size, 1, SMEM_BM_COPY_L2G);
    }

    int32_t Finish(const std::string& name, int32_t result)
    {
        KeyView key = Key(name);
        int32_t status = 1;
        ClientWriteFinish(client_, &key, &result, 1, &status);
        return status;
    }

private:
    ClientCore* client_;
    std::vector<uint8_t> buffer_;
};

// The caller of an allocation that expired may finish it late, after the client got a newer
// allocation of the same key or of the same space: that finish must leave the newer write alone,
// neither publishing its uncopied bytes nor closing its range.
TEST_F(StoreCluster, LateFinishOfAnExpiredAllocationLeavesNewerWritesAlone)
{
    StartMeta();
    LocalClient local;
    ASSERT_EQ(local.Start(port_, "host_shm", "16MB"), HRD_OK);
    constexpr uint64_t kBig = 10 * kMiB;  // two of them do not fit: the second waits for the space
    OpenWrites writes(local.get(), kBig);

    // The same key again.
    ASSERT_NE(writes.Alloc("k", 4096, /*open_ms=*/50), 0u);
    const uint64_t newer = writes.AllocOnceFree("k", 4096);
    ASSERT_NE(newer, 0u);
    EXPECT_NE(writes.Finish("k", 0), HRD_OK) << "the late finish does not publish the newer, uncopied write";
    EXPECT_EQ(local.Exists("k"), 0);
    EXPECT_EQ(writes.Copy(newer, 4096, 2), HRD_OK);
    EXPECT_EQ(writes.Finish("k", 0), HRD_OK);
    EXPECT_EQ(local.Check("k", 4096, 2), HRD_OK);

    // Another key in the same space.
    const uint64_t first = writes.Alloc("a", kBig, /*open_ms=*/50);
    ASSERT_NE(first, 0u);
    const uint64_t reused = writes.AllocOnceFree("b", kBig);
    ASSERT_EQ(reused, first) << "the space of the expired write";
    EXPECT_EQ(writes.Finish("a", 1), HRD_ERR_NOT_FOUND) << "the service gave the write up";
    EXPECT_EQ(writes.Copy(reused, kBig, 3), HRD_OK) << "the newer write's range is still open";
    EXPECT_EQ(writes.Finish("b", 0), HRD_OK);
    EXPECT_EQ(local.Check("b", kBig, 3), HRD_OK);
}

// A restarted meta service numbers its clients afresh. A client of the old service must not pass
// for the new client that got its number: its writes would land in its own segment while the
// service records them in the other's.
TEST_F(StoreCluster, ClientOfARestartedServiceIsNotTakenForANewOne)
{
    StartMeta();
    auto old_client = StartPeer("host_shm", "16MB");
    ASSERT_EQ(old_client->Ask("put before 4096 1"), "0");
    // Taken now: once the old client notices the restart it registers again under another number.
    const std::string old_id = old_client->Ask("id");
    // Held still until the newcomer has registered: its heartbeats would otherwise notice the
    // restart first and take the number back whenever the newcomer is slow to start.
    old_client->Signal(SIGSTOP);
    ASSERT_EQ(meta_->Kill(SIGTERM), 0);
    StartMeta(90, 80, 2000, 1500, /*same_port=*/true);
    auto newcomer = StartPeer("host_shm", "16MB");
    ASSERT_EQ(newcomer->Ask("id"), old_id) << "the same number, handed out again";
    old_client->Signal(SIGCONT);

    // Refused until the old client has registered again; afterwards its bytes go where the
    // service says.
    const std::string status = old_client->Ask("put after 4096 2");
    if (status == "0") {
        EXPECT_EQ(newcomer->Ask("get after 4096 2"), "0");
    } else {
        EXPECT_EQ(status, std::to_string(HRD_ERR_NOT_CONNECTED));
        EXPECT_EQ(newcomer->Ask("get after 4096 2"), "absent");
    }
}

// A writer stalled past the client time-out has been dropped, and its open write with it; the
// space may hold another object by the time it runs again. Its copy must fail, not land there.
TEST_F(StoreCluster, WriterStalledPastItsTimeOutCopiesNothing)
{
    StartMeta();
    LocalClient local;
    ASSERT_EQ(local.Start(port_, "host_shm", "16MB"), HRD_OK);
    auto writer = StartPeer("host_shm", "0");
    ASSERT_EQ(writer->Ask("open k 4096"), "0") << "placed in the only segment, this process's";
    writer->Signal(SIGSTOP);

    const uint64_t give_up = NowMs() + 15000;
    int32_t status = HRD_ERR_ALREADY_EXISTS;
    while (status == HRD_ERR_ALREADY_EXISTS && NowMs() < give_up) {
        status = local.Put("k", 4096, 2);
    }
    writer->Signal(SIGCONT);
    ASSERT_EQ(status, HRD_OK) << "the stalled writer was dropped";
    EXPECT_NE(writer->Ask("copy 4096 1"), "0");
    EXPECT_EQ(local.Check("k", 4096, 2), HRD_OK) << "the new object's bytes are intact";
}

// A data connection that announces a write and then goes silent (its host gone, no FIN) is
// dropped after the I/O time-out: until then its pages count a writer, and reads of the objects
// on them fail.
TEST_F(StoreCluster, SilentDataConnectionIsDroppedAfterTheTimeOut)
{
    StartMeta();
    LocalClient local;
    ASSERT_EQ(local.Start(port_, "host_tcp", "16MB", /*timeout_s=*/1), HRD_OK);
    ASSERT_EQ(local.Put("k", 1000, 1), HRD_OK);
    const KeyInfoRecord info = local.Info("k");
    ASSERT_EQ(info.status, HRD_OK);

    // The segment's data endpoint, uuid and token, as the meta service hands them to peers.
    const DataPeer peer = LookUpDataPeer(port_, local.Id(), /*registered=*/true);
    ASSERT_FALSE(peer.host.empty());
    const int silent = hoard::ConnectTcp(peer.host, peer.port, 1000);
    const int reader = hoard::ConnectTcp(peer.host, peer.port, 1000);
    ASSERT_GE(silent, 0);
    ASSERT_GE(reader, 0);
    const uint64_t offset = hoard::GvaOffset(info.gva[0]);
    hoard::WireRequest write = peer.Request(hoard::WireOp::kWrite, offset, 4096);
    std::vector<uint8_t> same(1000);
    hoard_test::FillPattern(same.data(), same.size(), 1);
    ASSERT_TRUE(hoard::SendBytes(silent, &write, sizeof write));
    ASSERT_TRUE(hoard::SendBytes(silent, same.data(), 1));  // then nothing more

    // The data plane's own read answers at once whether a writer holds the bytes.
    const uint64_t give_up = NowMs() + 10000;
    hoard::WireReply answer{};
    while (answer.status != HRD_ERR_LEASE_HELD && NowMs() < give_up) {
        hoard::WireRequest read = peer.Request(hoard::WireOp::kRead, offset, 1000);
        ASSERT_TRUE(hoard::SendBytes(reader, &read, sizeof read));
        ASSERT_TRUE(hoard::RecvBytes(reader, &answer, sizeof answer));
        if (answer.status == HRD_OK) {
            hoard::WireReply trailer{};
            ASSERT_TRUE(hoard::RecvBytes(reader, same.data(), same.size()));
            ASSERT_TRUE(hoard::RecvBytes(reader, &trailer, sizeof trailer));
        }
    }
    ASSERT_EQ(answer.status, HRD_ERR_LEASE_HELD) << "the silent write holds the object's page";
    int32_t status = HRD_ERR_LEASE_HELD;
    while (status != HRD_OK && NowMs() < give_up) {
        status = local.Check("k", 1000, 1);
    }
    EXPECT_EQ(status, HRD_OK) << "readable again once the silent connection is dropped";
    close(reader);
    close(silent);
}

TEST_F(StoreCluster, EvictionKeepsUseBetweenThresholdsAndSparesLeases)
{
    StartMeta(/*high=*/80, /*low=*/50, /*lease_ms=*/100);
    LocalClient local;
    ASSERT_EQ(local.Start(port_, "host_shm", "16MB"), HRD_OK);
    ASSERT_EQ(local.Put("pinned", kMiB, 1), HRD_OK);
    std::string pinned = "pinned";
    KeyView pinned_key = Key(pinned);
    int32_t lease = 1;
    ClientAddLease(local.get(), &pinned_key, 1, 600000, &lease);
    ASSERT_EQ(lease, HRD_OK);
    // A working set three times the pool.
    for (int i = 0; i < 48; ++i) {
        ASSERT_EQ(local.Put("w" + std::to_string(i), kMiB, 100 + static_cast<uint64_t>(i)), HRD_OK) << i;
        int present = local.Exists("pinned");
        for (int j = 0; j <= i; ++j) {
            present += local.Exists("w" + std::to_string(j));
        }
        EXPECT_LE(present, 13) << "never past 80 % of 16 MiB";
        if (i >= 16) {
            EXPECT_GE(present, 7) << "eviction stops near 50 %";
        }
    }
    EXPECT_EQ(local.Exists("pinned"), 1);
    EXPECT_EQ(local.Check("pinned", kMiB, 1), HRD_OK);
    EXPECT_EQ(local.Check("w47", kMiB, 147), HRD_OK);
    EXPECT_EQ(local.Exists("w0"), 0);
    std::string removed = "pinned";
    KeyView removed_key = Key(removed);
    int32_t status = 1;
    ClientRemove(local.get(), &removed_key, 1, &status);
    EXPECT_EQ(status, HRD_ERR_LEASE_HELD);
    EXPECT_EQ(ClientRemoveLease(local.get(), &removed_key, 1), HRD_OK);
}

TEST_F(StoreCluster, UnreachableOrStoppedMetaServiceAnswersWithinTheTimeout)
{
    LocalClient nowhere;
    const uint64_t started = NowMs();
    const int32_t status = nowhere.Start(hoard_test::FreePort(), "host_shm", "16MB", 1, 500);
    EXPECT_TRUE(status == HRD_ERR_TIMEOUT || status == HRD_ERR_RPC) << status;
    EXPECT_LT(NowMs() - started, 5000u);

    StartMeta();
    LocalClient local;
    ASSERT_EQ(local.Start(port_, "host_shm", "16MB", 1, 300), HRD_OK);
    ASSERT_EQ(local.Put("k", 1000, 1), HRD_OK);
    meta_->Kill(SIGKILL);
    const uint64_t stopped = NowMs();
    EXPECT_LT(local.Put("k2", 1000, 2), 0);
    EXPECT_LT(local.Exists("k"), 0);
    EXPECT_LT(local.Check("k", 1000, 1), 0);
    EXPECT_LT(NowMs() - stopped, 8000u);
}

TEST_F(StoreCluster, ClientsJoinARestartedMetaServiceAgain)
{
    StartMeta(90, 80, /*lease_ms=*/300);
    LocalClient local;
    ASSERT_EQ(local.Start(port_, "host_shm", "16MB", 1, 300), HRD_OK);
    ASSERT_EQ(local.Put("before", 1000, 1), HRD_OK);
    const uint32_t first_id = local.Id();
    ASSERT_NE(first_id, 0u);
    meta_->Kill(SIGKILL);
    StartMeta(90, 80, 300, 1500, /*same_port=*/true);

    // The new service knows nothing: the client registers again and, once old read leases are
    // over, mounts its segment again; until then there is no segment to write to.
    const uint64_t give_up = NowMs() + 20000;
    int32_t status = HRD_ERR_NO_SPACE;
    while (status != HRD_OK && NowMs() < give_up) {
        status = local.Put("after", 1000, 2);
    }
    EXPECT_EQ(status, HRD_OK);
    EXPECT_NE(local.Id(), 0u);
    EXPECT_EQ(local.Info("after").loc[0], static_cast<int32_t>(local.Id()));
    EXPECT_EQ(local.Check("after", 1000, 2), HRD_OK);
    EXPECT_EQ(local.Exists("before"), 0);
}

// While the meta service is away, the heartbeats say so once, not at every beat; they say when it
// answers again.
TEST_F(StoreCluster, MetaServiceOutageIsLoggedOnceNotEveryBeat)
{
    StartMeta();
    LocalClient local;
    ASSERT_EQ(local.Start(port_, "host_shm", "16MB", 1, 100), HRD_OK);
    hoard_test::LogCapture log;
    meta_->Kill(SIGKILL);
    // Down for several heartbeats (one every 300 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    StartMeta(90, 80, 2000, 1500, /*same_port=*/true);
    const uint64_t give_up = NowMs() + 20000;
    while (log.Count(HRD_LOG_INFO, "answers again") == 0 && NowMs() < give_up) {
        std::this_thread::yield();
    }
    EXPECT_EQ(log.Count(HRD_LOG_INFO, "answers again"), 1u) << log.All();
    EXPECT_EQ(log.Count(HRD_LOG_ERROR, ""), 1u) << log.All();
    EXPECT_EQ(log.Count(HRD_LOG_ERROR, "heartbeat failed"), 1u) << log.All();
}

// The process has one log: while clients are set up it is as verbose as the most verbose of
// their log_level settings, and back at its default after the last Close.
TEST_F(StoreCluster, ClientLogLevelSetsTheProcessLog)
{
    StartMeta();
    auto level = [](const char* name) {
        return [name](local_config& config) {
            std::snprintf(config.log_level, sizeof config.log_level, "%s", name);
        };
    };
    {
        LocalClient quiet;
        ASSERT_EQ(quiet.Start(port_, "host_shm", "0", 5, 5000, level("error")), HRD_OK);
        EXPECT_FALSE(hrd_log_enabled(HRD_LOG_WARN));
        EXPECT_TRUE(hrd_log_enabled(HRD_LOG_ERROR));
        {
            LocalClient chatty;
            ASSERT_EQ(chatty.Start(port_, "host_shm", "0", 5, 5000, level("DEBUG")), HRD_OK);
            EXPECT_TRUE(hrd_log_enabled(HRD_LOG_DEBUG));
        }
        EXPECT_FALSE(hrd_log_enabled(HRD_LOG_INFO)) << "the chatty client is gone";
    }
    EXPECT_TRUE(hrd_log_enabled(HRD_LOG_INFO));
    EXPECT_FALSE(hrd_log_enabled(HRD_LOG_DEBUG));
}

TEST_F(StoreCluster, ZeroCopyCallsTouchOnlyRegisteredMemory)
{
    StartMeta();
    LocalClient local;
    ASSERT_EQ(local.Start(port_, "host_shm", "16MB"), HRD_OK);
    ASSERT_EQ(local.Put("k", 4096, 1), HRD_OK);
    std::vector<uint8_t> registered(8192), stranger(8192);
    ASSERT_EQ(ClientRegisterBuffer(local.get(), reinterpret_cast<uint64_t>(registered.data()), 4096), HRD_OK);
    EXPECT_EQ(ClientRegisterBuffer(local.get(), reinterpret_cast<uint64_t>(registered.data()) + 100, 10),
              HRD_ERR_ALREADY_EXISTS);
    std::string name = "k";
    KeyView key = Key(name);
    struct Case {
        const char* name;
        void* address;
        uint64_t size;
        int32_t status;
    };
    const Case cases[] = {
        {"inside", registered.data(), 4096, HRD_OK},
        {"crosses the end", registered.data() + 1, 4096, HRD_ERR_NOT_REGISTERED},
        {"elsewhere", stranger.data(), 4096, HRD_ERR_NOT_REGISTERED},
        {"too small for the object", registered.data(), 100, HRD_ERR_INVALID_ARGUMENT},
    };
    for (const Case& test : cases) {
        void* address = test.address;
        uint64_t size = test.size;
        PiecesView pieces{&address, 1, &size, 1};
        int32_t status = 1;
        ClientGetInto(local.get(), &key, &pieces, 1, SMEM_BM_COPY_G2L, false, &status);
        EXPECT_EQ(status, test.status) << test.name;
    }
    // Global writes go only into this client's own open allocations.
    const KeyInfoRecord info = local.Info("k");
    void* source = registered.data();
    uint64_t size = 16;
    EXPECT_EQ(ClientCopy(local.get(), &info.gva[0], 1, &source, 1, &size, 1, SMEM_BM_COPY_L2G_RAW),
              HRD_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ClientCopy(local.get(), &info.gva[0], 1, &source, 1, &size, 0, SMEM_BM_COPY_L2G_RAW),
              HRD_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(local.Check("k", 4096, 1), HRD_OK);
    EXPECT_EQ(ClientUnregisterBuffer(local.get(), reinterpret_cast<uint64_t>(registered.data()), 4095),
              HRD_ERR_NOT_REGISTERED);
    EXPECT_EQ(ClientUnregisterBuffer(local.get(), reinterpret_cast<uint64_t>(registered.data()), 4096), HRD_OK);
}

TEST_F(StoreCluster, ManyThreadsOnOneClient)
{
    StartMeta();
    LocalClient local;
    ASSERT_EQ(local.Start(port_, "host_shm", "64MB"), HRD_OK);
    std::atomic<int> failures{0};
    std::atomic<int32_t> last_failure{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i % 5);
                const uint64_t seed = static_cast<uint64_t>(t * 1000 + i);
                int32_t status = local.Put(key, 20000 + static_cast<uint64_t>(t), seed);
                if (status != HRD_OK) {
                    ++failures;
                    last_failure = status;
                    continue;
                }
                // Only this thread writes this key: it must read its own latest bytes.
                status = local.Check(key, 20000 + static_cast<uint64_t>(t), seed);
                if (status != HRD_OK) {
                    ++failures;
                    last_failure = status;
                }
                if (local.Exists(key) != 1) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0) << "last failure " << last_failure.load();
}

// Writers place objects in space reserved ahead, each in its own block: objects of two writers
// put in turns still lie end to end per writer (with one shared pool of two-phase writes they
// would interleave).
TEST_F(StoreCluster, WritersPlaceObjectsInTheirOwnReservations)
{
    metaEnv_ = {"HOARD_RESERVATION_TTL_MS=600000"};  // no lapse between the puts, however slow
    StartMeta();
    LocalClient local;
    ASSERT_EQ(local.Start(port_, "host_shm", "64MB"), HRD_OK);
    auto writer = StartPeer("host_shm", "0");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(local.Put("a" + std::to_string(i), 4096, 10 + static_cast<uint64_t>(i)), HRD_OK);
        ASSERT_EQ(writer->Ask("put b" + std::to_string(i) + " 4096 " + std::to_string(20 + i)), "0");
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(local.Check("a" + std::to_string(i), 4096, 10 + static_cast<uint64_t>(i)), HRD_OK);
        EXPECT_EQ(local.Check("b" + std::to_string(i), 4096, 20 + static_cast<uint64_t>(i)), HRD_OK);
    }
    for (const char* who : {"a", "b"}) {
        const KeyInfoRecord first = local.Info(std::string(who) + "0");
        const KeyInfoRecord second = local.Info(std::string(who) + "1");
        const KeyInfoRecord third = local.Info(std::string(who) + "2");
        ASSERT_EQ(first.status, HRD_OK);
        EXPECT_EQ(first.loc[0], static_cast<int32_t>(local.Id()));
        EXPECT_EQ(second.gva[0], first.gva[0] + 4096) << who;
        EXPECT_EQ(third.gva[0], second.gva[0] + 4096) << who;
    }
    // A replacement through reserved space: the new bytes, at a new place.
    ASSERT_EQ(local.Put("a0", 5000, 30), HRD_OK);
    EXPECT_EQ(local.Check("a0", 5000, 30), HRD_OK);
    EXPECT_NE(local.Info("a0").gva[0], local.Info("a1").gva[0] - 4096);
}

// Placements a reservation cannot serve go the two-phase way, and the placement rules hold.
TEST_F(StoreCluster, PutsAReservationCannotServeAreWrittenInTwoPhases)
{
    StartMeta();
    LocalClient local;
    ASSERT_EQ(local.Start(port_, "host_shm", "32MB"), HRD_OK);
    auto peer = StartPeer("host_shm", "32MB");
    const auto peer_id = static_cast<int32_t>(std::stoi(peer->Ask("id")));
    const auto own_id = static_cast<int32_t>(local.Id());
    ASSERT_EQ(local.Put("mine", 1000, 1), HRD_OK);  // holds a reservation in its own segment now

    struct Case {
        const char* key;
        uint16_t replicas;
        std::vector<int32_t> preferred;
        std::vector<int32_t> where;
    };
    const std::vector<Case> cases = {
        {"on-peer", 1, {peer_id}, {peer_id}},
        {"on-both", 2, {}, {own_id, peer_id}},
        {"named-both", 2, {peer_id, own_id}, {peer_id, own_id}},
        {"big", 1, {}, {own_id}},  // larger than the room left for reservations
    };
    for (const Case& c : cases) {
        const uint64_t size = std::string(c.key) == "big" ? 12 * kMiB : 3000;
        ASSERT_EQ(local.Put(c.key, size, 7, c.replicas, c.preferred), HRD_OK) << c.key;
        EXPECT_EQ(local.Check(c.key, size, 7), HRD_OK) << c.key;
        const KeyInfoRecord info = local.Info(c.key);
        ASSERT_EQ(info.blob_num, c.where.size()) << c.key;
        for (size_t b = 0; b < c.where.size(); ++b) {
            EXPECT_EQ(info.loc[b], c.where[b]) << c.key << " blob " << b;
        }
    }
    EXPECT_EQ(peer->Ask("get on-peer 3000 7"), "0");
}

// A writer killed while it holds reserved space: the service takes the space back with the
// writer's other state (the reservation's own time is set far longer than the test).
TEST_F(StoreCluster, WriterKilledHoldingAReservationGivesItsSpaceBack)
{
    metaEnv_ = {"HOARD_RESERVATION_TTL_MS=600000"};
    StartMeta();
    LocalClient local;
    ASSERT_EQ(local.Start(port_, "host_shm", "32MB"), HRD_OK);
    auto writer = StartPeer("host_shm", "0");
    ASSERT_EQ(writer->Ask("put small 4096 1"), "0");  // reserves about half of the pool's room
    EXPECT_EQ(local.Put("large", 24 * kMiB, 2), HRD_ERR_NO_SPACE) << "the writer's reservation holds the space";
    writer->Kill(SIGKILL);

    const uint64_t give_up = NowMs() + 15000;
    int32_t status = HRD_ERR_NO_SPACE;
    while (status == HRD_ERR_NO_SPACE && NowMs() < give_up) {
        status = local.Put("large", 24 * kMiB, 2);
    }
    EXPECT_EQ(status, HRD_OK) << "space back once the service dropped the dead writer";
    EXPECT_EQ(local.Check("large", 24 * kMiB, 2), HRD_OK);
}

// Two writers holding reservations in one small pool keep writing a working set three times its
// size: reservations shrink and lapse under pressure, and two-phase writes evict.
TEST_F(StoreCluster, NearlyFullPoolKeepsTakingWritesFromReservingClients)
{
    StartMeta(/*high=*/90, /*low=*/70, /*lease_ms=*/100);
    LocalClient local;
    ASSERT_EQ(local.Start(port_, "host_shm", "16MB"), HRD_OK);
    auto writer = StartPeer("host_shm", "0");
    for (int i = 0; i < 24; ++i) {
        ASSERT_EQ(local.Put("l" + std::to_string(i), kMiB, 100 + static_cast<uint64_t>(i)), HRD_OK) << i;
        ASSERT_EQ(writer->Ask("put w" + std::to_string(i) + " " + std::to_string(kMiB) + " " +
                              std::to_string(200 + i)),
                  "0")
            << i;
    }
    EXPECT_EQ(local.Check("l23", kMiB, 123), HRD_OK);
    EXPECT_EQ(local.Check("w23", kMiB, 223), HRD_OK);
    EXPECT_EQ(local.Exists("l0"), 0) << "evicted long ago";
}

// The data server answers only peers that got the segment's access token from the meta service,
// which hands it to registered clients only; a write without it changes nothing.
TEST_F(StoreCluster, DataServerRefusesPeersWithoutTheSegmentToken)
{
    StartMeta();
    LocalClient local;
    ASSERT_EQ(local.Start(port_, "host_tcp", "16MB"), HRD_OK);
    ASSERT_EQ(local.Put("k", 4096, 1), HRD_OK);
    const uint64_t offset = hoard::GvaOffset(local.Info("k").gva[0]);
    EXPECT_TRUE(LookUpDataPeer(port_, local.Id(), /*registered=*/false).host.empty())
        << "no segment addresses for a caller that never registered";
    const DataPeer peer = LookUpDataPeer(port_, local.Id(), /*registered=*/true);
    ASSERT_EQ(peer.token.size(), 16u);

    std::string flipped = peer.token;
    flipped[7] = static_cast<char>(flipped[7] ^ 1);
    struct Case {
        const char* what;
        std::string token;
        int32_t status;
    };
    const std::vector<Case> cases = {
        {"no token", std::string(16, '\0'), HRD_ERR_INVALID_ARGUMENT},
        {"one bit off", flipped, HRD_ERR_INVALID_ARGUMENT},
    };
    std::vector<uint8_t> other(4096);
    hoard_test::FillPattern(other.data(), other.size(), 99);
    for (const Case& c : cases) {
        DataPeer stranger = peer;
        stranger.token = c.token;
        const int fd = hoard::ConnectTcp(peer.host, peer.port, 1000);
        ASSERT_GE(fd, 0);
        hoard::TuneDataSocket(fd, 5000);
        const hoard::WireRequest write = stranger.Request(hoard::WireOp::kWrite, offset, other.size());
        ASSERT_TRUE(hoard::SendBytes(fd, &write, sizeof write)) << c.what;
        hoard::WireReply reply{};
        ASSERT_TRUE(hoard::RecvBytes(fd, &reply, sizeof reply)) << c.what << ": answered before any payload";
        EXPECT_EQ(reply.status, c.status) << c.what;
        hoard::SendBytes(fd, other.data(), other.size());  // meets a closed connection
        uint8_t more = 0;
        EXPECT_FALSE(hoard::RecvBytes(fd, &more, 1)) << c.what << ": the server hangs up";
        close(fd);
        EXPECT_EQ(local.Check("k", 4096, 1), HRD_OK) << c.what << ": nothing written";
    }

    // The token the meta service handed out opens the segment.
    const int fd = hoard::ConnectTcp(peer.host, peer.port, 1000);
    ASSERT_GE(fd, 0);
    hoard::TuneDataSocket(fd, 5000);
    const hoard::WireRequest read = peer.Request(hoard::WireOp::kRead, offset, 4096);
    hoard::WireReply reply{};
    ASSERT_TRUE(hoard::SendBytes(fd, &read, sizeof read));
    ASSERT_TRUE(hoard::RecvBytes(fd, &reply, sizeof reply));
    EXPECT_EQ(reply.status, HRD_OK);
    close(fd);
}

// Connections to the data server are bounded: past the most allowed a new one is closed at
// once, and one idle past the idle time is closed; a client whose pooled connection was closed
// that way carries on over a new one.
TEST_F(StoreCluster, DataServerBoundsItsConnections)
{
    trove_test::ScopedEnv cap("HOARD_DATA_MAX_CONNECTIONS", "2");
    trove_test::ScopedEnv idle("HOARD_DATA_IDLE_MS", "1000");
    StartMeta();
    LocalClient local;
    ASSERT_EQ(local.Start(port_, "host_tcp", "16MB"), HRD_OK);
    ASSERT_EQ(local.Put("k", 4096, 2), HRD_OK);
    const DataPeer peer = LookUpDataPeer(port_, local.Id(), /*registered=*/true);
    const uint64_t offset = hoard::GvaOffset(local.Info("k").gva[0]);

    auto connect = [&] {
        const int fd = hoard::ConnectTcp(peer.host, peer.port, 1000);
        if (fd >= 0) {
            hoard::TuneDataSocket(fd, 10000);
        }
        return fd;
    };
    // One read on fd: whether the server served it.
    auto served = [&](int fd) {
        const hoard::WireRequest read = peer.Request(hoard::WireOp::kRead, offset, 4096);
        hoard::WireReply reply{};
        std::vector<uint8_t> bytes(4096);
        hoard::WireReply trailer{};
        return hoard::SendBytes(fd, &read, sizeof read) && hoard::RecvBytes(fd, &reply, sizeof reply) &&
               reply.status == HRD_OK && hoard::RecvBytes(fd, bytes.data(), bytes.size()) &&
               hoard::RecvBytes(fd, &trailer, sizeof trailer) && trailer.status == HRD_OK;
    };
    // Whether the server closes fd (a read meets its end within the socket time-out).
    auto closed_by_server = [](int fd) {
        uint8_t byte = 0;
        return !hoard::RecvBytes(fd, &byte, 1);
    };

    const int first = connect();
    const int second = connect();
    ASSERT_TRUE(served(first));
    ASSERT_TRUE(served(second));
    const int third = connect();
    ASSERT_GE(third, 0);
    EXPECT_FALSE(served(third)) << "a third connection is refused";
    close(third);
    EXPECT_TRUE(served(first)) << "the first two are still served";
    EXPECT_TRUE(closed_by_server(second)) << "idle past the idle time";
    EXPECT_TRUE(closed_by_server(first)) << "idle past the idle time";
    close(first);
    close(second);

    // A writer on another host; its pooled connection is closed while idle, like any other: its
    // next write carries on over a new one.
    auto writer = StartPeer("host_tcp", "0", "other-host");
    ASSERT_EQ(writer->Ask("put w 4096 1"), "0");
    const int later = connect();
    ASSERT_TRUE(served(later)) << "the writer's connection and this one: within the bound";
    EXPECT_TRUE(closed_by_server(later)) << "and the writer's, idle longer, before it";
    close(later);
    EXPECT_EQ(writer->Ask("put w2 4096 3"), "0");
    EXPECT_EQ(local.Check("w", 4096, 1), HRD_OK);
    EXPECT_EQ(local.Check("w2", 4096, 3), HRD_OK);
}

}  // namespace
