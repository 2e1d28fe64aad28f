// Reads from a segment owner that stopped answering (descheduled, SIGSTOP, a hung host): the
// reader gives up on it after one I/O time-out and reads another replica, within the read lease.
// A connection taken from the pool is tried again on a new one only when the owner had closed it;
// an owner that is silent on one connection is silent on the next, and a second wait would use up
// the lease the other replica is read under.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "hoard_pattern.h"
#include "inner/client_api.h"
#include "node_process.h"
#include "pattern_client_calls.h"
#include "support/clock.h"

namespace {

using namespace hoard::client;
using hoard_test::NodeProcess;

constexpr uint64_t kObjectBytes = 256 * 1024;

class StalledOwner : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = hoard_test::FreePort();
        // Read leases of 2 s: a reader must be done within 1.8 s of its lookup. Stopped peers stay
        // registered for the whole test.
        meta_ = std::make_unique<NodeProcess>(
            HOARD_TEST_META, std::vector<std::string>{std::to_string(port_), "90", "80", "2000"},
            std::vector<std::string>{"HOARD_CLIENT_TTL_MS=10000"});
        ASSERT_TRUE(meta_->running());
    }

    void TearDown() override
    {
        DestroyClient(client_);
        for (auto& peer : peers_) {
            peer->Kill(SIGKILL);
        }
        if (meta_->running()) {
            EXPECT_EQ(meta_->Kill(SIGTERM), 0);
        }
    }

    // A client process that pretends to live on host_id, so that its bytes move over TCP.
    NodeProcess& StartPeer(const std::string& host_id)
    {
        peers_.push_back(std::make_unique<NodeProcess>(
            HOARD_TEST_NODE, std::vector<std::string>{"client", std::to_string(port_), "host_tcp", "16MB"},
            std::vector<std::string>{"HOARD_HOST_ID=" + host_id}));
        EXPECT_EQ(peers_.back()->ReadLine(), "ready 0");
        return *peers_.back();
    }

    // This process's client, with data I/O time-outs of timeout_seconds.
    int32_t StartLocal(uint32_t timeout_seconds = 1)
    {
        local_config config = create_default_local_config();
        std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "127.0.0.1:%d", port_);
        std::snprintf(config.protocol, sizeof config.protocol, "host_tcp");
        std::snprintf(config.dram_size, sizeof config.dram_size, "16MB");
        config.client_timeout_seconds = timeout_seconds;
        config.client_retry_milliseconds = 5000;
        const int32_t status = ClientSetup(client_, &config);
        return status == HRD_OK ? ClientInit(client_, 0, true) : status;
    }

    int port_ = 0;
    std::unique_ptr<NodeProcess> meta_;
    std::vector<std::unique_ptr<NodeProcess>> peers_;
    ClientCore* client_ = CreateClient();
};

TEST_F(StalledOwner, CallsWaitOneTimeOutNotOnePerConnection)
{
    NodeProcess& a = StartPeer("host-a");
    NodeProcess& b = StartPeer("host-b");
    NodeProcess& c = StartPeer("host-c");
    ASSERT_EQ(StartLocal(), HRD_OK);
    const int32_t id_a = std::stoi(a.Ask("id"));
    const int32_t id_b = std::stoi(b.Ask("id"));
    const int32_t id_c = std::stoi(c.Ask("id"));
    ASSERT_EQ(hoard_test::PutPattern(client_, "twice", kObjectBytes, 3, 2, {id_a, id_b}), HRD_OK);
    ASSERT_EQ(hoard_test::PutPattern(client_, "on-c", kObjectBytes, 4, 1, {id_c}), HRD_OK);
    // The connections to a (the first replica) and to c go back to the pool after these.
    ASSERT_EQ(hoard_test::CheckPattern(client_, "twice", kObjectBytes, 3), HRD_OK);
    ASSERT_EQ(hoard_test::CheckPattern(client_, "on-c", kObjectBytes, 4), HRD_OK);
    ASSERT_TRUE(a.Stop());
    ASSERT_TRUE(c.Stop());

    EXPECT_EQ(hoard_test::CheckPattern(client_, "twice", kObjectBytes, 3), HRD_OK)
        << "read from b after one time-out on a, within the lease";
    const uint64_t started = hoard::NowMs();
    EXPECT_NE(hoard_test::PutPattern(client_, "again-on-c", kObjectBytes, 5, 1, {id_c}), HRD_OK);
    EXPECT_LT(hoard::NowMs() - started, 1900u) << "a write to a silent owner waits one time-out (1 s)";
    a.Signal(SIGCONT);
    c.Signal(SIGCONT);
}

// With I/O time-outs longer than the read lease (the defaults are 5 s each), a silent first
// replica must not use up the lease: each replica waits its share of what is left.
TEST_F(StalledOwner, SilentOwnerLeavesTheLeaseForTheNextReplica)
{
    NodeProcess& a = StartPeer("host-a");
    NodeProcess& b = StartPeer("host-b");
    ASSERT_EQ(StartLocal(5), HRD_OK);
    const int32_t id_a = std::stoi(a.Ask("id"));
    const int32_t id_b = std::stoi(b.Ask("id"));
    ASSERT_EQ(hoard_test::PutPattern(client_, "twice", kObjectBytes, 6, 2, {id_a, id_b}), HRD_OK);
    ASSERT_EQ(hoard_test::CheckPattern(client_, "twice", kObjectBytes, 6), HRD_OK);
    ASSERT_TRUE(a.Stop());
    const uint64_t started = hoard::NowMs();
    EXPECT_EQ(hoard_test::CheckPattern(client_, "twice", kObjectBytes, 6), HRD_OK)
        << "read from b within the 2 s lease, after a's share of it";
    EXPECT_LT(hoard::NowMs() - started, 2000u);
    a.Signal(SIGCONT);
}

}  // namespace
