// Partitions between hosts: three etcd members, two meta services with high availability and two
// clients, each a host of its own (a network namespace with one address on a private bridge, see
// net_partition.h), and links cut between them while a client writes (a put every 5 ms) and the
// other holds the segment the objects go to. Each case checks the bytes of every acknowledged
// object afterwards: none wrong, none lost that the store promised to keep, no call hanging.
// Skipped, saying why, without root, iproute2, network namespaces or etcd.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ha_cluster.h"
#include "net_partition.h"

namespace {

using hoard::NowMs;
using hoard_test::NodeProcess;
using hoard_test::TestNet;
using hoard_test::WriteLoop;

constexpr uint64_t kObject = 4096;
constexpr uint64_t kWindowMs = 100;

class Partition : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(hoard_test::kEtcdBinary, X_OK) != 0) {
            GTEST_SKIP() << "no etcd at " << hoard_test::kEtcdBinary << " (scripts/setup installs etcd-server)";
        }
        std::string why;
        if (!net_.Create(why)) {
            GTEST_SKIP() << "network namespaces not available: " << why;
        }
        char pattern[] = "/tmp/hoard_partition_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Hosts other than loopback admit only members: every process of the cluster gets one
        // secret file, as a deployment across hosts does.
        secretFile_ = dir_ + "/cluster.secret";
        {
            std::ofstream secret(secretFile_);
            std::random_device random;
            for (int i = 0; i < 8; ++i) {
                secret << std::hex << random();
            }
        }
        ASSERT_EQ(chmod(secretFile_.c_str(), 0600), 0);
        for (const char* host : {"e1", "e2", "e3", "m1", "m2", "c1", "c2"}) {
            ASSERT_FALSE(net_.AddHost(host).empty()) << "host " << host;
        }
        std::string cluster;
        for (const char* member : {"e1", "e2", "e3"}) {
            cluster += std::string(cluster.empty() ? "" : ",") + member + "=http://" + net_.Address(member) + ":2380";
            etcdUrl_ += std::string(etcdUrl_.empty() ? "" : ",") + "http://" + net_.Address(member) + ":2379";
        }
        for (const char* member : {"e1", "e2", "e3"}) {
            const std::string at = net_.Address(member);
            etcd_.push_back(Start(member, hoard_test::kEtcdBinary,
                                  {"--name", member, "--data-dir", dir_ + "/" + member, "--listen-client-urls",
                                   "http://" + at + ":2379", "--advertise-client-urls", "http://" + at + ":2379",
                                   "--listen-peer-urls", "http://" + at + ":2380", "--initial-advertise-peer-urls",
                                   "http://" + at + ":2380", "--initial-cluster", cluster,
                                   "--initial-cluster-state", "new", "--heartbeat-interval", "20",
                                   "--election-timeout", "200"},
                                  {}));
        }
        hoard::ha::ConfigStoreOptions store;
        store.url = etcdUrl_;
        store.timeout_ms = 500;
        ASSERT_EQ(etcdClient_.Open(store), HRD_OK);
        bool up = false;
        for (const uint64_t give_up = NowMs() + 20000; !up && NowMs() < give_up;) {
            std::string value;
            bool found = false;
            up = etcdClient_.Get("probe", value, found) == HRD_OK;
        }
        ASSERT_TRUE(up) << "the etcd members did not form a cluster";
        for (const char* meta : {"m1", "m2"}) {
            meta_[meta] = Start(meta, HOARD_TEST_META,
                                {net_.Address(meta) + ":50088", "90", "80", "300", etcdUrl_},
                                {"HOARD_CLIENT_TTL_MS=1000", "HOARD_HA_LEASE_TTL_S=2", "HOARD_CONFIG_STORE_TIMEOUT_MS=300"});
        }
        leader_ = AwaitLeader("", 20000);
        ASSERT_FALSE(leader_.empty()) << "no meta service leads";
        // c2 holds the segment the objects go to; c1 writes into it over TCP, with none of its own.
        reader_ = StartClient("c2", "64MB");
        ASSERT_NE(reader_, nullptr);
        writer_ = StartClient("c1", "0");
        ASSERT_NE(writer_, nullptr);
    }

    void TearDown() override
    {
        const char* keep = std::getenv("HOARD_TEST_KEEP_LOGS");
        if (!dir_.empty() && (keep == nullptr || keep[0] != '1')) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        } else if (!dir_.empty()) {
            std::fprintf(stderr, "logs kept in %s\n", dir_.c_str());
        }
    }

    std::unique_ptr<NodeProcess> Start(const std::string& host, const std::string& program,
                                       const std::vector<std::string>& args, std::vector<std::string> env,
                                       bool piped = false)
    {
        env.push_back("HOARD_CLUSTER_SECRET_FILE=" + secretFile_);
        return std::make_unique<NodeProcess>(TestNet::IpCommand(), net_.On(host, program, args), std::move(env),
                                             piped ? "" : dir_ + "/" + host + ".log", piped);
    }

    // A client process on host: "ready 0" once set up, or nullptr.
    std::unique_ptr<NodeProcess> StartClient(const std::string& host, const std::string& dram)
    {
        auto client = Start(host, HOARD_TEST_NODE,
                            {"client", net_.Address("m1") + ":50088", "host_tcp", dram, etcdUrl_, "1"},
                            {"HOARD_HOST_ID=" + host, "HOARD_DATA_ADDRESS=" + net_.Address(host)}, true);
        const std::string ready = client->ReadLine(30000);
        if (ready != "ready 0") {
            ADD_FAILURE() << "client on " << host << ": " << ready;
            return nullptr;
        }
        return client;
    }

    // The host whose meta service the config store names, once it serves ("" after bound_ms).
    std::string AwaitLeader(const std::string& not_this, uint64_t bound_ms)
    {
        for (const uint64_t give_up = NowMs() + bound_ms; NowMs() < give_up;) {
            const std::string host = LeaderHost();
            if (!host.empty() && host != not_this && Serving(host)) {
                return host;
            }
            usleep(20 * 1000);
        }
        return "";
    }

    // The meta service the election key names ("" when none). A call that found a cut-off etcd
    // member is tried again: the next goes to another member.
    std::string LeaderHost()
    {
        std::string value;
        bool found = false;
        int32_t status = HRD_ERR_TIMEOUT;
        for (int attempt = 0; attempt < 3 && status != HRD_OK; ++attempt) {
            status = etcdClient_.Get(hoard::ha::kLeaderKey, value, found);
        }
        if (status != HRD_OK || !found) {
            return "";
        }
        for (const char* meta : {"m1", "m2"}) {
            if (value == net_.Address(meta) + ":50088") {
                return meta;
            }
        }
        return "";
    }

    bool Serving(const std::string& meta)
    {
        return hoard_test::Health(net_.Address(meta) + ":50088", 200) == hoard::meta::HealthReply::SERVING;
    }

    // The writer's put: its status; a put that does not answer in 20 s counts as a hang.
    WriteLoop::PutCall WriterPut()
    {
        return [this](const std::string& key, uint64_t size, uint64_t seed) {
            const std::string answer =
                writer_->Ask("put " + key + " " + std::to_string(size) + " " + std::to_string(seed) + " 1", 20000);
            if (answer == "TIMEOUT" || answer == "EOF") {
                ++hangs_;
                return HRD_ERR_TIMEOUT;
            }
            return static_cast<int32_t>(std::atoi(answer.c_str()));
        };
    }

    hoard_test::CheckCall ReaderCheck()
    {
        return [this](const std::string& key, uint64_t size, uint64_t seed) {
            const std::string answer =
                reader_->Ask("get " + key + " " + std::to_string(size) + " " + std::to_string(seed), 20000);
            return answer == "0" ? HRD_OK : answer == "BAD" ? HRD_ERR_INTERNAL : HRD_ERR_NOT_FOUND;
        };
    }

    // Waits (bounded) for n acknowledged puts of loop.
    static bool Warm(const WriteLoop& loop, size_t n)
    {
        for (const uint64_t give_up = NowMs() + 15000; NowMs() < give_up;) {
            if (loop.Acknowledged() >= n) {
                return true;
            }
            usleep(10 * 1000);
        }
        return false;
    }

    // Counts the failed puts of loop that returned at or after since_ms.
    static size_t FailedSince(const WriteLoop& loop, uint64_t since_ms)
    {
        size_t failed = 0;
        for (const WriteLoop::Put& put : loop.Done()) {
            failed += put.ended_ms >= since_ms && put.status != HRD_OK ? 1 : 0;
        }
        return failed;
    }

    void ExpectKept(const hoard_test::Survey& survey)
    {
        EXPECT_GE(survey.checked, 20u) << "too few acknowledged puts to tell";
        EXPECT_EQ(survey.wrong_bytes, 0u);
        EXPECT_EQ(survey.lost, 0u) << "of " << survey.checked << " acknowledged (" << survey.lost_in_window
                                   << " absent within the window)";
        EXPECT_EQ(hangs_, 0);
    }

    TestNet net_;
    std::string dir_;
    std::string secretFile_;
    std::string etcdUrl_;
    std::vector<std::unique_ptr<NodeProcess>> etcd_;
    std::map<std::string, std::unique_ptr<NodeProcess>> meta_;
    hoard::ha::EtcdClient etcdClient_;
    std::string leader_;
    std::unique_ptr<NodeProcess> reader_;
    std::unique_ptr<NodeProcess> writer_;
    int hangs_ = 0;
};

// The leader loses etcd: it stops serving before another can be elected (never two serving at
// once), the other takes over and writes go on.
TEST_F(Partition, LeaderCutFromEtcdStopsBeforeAnotherLeads)
{
    WriteLoop loop(WriterPut(), "a-", kObject, 4000, 60000);
    ASSERT_TRUE(Warm(loop, 20));
    const std::string old_leader = leader_;
    const std::string other = old_leader == "m1" ? "m2" : "m1";
    const uint64_t cut = NowMs();
    for (const char* member : {"e1", "e2", "e3"}) {
        ASSERT_TRUE(net_.Cut(old_leader, member));
    }
    uint64_t old_stopped = 0;
    uint64_t new_serving = 0;
    int both = 0;
    for (const uint64_t give_up = cut + 20000; NowMs() < give_up && new_serving == 0;) {
        const bool old_serves = Serving(old_leader);
        const bool new_serves = Serving(other);
        both += old_serves && new_serves ? 1 : 0;
        if (!old_serves && old_stopped == 0) {
            old_stopped = NowMs();
        }
        if (new_serves) {
            new_serving = NowMs();
        }
    }
    EXPECT_EQ(both, 0) << "two meta services served at once";
    ASSERT_NE(new_serving, 0u) << "nobody took over";
    ASSERT_NE(old_stopped, 0u);
    EXPECT_LE(old_stopped, new_serving);
    EXPECT_NE(loop.AwaitAcknowledgedAfter(new_serving, 20000), 0u) << "writes did not resume";
    for (const char* member : {"e1", "e2", "e3"}) {
        EXPECT_TRUE(net_.Heal(old_leader, member));
    }
    loop.Stop();
    ExpectKept(hoard_test::SurveyAcknowledged(ReaderCheck(), loop.Done(), kObject, cut, new_serving, kWindowMs, 20000));
}

// A client loses the leader: its calls fail in bounded time; healed, it registers again and
// writes go on. Nothing acknowledged is lost (the objects live in the other client's segment).
TEST_F(Partition, ClientCutFromTheLeaderRejoinsWhenHealed)
{
    WriteLoop loop(WriterPut(), "b-", kObject, 4000, 60000);
    ASSERT_TRUE(Warm(loop, 20));
    const uint64_t cut = NowMs();
    ASSERT_TRUE(net_.Cut("c1", leader_));
    // Cut for longer than the client time-out: the leader drops the writer meanwhile.
    for (const uint64_t until = cut + 3000; NowMs() < until || FailedSince(loop, cut) < 2;) {
        ASSERT_LT(NowMs(), cut + 30000) << "puts neither fail nor hang";
        usleep(50 * 1000);
    }
    ASSERT_TRUE(net_.Heal("c1", leader_));
    const uint64_t healed = NowMs();
    EXPECT_NE(loop.AwaitAcknowledgedAfter(healed, 20000), 0u) << "the writer did not rejoin";
    EXPECT_EQ(LeaderHost(), leader_) << "a client's partition changed the leader";
    loop.Stop();
    ExpectKept(hoard_test::SurveyAcknowledged(ReaderCheck(), loop.Done(), kObject, NowMs(), 0, kWindowMs, 20000));
}

// The leader loses every client but keeps etcd: nobody else is promoted (it still holds its
// lease), clients keep trying without hanging, and once healed they register again and write on.
// The leader drops clients it has not heard from for the client time-out, and the objects of the
// segment it dropped with them: only objects written after the heal are promised here.
TEST_F(Partition, LeaderCutFromEveryClientIsNotReplaced)
{
    WriteLoop loop(WriterPut(), "c-", kObject, 4000, 60000);
    ASSERT_TRUE(Warm(loop, 20));
    const std::string other = leader_ == "m1" ? "m2" : "m1";
    const uint64_t cut = NowMs();
    ASSERT_TRUE(net_.Cut(leader_, "c1"));
    ASSERT_TRUE(net_.Cut(leader_, "c2"));
    int promoted = 0;
    for (const uint64_t until = cut + 6000; NowMs() < until;) {  // three election leases
        promoted += LeaderHost() != leader_ || Serving(other) ? 1 : 0;
        usleep(50 * 1000);
    }
    EXPECT_EQ(promoted, 0) << "a follower was promoted while the leader kept etcd";
    EXPECT_GE(FailedSince(loop, cut), 1u) << "the writer's puts kept succeeding";
    ASSERT_TRUE(net_.Heal(leader_, "c1"));
    ASSERT_TRUE(net_.Heal(leader_, "c2"));
    const uint64_t healed = NowMs();
    EXPECT_NE(loop.AwaitAcknowledgedAfter(healed, 20000), 0u) << "writes did not resume";
    loop.Stop();
    ExpectKept(hoard_test::SurveyAcknowledged(ReaderCheck(), loop.Done(), kObject, 0, healed, kWindowMs, 20000));
}

// One of three etcd members (the first one every service and client tries) goes: the quorum
// holds, the leader keeps its lease through the others and nothing is lost or interrupted for long.
TEST_F(Partition, MinorityOfEtcdCutChangesNothing)
{
    WriteLoop loop(WriterPut(), "d-", kObject, 4000, 60000);
    ASSERT_TRUE(Warm(loop, 20));
    const uint64_t cut = NowMs();
    ASSERT_TRUE(net_.Isolate("e1", true));
    for (const uint64_t until = cut + 4000; NowMs() < until;) {  // two election leases
        usleep(50 * 1000);
    }
    EXPECT_EQ(LeaderHost(), leader_);
    EXPECT_TRUE(Serving(leader_));
    EXPECT_NE(loop.AwaitAcknowledgedAfter(cut + 4000, 20000), 0u) << "writes stopped";
    ASSERT_TRUE(net_.Isolate("e1", false));
    loop.Stop();
    ExpectKept(hoard_test::SurveyAcknowledged(ReaderCheck(), loop.Done(), kObject, NowMs(), 0, kWindowMs, 20000));
}

}  // namespace
