// Meta services with high availability: a real etcd (started here on loopback, free ports, a
// temporary data directory), two meta service processes sharing it, and this process's client
// finding the leader through the config store. Skipped when no etcd binary is installed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include <httplib.h>

#include <functional>
#include <set>
#include <utility>

#include "events/block_hash.h"
#include "ha/leader_election.h"
#include "ha/meta_persister.h"
#include "ha_cluster.h"
#include "kv_event_stream.h"
#include "member_registration.h"
#include "meta/meta_store.h"
#include "meta_process/meta_config_check.h"
#include "records/config_store_url.h"
#include "support/client_secret.h"
#include "support/service_run.h"

namespace {

using namespace hoard::client;
using hoard::NowMs;
using hoard_test::NodeProcess;

using hoard_test::AwaitLeader;
using hoard_test::EtcdServer;
using hoard_test::HaClient;
using hoard_test::Health;
using hoard_test::MetaNode;
using hoard_test::StartMeta;
using hoard_test::WriteLoop;
constexpr const char* kEtcd = hoard_test::kEtcdBinary;

class MetaFailover : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(kEtcd, X_OK) != 0) {
            GTEST_SKIP() << "no etcd at " << kEtcd << " (scripts/setup installs etcd-server)";
        }
        ASSERT_TRUE(etcd_.Start()) << "etcd did not start on loopback";
    }

    EtcdServer etcd_;
};

TEST_F(MetaFailover, OneLeaderServesAndTheOtherTakesOverWhenItIsKilled)
{
    MetaNode a = StartMeta(etcd_);
    MetaNode b = StartMeta(etcd_);
    const std::string first = AwaitLeader(etcd_);
    ASSERT_TRUE(first == a.Address() || first == b.Address()) << "leader '" << first << "'";
    MetaNode& leader = first == a.Address() ? a : b;
    MetaNode& follower = first == a.Address() ? b : a;
    EXPECT_EQ(hoard_test::HealthOnceUp(follower.Address()), hoard::meta::HealthReply::NOT_SERVING);
    {
        // A follower answers every call, but with a clear refusal.
        auto stub = hoard::meta::MetaService::NewStub(
            grpc::CreateChannel(follower.Address(), grpc::InsecureChannelCredentials()));
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(1000));
        hoard::meta::RegisterClientReply reply;
        const grpc::Status status = stub->RegisterClient(&context, hoard::meta::RegisterClientRequest(), &reply);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_NE(status.error_message().find("not the leader"), std::string::npos) << status.error_message();
    }

    HaClient client;
    ASSERT_EQ(client.Start(etcd_.Url()), HRD_OK);
    const uint64_t sizes[] = {100000, 1, 4096, 777777};
    // A new leader hands out space only once its predecessor's writers surely stopped.
    for (uint64_t i = 0; i < 4; ++i) {
        ASSERT_EQ(client.PutSoon("before-" + std::to_string(i), sizes[i], 10 + i), HRD_OK);
    }
    ASSERT_EQ(client.Put("removed", 5000, 3), HRD_OK);
    // A removal is answered once durable, and so is every record written before it.
    ASSERT_EQ(client.Remove("removed"), HRD_OK);

    leader.process->Kill(SIGKILL);
    const uint64_t killed = NowMs();
    const std::string second = AwaitLeader(etcd_, first);
    EXPECT_EQ(second, follower.Address());
    EXPECT_LT(NowMs() - killed, 5000u) << "a one-second election lease";

    EXPECT_EQ(client.PutSoon("after", 70000, 2), HRD_OK);
    EXPECT_EQ(client.Check("after", 70000, 2), HRD_OK);
    // The objects of the old leader come back, byte-exact, once the segment is mounted again
    // (which the new put above needed as well); the removed one does not.
    for (uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(client.Check("before-" + std::to_string(i), sizes[i], 10 + i), HRD_OK) << i;
    }
    EXPECT_EQ(client.Check("removed", 5000, 3), HRD_ERR_NOT_FOUND);
    EXPECT_EQ(client.Put("removed", 6000, 4), HRD_OK);
    EXPECT_EQ(client.Check("removed", 6000, 4), HRD_OK);
    // An orderly stop (and, in sanitizer builds, nothing to report).
    EXPECT_EQ(follower.process->Kill(SIGTERM), 0);
}

// A meta service of the group with its KV events (and their replay) and its HTTP face on.
struct ObservedNode {
    MetaNode meta;
    std::string events;
    std::string replay;
    int metrics_port = 0;
};

ObservedNode StartObservedMeta(const EtcdServer& etcd)
{
    ObservedNode node;
    node.events = "tcp://127.0.0.1:" + std::to_string(hoard_test::FreePort());
    node.replay = "tcp://127.0.0.1:" + std::to_string(hoard_test::FreePort());
    node.metrics_port = hoard_test::FreePort();
    node.meta = StartMeta(etcd, 300,
                          {"kv_events_endpoint=" + node.events,
                           "metrics_url=http://127.0.0.1:" + std::to_string(node.metrics_port)},
                          {"HOARD_KV_EVENTS_REPLAY_ENDPOINT=" + node.replay});
    return node;
}

// /health of a node: the status (-1 without an answer) and the body.
std::pair<int, std::string> HttpHealth(const ObservedNode& node)
{
    httplib::Client http("127.0.0.1", node.metrics_port);
    http.set_connection_timeout(2);
    http.set_read_timeout(2);
    auto reply = http.Get("/health");
    return reply ? std::make_pair(reply->status, reply->body) : std::make_pair(-1, std::string());
}

// Polls /health (bounded) until its body holds every one of parts; the last answer.
std::pair<int, std::string> AwaitHealth(const ObservedNode& node, const std::vector<std::string>& parts,
                                        uint64_t bound_ms = 10000)
{
    const uint64_t give_up = NowMs() + bound_ms;
    std::pair<int, std::string> health;
    for (;;) {
        health = HttpHealth(node);
        bool all = true;
        for (const std::string& part : parts) all = all && health.second.find(part) != std::string::npos;
        if (all || NowMs() >= give_up) return health;
        usleep(50 * 1000);
    }
}

// A KV-aware router following one meta service's stream: applies the batches in sequence order
// and asks the replay endpoint for any it missed.
class Router {
public:
    Router(const ObservedNode& node) : replay_(node.replay), subscriber_(node.events, "") {}
    bool connected() const { return subscriber_.connected(); }

    // Reads the stream until done(index) holds or bound_ms pass.
    bool FollowUntil(const std::function<bool(const hoard_test::BlockIndex&)>& done, uint64_t bound_ms)
    {
        const uint64_t give_up = NowMs() + bound_ms;
        while (!done(index_)) {
            const uint64_t now = NowMs();
            if (now >= give_up) return false;
            std::vector<std::string> frames = subscriber_.Receive(static_cast<int>(give_up - now));
            if (frames.size() != 3 || frames[1].size() != 8) continue;
            const uint64_t sequence = hoard_test::BigEndian(frames[1]);
            if (sequence > next_) {
                // Missed some: vLLM's subscribers ask the replay endpoint for them.
                const hoard_test::ReplayAnswer answer = hoard_test::Replay(replay_, next_);
                EXPECT_TRUE(answer.ended && answer.well_formed);
                for (const auto& [replayed, payload] : answer.batches) {
                    if (replayed == next_) Apply(payload);
                }
                ++replays_;
            }
            if (sequence == next_) Apply(frames[2]);
        }
        return true;
    }

    const hoard_test::BlockIndex& index() const { return index_; }
    uint64_t next() const { return next_; }

private:
    void Apply(const std::string& payload)
    {
        const auto batch = hoard_test::Decode(payload);
        EXPECT_TRUE(batch && index_.Apply(*batch)) << "a batch a router cannot read";
        ++next_;
    }

    std::string replay_;
    hoard_test::Subscriber subscriber_;
    hoard_test::BlockIndex index_;
    uint64_t next_ = 0;
    int replays_ = 0;
};

TEST_F(MetaFailover, ARouterFollowingTheNewLeaderEndsWithItsStoreContents)
{
    ObservedNode a = StartObservedMeta(etcd_);
    ObservedNode b = StartObservedMeta(etcd_);
    const std::string first = AwaitLeader(etcd_);
    ASSERT_TRUE(first == a.meta.Address() || first == b.meta.Address()) << "leader '" << first << "'";
    ObservedNode& leader = first == a.meta.Address() ? a : b;
    ObservedNode& follower = first == a.meta.Address() ? b : a;

    // /health tells the roles and where the leader is.
    const std::string names_leader = "\"leader\": \"" + first + "\"";
    auto health = AwaitHealth(follower, {names_leader});
    EXPECT_EQ(health.first, 503);
    EXPECT_EQ(health.second, "{\"serving\": false, \"reason\": \"not the leader\", \"role\": \"follower\", " +
                                 names_leader + ", \"config_store_reachable\": true, \"clients\": 0, "
                                 "\"segments\": 0, \"objects\": 0}\n");
    health = HttpHealth(leader);
    EXPECT_EQ(health.first, 200);
    EXPECT_EQ(health.second.rfind("{\"serving\": true, \"role\": \"leader\", " + names_leader +
                                      ", \"config_store_reachable\": true, ", 0),
              0u)
        << health.second;

    // The router follows the member that will lead next (it publishes nothing until then).
    Router router(follower);
    ASSERT_TRUE(router.connected());

    HaClient client;
    ASSERT_EQ(client.Start(etcd_.Url()), HRD_OK);
    const std::vector<std::string> kept{"1001", "0xbeef", "model/7b/block-3", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"};
    for (size_t i = 0; i < kept.size(); ++i) {
        ASSERT_EQ(client.PutSoon(kept[i], 4096 * (i + 1), 20 + i), HRD_OK) << kept[i];
    }
    ASSERT_EQ(client.Put("removed", 5000, 3), HRD_OK);
    ASSERT_EQ(client.Remove("removed"), HRD_OK);

    leader.meta.process->Kill(SIGKILL);
    ASSERT_EQ(AwaitLeader(etcd_, first), follower.meta.Address());
    ASSERT_EQ(client.PutSoon("after", 70000, 2), HRD_OK);
    // What the new leader's store holds: the old objects back (their segment is mounted again),
    // the new one, not the removed one.
    std::set<std::string> expected;
    for (size_t i = 0; i < kept.size(); ++i) {
        ASSERT_EQ(client.Check(kept[i], 4096 * (i + 1), 20 + i), HRD_OK) << kept[i];
        expected.insert(std::to_string(hoard::events::BlockHashOfKey(kept[i]).low64));
    }
    expected.insert(std::to_string(hoard::events::BlockHashOfKey("after").low64));
    ASSERT_EQ(client.Check("removed", 5000, 3), HRD_ERR_NOT_FOUND);

    const bool converged = router.FollowUntil([&](const hoard_test::BlockIndex& index) { return index.blocks == expected; }, 15000);
    EXPECT_TRUE(converged) << "the router knows " << router.index().blocks.size() << " blocks, the store holds "
                           << expected.size();
    // The new leader's stream begins by voiding what anyone knew of the old one.
    ASSERT_FALSE(router.index().types.empty());
    EXPECT_EQ(router.index().types.front(), "AllBlocksCleared");
    EXPECT_EQ(router.index().clears, 1u);

    health = HttpHealth(follower);
    EXPECT_EQ(health.first, 200);
    EXPECT_EQ(health.second, "{\"serving\": true, \"role\": \"leader\", \"leader\": \"" + follower.meta.Address() +
                                 "\", \"config_store_reachable\": true, \"clients\": 1, \"segments\": 1, "
                                 "\"objects\": 5}\n");
    EXPECT_EQ(follower.meta.process->Kill(SIGTERM), 0);
}

TEST_F(MetaFailover, LeaderCutOffFromEtcdStopsServingAndClientsGetStatusesInTime)
{
    MetaNode a = StartMeta(etcd_);
    ASSERT_EQ(AwaitLeader(etcd_), a.Address());
    HaClient client;
    ASSERT_EQ(client.Start(etcd_.Url(), 300), HRD_OK);
    ASSERT_EQ(client.PutSoon("k", 4096, 1), HRD_OK);

    etcd_.Kill();
    const uint64_t cut = NowMs();
    // Its lease can no longer be kept alive: within the lease's second it stops serving.
    uint64_t stopped = 0;
    while (NowMs() - cut < 5000 && stopped == 0) {
        if (Health(a.Address()) == hoard::meta::HealthReply::NOT_SERVING) {
            stopped = NowMs();
        }
        usleep(20 * 1000);
    }
    ASSERT_NE(stopped, 0u) << "still serving 5 s after etcd went away";
    EXPECT_LE(stopped - cut, 1500u);

    const uint64_t before = NowMs();
    EXPECT_LT(client.Put("k2", 4096, 2), 0);
    EXPECT_LT(client.Check("k", 4096, 1), 0);
    EXPECT_LT(NowMs() - before, 8000u) << "every call ends within its deadlines";

    HaClient late;
    const uint64_t setup = NowMs();
    EXPECT_LT(late.Start(etcd_.Url(), 300), 0);
    EXPECT_LT(NowMs() - setup, 5000u);
    EXPECT_EQ(a.process->Kill(SIGTERM), 0) << "stops in order even without etcd";
}

// A client made by hand, to hold a call in flight at a chosen moment.
class RawClient {
public:
    explicit RawClient(const std::string& address)
        : stub_(hoard::meta::MetaService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()))),
          port_(static_cast<uint16_t>(std::stoul(address.substr(address.rfind(':') + 1))))
    {
    }

    bool Register()
    {
        hoard::meta::RegisterClientRequest request;
        hoard::meta::RegisterClientReply reply;
        if (!hoard_test::RegisterWithSecret(*stub_, hoard_test::ServiceSecret(port_), request, reply).ok() ||
            reply.status() != HRD_OK) {
            return false;
        }
        id_ = reply.client_id();
        run_ = reply.service_run();
        secret_ = reply.client_secret();
        return true;
    }

    // Space for key; its write id, or 0.
    uint64_t Start(const std::string& key, uint64_t size)
    {
        grpc::ClientContext context;
        Prepare(context, 2000);
        hoard::meta::PutStartRequest request;
        request.set_client_id(id_);
        request.set_replica_num(1);
        request.add_items()->set_key(key);
        request.mutable_items(0)->set_size(size);
        hoard::meta::PutStartReply reply;
        if (!stub_->PutStart(&context, request, &reply).ok() || reply.status() != HRD_OK ||
            reply.slots(0).status() != HRD_OK) {
            return 0;
        }
        return reply.slots(0).write_id();
    }

    // The finish's transport status; reply_status gets the service's own.
    grpc::Status Finish(const std::string& key, uint64_t write_id, uint64_t deadline_ms, int32_t& reply_status)
    {
        grpc::ClientContext context;
        Prepare(context, deadline_ms);
        hoard::meta::PutFinishRequest request;
        request.set_client_id(id_);
        auto* item = request.add_items();
        item->set_key(key);
        item->set_write_id(write_id);
        item->add_checks()->set_page_sum(1);
        hoard::meta::StatusList reply;
        const grpc::Status status = stub_->PutFinish(&context, request, &reply);
        reply_status = reply.status();
        return status;
    }

private:
    void Prepare(grpc::ClientContext& context, uint64_t deadline_ms)
    {
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(deadline_ms));
        context.AddMetadata(hoard::kServiceRunMetadata, std::to_string(run_));
        context.AddMetadata(hoard::kClientSecretMetadata, secret_);
    }

    std::unique_ptr<hoard::meta::MetaService::Stub> stub_;
    uint16_t port_;
    uint32_t id_ = 0;
    uint64_t run_ = 0;
    std::string secret_;
};

// SIGSTOP of the leader until another one leads, then SIGCONT: the old leader applies and
// acknowledges nothing it got meanwhile (its finished-put counter stays), and with puts answered
// once on record (HOARD_HA_SYNC_PUTS=1) a fresh client reads every object whose put returned 0.
TEST_F(MetaFailover, PausedLeaderAcknowledgesNothingAfterItsLease)
{
    const std::vector<std::string> sync{"HOARD_HA_SYNC_PUTS=1"};
    MetaNode a = StartMeta(etcd_, 300, {}, sync);
    MetaNode b = StartMeta(etcd_, 300, {}, sync);
    const std::string first = AwaitLeader(etcd_);
    ASSERT_FALSE(first.empty());
    MetaNode& leader = first == a.Address() ? a : b;
    EXPECT_EQ(hoard_test::MetricOf(leader, "hoard_meta_takeover_space_held"), 0)
        << "a fresh cluster has no clients to wait for";
    EXPECT_GT(hoard_test::MetricOf(leader, "hoard_meta_leader_term"), 0);

    HaClient writer;
    ASSERT_EQ(writer.Start(etcd_.Url()), HRD_OK);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(writer.PutSoon("before-" + std::to_string(i), 4096, 500 + i), HRD_OK);
    }
    RawClient raw(leader.Address());
    ASSERT_TRUE(raw.Register());
    const uint64_t write_id = raw.Start("late", 4096);
    ASSERT_NE(write_id, 0u);
    const double finished_before = hoard_test::MetricOf(leader, "hoard_meta_puts_finished_total");
    ASSERT_GE(finished_before, 20);

    const uint64_t stopping = NowMs();
    ASSERT_TRUE(leader.process->Stop());
    const uint64_t stopped = NowMs();
    // A finish waiting in the paused leader's socket, and the writer's next put.
    grpc::Status late_status;
    int32_t late_reply = HRD_OK;
    std::thread late([&] { late_status = raw.Finish("late", write_id, 30000, late_reply); });
    WriteLoop loop(writer, "during-", 4096, 3000, 30000);
    const std::string second = AwaitLeader(etcd_, first, 15000);
    EXPECT_FALSE(second.empty()) << "no new leader while the old one is paused";
    EXPECT_NE(loop.AwaitAcknowledgedAfter(stopped, 15000), 0u) << "writes do not resume at the new leader";
    leader.process->Signal(SIGCONT);
    late.join();
    EXPECT_FALSE(late_status.ok() && late_reply == HRD_OK) << "the resumed leader acknowledged a finish";
    EXPECT_EQ(late_status.error_code(), grpc::StatusCode::UNAVAILABLE) << late_status.error_message();
    EXPECT_EQ(Health(first), hoard::meta::HealthReply::NOT_SERVING);
    EXPECT_EQ(hoard_test::MetricOf(leader, "hoard_meta_puts_finished_total"), finished_before)
        << "the resumed leader finished a put after its lease";
    loop.Stop();

    std::vector<WriteLoop::Put> puts = loop.Done();
    for (int i = 0; i < 20; ++i) {
        puts.push_back({"before-" + std::to_string(i), static_cast<uint64_t>(500 + i), 0, 0, HRD_OK});
    }
    HaClient reader;
    ASSERT_EQ(reader.Start(etcd_.Url()), HRD_OK);
    const hoard_test::Survey survey = hoard_test::SurveyAcknowledged(reader, puts, 4096, stopping, stopped, 0, 10000);
    EXPECT_GT(survey.checked, 20u);
    EXPECT_EQ(survey.wrong_bytes, 0u);
    EXPECT_EQ(survey.lost + survey.lost_in_window, 0u) << "of " << survey.checked << " acknowledged puts";
}

// Rounds of SIGKILL of the leader under a write loop: every object acknowledged at least the
// journal's flush window before the kill survives with its bytes, nothing reads back wrong, and
// writes resume without anyone waiting a fixed client time-out.
TEST_F(MetaFailover, KilledLeaderKeepsEveryObjectAcknowledgedBeforeTheWindow)
{
    constexpr uint64_t kWindowMs = 100;
    std::vector<MetaNode> nodes;
    nodes.push_back(StartMeta(etcd_));
    nodes.push_back(StartMeta(etcd_));
    HaClient writer;
    std::string leader = AwaitLeader(etcd_);
    ASSERT_FALSE(leader.empty());
    ASSERT_EQ(writer.Start(etcd_.Url()), HRD_OK);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        WriteLoop loop(writer, "r" + std::to_string(round) + "-", 4096, 3000, 30000);
        const uint64_t warm = NowMs();
        while (loop.Acknowledged() < 20 && NowMs() - warm < 10000) {
            usleep(10 * 1000);
        }
        ASSERT_GE(loop.Acknowledged(), 20u);
        auto victim = std::find_if(nodes.begin(), nodes.end(), [&](const MetaNode& n) { return n.Address() == leader; });
        ASSERT_NE(victim, nodes.end());
        const uint64_t killing = NowMs();
        victim->process->Kill(SIGKILL);
        const uint64_t killed = NowMs();
        const std::string next = AwaitLeader(etcd_, leader, 15000);
        ASSERT_FALSE(next.empty());
        EXPECT_NE(loop.AwaitAcknowledgedAfter(killed, 15000), 0u) << "writes do not resume";
        loop.Stop();
        *victim = StartMeta(etcd_);  // a standby again for the next round
        leader = next;

        HaClient reader;
        ASSERT_EQ(reader.Start(etcd_.Url()), HRD_OK);
        const hoard_test::Survey survey =
            hoard_test::SurveyAcknowledged(reader, loop.Done(), 4096, killing, killed, kWindowMs, 10000);
        EXPECT_EQ(survey.wrong_bytes, 0u);
        EXPECT_EQ(survey.lost, 0u) << "of " << survey.checked << " acknowledged puts ("
                                   << survey.lost_in_window << " within the window)";
    }
}

// A leader whose lease was not confirmed in time for a moment (a slow keep-alive) and then is
// again keeps the records it could not write meanwhile: it still serves those objects.
TEST_F(MetaFailover, JournalKeepsRecordsWhileTheLeaseIsUnconfirmed)
{
    hoard::ha::ConfigStoreOptions options;
    options.url = etcd_.Url();
    options.timeout_ms = 500;
    hoard::ha::EtcdClient etcd;
    ASSERT_EQ(etcd.Open(options), HRD_OK);
    // The election key, as a leader holds it: its create revision is the fence.
    etcdserverpb::TxnRequest create;
    auto* put = create.add_success()->mutable_request_put();
    put->set_key(hoard::ha::kLeaderKey);
    put->set_value("test");
    etcdserverpb::TxnResponse created;
    ASSERT_EQ(etcd.Txn(create, created), HRD_OK);
    const int64_t revision = created.header().revision();

    hoard::meta::MetaStore store(hoard::meta::MetaOptions{});
    std::atomic<int64_t> fence{0};
    std::atomic<int> lost{0};
    hoard::ha::MetaPersister persister(etcd, store, [&] { return fence.load(); }, [&] { ++lost; });
    persister.Start();
    hoard::meta::StoredObject object;
    object.size = 10;
    object.replicas.push_back({77, 0, true, 1, 2});
    persister.Stored("kept", object);
    EXPECT_FALSE(persister.WaitDurable(300)) << "written without a confirmed lease";
    fence.store(revision);
    EXPECT_TRUE(persister.WaitDurable(5000)) << "the record was dropped while the lease was unconfirmed";
    std::vector<hoard::meta::MetaStore::RecoveredObject> loaded;
    ASSERT_EQ(persister.Load(loaded), HRD_OK);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].key, "kept");
    EXPECT_EQ(lost.load(), 0);
    persister.Stop();
}

// A batch of records in flight when its leader stepped down and was elected again under a new
// term fails its guard (the old term's fence): that says nothing about the new term, which must
// not be told it has lost its place.
TEST_F(MetaFailover, JournalBatchOfAnEndedTermDoesNotDeposeTheNextTerm)
{
    hoard::ha::ConfigStoreOptions options;
    options.url = etcd_.Url();
    options.timeout_ms = 500;
    hoard::ha::EtcdClient etcd;
    ASSERT_EQ(etcd.Open(options), HRD_OK);
    etcdserverpb::TxnRequest create;
    auto* put = create.add_success()->mutable_request_put();
    put->set_key(hoard::ha::kLeaderKey);
    put->set_value("test");
    etcdserverpb::TxnResponse created;
    ASSERT_EQ(etcd.Txn(create, created), HRD_OK);
    const int64_t current = created.header().revision();

    hoard::meta::MetaStore store(hoard::meta::MetaOptions{});
    std::atomic<int> lost{0};
    std::atomic<int> batches{0};
    hoard::ha::MetaPersister* self = nullptr;
    // The first batch goes out under an ended term (its fence no longer guards the key); the
    // term ends (journal cleared) while it is in flight. Later batches carry the current fence.
    hoard::ha::MetaPersister persister(
        etcd, store,
        [&]() -> int64_t {
            if (batches.fetch_add(1) == 0) {
                self->Clear();
                return current - 1;
            }
            return current;
        },
        [&] { ++lost; });
    self = &persister;
    persister.Start();
    hoard::meta::StoredObject object;
    object.size = 10;
    object.replicas.push_back({77, 0, true, 1, 2});
    persister.Stored("old-term", object);
    // The next term's first record: written under the current fence once the old batch is over.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 100 && batches.load() == 0; ++i) {
            persister.WaitDurable(50);
        }
        return batches.load() > 0;
    }());
    persister.Stored("new-term", object);
    EXPECT_TRUE(persister.WaitDurable(5000));
    persister.Stop();
    EXPECT_EQ(lost.load(), 0) << "the new term was deposed by a batch of the ended one";
    std::vector<hoard::meta::MetaStore::RecoveredObject> loaded;
    ASSERT_EQ(persister.Load(loaded), HRD_OK);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].key, "new-term");
}

// Elections and step-downs of candidates driven directly, as they happen.
class ElectionLog {
public:
    hoard::ha::LeaderElection::Callbacks Callbacks()
    {
        hoard::ha::LeaderElection::Callbacks callbacks;
        callbacks.elected = [this](int64_t) { return Count(elected_); };
        callbacks.lost = [this] { Count(lost_); };
        return callbacks;
    }
    // True once there have been that many elections and step-downs (false after timeout_ms).
    bool Await(int elected, int lost, uint64_t timeout_ms)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return elected_ >= elected && lost_ >= lost; });
    }

private:
    bool Count(int& counter)
    {
        std::lock_guard lock(mutex_);
        ++counter;
        changed_.notify_all();
        return true;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int elected_ = 0;
    int lost_ = 0;
};

// A leader steps down while the election key is still held under its lease (a guarded write
// failed, or etcd came back just after the leader's own reckoning of its lease ran out). It must
// free the place: a lease it keeps alive would hold the key, and no candidate, itself included,
// could ever lead again.
TEST_F(MetaFailover, LeaderThatStepsDownFreesItsPlace)
{
    hoard::ha::ConfigStoreOptions store;
    store.url = etcd_.Url();
    store.timeout_ms = 500;
    hoard::ha::EtcdClient etcd_a;
    hoard::ha::EtcdClient etcd_b;
    ASSERT_EQ(etcd_a.Open(store), HRD_OK);
    ASSERT_EQ(etcd_b.Open(store), HRD_OK);
    hoard::ha::ElectionOptions options;
    options.key = hoard::ha::kLeaderKey;
    options.lease_ttl_s = 1;
    ElectionLog log;
    hoard::ha::LeaderElection a(etcd_a, options, log.Callbacks());
    a.Start("a");
    ASSERT_TRUE(log.Await(1, 0, 10000)) << "a alone is not elected";
    hoard::ha::LeaderElection b(etcd_b, options, log.Callbacks());
    b.Start("b");

    a.Lost();
    ASSERT_TRUE(log.Await(1, 1, 10000)) << "a did not step down";
    EXPECT_TRUE(log.Await(2, 1, 10000)) << "nobody leads: the key stays held by a's lease";
    b.Stop();
    a.Stop();
}

TEST(ConfigStoreUrl, SetupRefusesHighAvailabilityWithoutAUsableUrl)
{
    struct Case {
        const char* url;
        int32_t expected;
    };
    const Case cases[] = {
        {"127.0.0.1:2379", HRD_OK},
        {"http://127.0.0.1:2379,https://etcd-2.local:2379", HRD_OK},
        {"http://[::1]:2379", HRD_OK},
        {"", HRD_ERR_INVALID_ARGUMENT},
        {"etcd", HRD_ERR_INVALID_ARGUMENT},
        {"ftp://127.0.0.1:2379", HRD_ERR_INVALID_ARGUMENT},
        {"http://127.0.0.1:0", HRD_ERR_INVALID_ARGUMENT},
        {"http://127.0.0.1:2379,", HRD_ERR_INVALID_ARGUMENT},
        {"http://127.0.0.1:2379;http://127.0.0.2:2379", HRD_ERR_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        hrd_meta_service_config_t config = create_default_meta_config();
        config.ha_enable = true;
        std::snprintf(config.config_store_url, sizeof config.config_store_url, "%s", c.url);
        EXPECT_EQ(vor::hrd::CheckMetaConfig(config), c.expected) << "'" << c.url << "'";
        if (c.url[0] == '\0' || c.expected == HRD_OK) {
            continue;  // an empty url is a client without config store; valid ones would connect
        }
        local_config client_config = create_default_local_config();
        std::snprintf(client_config.config_store_url, sizeof client_config.config_store_url, "%s", c.url);
        ClientCore* client = CreateClient();
        const int32_t status = ClientSetup(client, &client_config);
        DestroyClient(client);
        EXPECT_EQ(status, HRD_ERR_INVALID_ARGUMENT) << "client with '" << c.url << "'";
    }
}

TEST(ConfigStoreUrl, EndpointsComeOutInOrderWithTheirScheme)
{
    const char* url = "etcd-1:2379,https://[::1]:2380";
    char host[64];
    uint16_t port = 0;
    bool tls = true;
    ASSERT_EQ(hrd_config_store_endpoint(url, 0, host, sizeof host, &port, &tls), HRD_OK);
    EXPECT_EQ(std::string(host), "etcd-1");
    EXPECT_EQ(port, 2379);
    EXPECT_FALSE(tls);
    ASSERT_EQ(hrd_config_store_endpoint(url, 1, host, sizeof host, &port, &tls), HRD_OK);
    EXPECT_EQ(std::string(host), "[::1]");
    EXPECT_EQ(port, 2380);
    EXPECT_TRUE(tls);
    EXPECT_EQ(hrd_config_store_endpoint(url, 2, host, sizeof host, &port, &tls), HRD_ERR_NOT_FOUND);
}

}  // namespace
