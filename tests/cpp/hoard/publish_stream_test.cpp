// The client's publish stream against a real meta service process: replies match their requests
// under many threads, the service's refusals are those of a plain call, and a stopped or
// restarted service is answered within the call's bounds.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/client_options.h"
#include "client/meta_channel.h"
#include "client/registration.h"
#include "member_registration.h"
#include "node_process.h"
#include "support/client_secret.h"
#include "support/clock.h"
#include "support/meta_proto.h"

namespace {

using namespace hoard;

constexpr uint32_t kTimeoutMs = 1000;
constexpr uint32_t kRetryMs = 500;

class PublishStreamTest : public ::testing::Test {
protected:
    void StartMeta(bool same_port = false, std::vector<std::string> env = {})
    {
        if (!same_port) {
            port_ = hoard_test::FreePort();
        }
        meta_ = std::make_unique<hoard_test::NodeProcess>(
            HOARD_TEST_META, std::vector<std::string>{std::to_string(port_), "90", "80", "2000"}, env);
        ASSERT_TRUE(meta_->running());
    }

    void TearDown() override
    {
        if (meta_ && meta_->running()) {
            EXPECT_EQ(meta_->Kill(SIGTERM), 0);
        }
    }

    // A channel connected and registered (its run set). Connecting is retried while the service
    // process may still be starting; later calls give up after the short retry time.
    std::unique_ptr<client::MetaChannel> Connect(uint32_t& client_id)
    {
        client::ClientOptions options;
        options.timeout_ms = kTimeoutMs;
        options.retry_ms = kRetryMs;
        EXPECT_TRUE(ParseEndpoint("127.0.0.1:" + std::to_string(port_), options.meta, false, "meta"));
        std::unique_ptr<client::MetaChannel> channel;
        const uint64_t give_up = NowMs() + 30000;
        do {
            channel = std::make_unique<client::MetaChannel>();
        } while (channel->Connect(options) != HRD_OK && NowMs() < give_up);
        client_id = Register(*channel);
        return channel;
    }

    static uint32_t Register(client::MetaChannel& channel)
    {
        client::ClientOptions options;
        options.host_id = "publish-stream-test";
        meta::RegisterClientReply registered;
        EXPECT_EQ(client::RegisterWithService(channel, options, 0, registered), HRD_OK);
        channel.SetRegistration(registered.service_run(), registered.client_id(), registered.client_secret());
        return registered.client_id();
    }

    // A publish of `items` objects into a reservation that does not exist: each gets its own
    // refusal, so the reply's length tells which request it answers.
    static meta::PutPublishRequest Request(uint32_t client_id, int items)
    {
        meta::PutPublishRequest request;
        request.set_client_id(client_id);
        for (int i = 0; i < items; ++i) {
            meta::PublishItem* item = request.add_items();
            item->set_key("k" + std::to_string(i));
            item->set_reservation_id(987654321);
            item->set_size(100);
        }
        return request;
    }

    int port_ = 0;
    std::unique_ptr<hoard_test::NodeProcess> meta_;
};

// The stream answers as the plain call does, and refuses whom the plain call refuses.
TEST_F(PublishStreamTest, AnswersAsThePlainCall)
{
    StartMeta();
    uint32_t client_id = 0;
    auto channel = Connect(client_id);
    ASSERT_NE(client_id, 0u);
    uint32_t other_id = 0;
    auto other = Connect(other_id);
    ASSERT_NE(other_id, client_id);
    struct Case {
        const char* name;
        uint32_t client_id;
        int items;
    };
    const Case cases[] = {
        {"known client, nothing to publish", client_id, 0},
        {"known client, lapsed reservation", client_id, 3},
        {"unknown client", client_id + other_id + 1000, 2},
        {"another client's id without its secret", other_id, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const meta::PutPublishRequest request = Request(c.client_id, c.items);
        meta::PutPublishReply plain;
        meta::PutPublishReply streamed;
        ASSERT_EQ(channel->Call(&meta::MetaService::Stub::PutPublish, request, plain, "PutPublish"), HRD_OK);
        ASSERT_EQ(channel->Publish(request, streamed), HRD_OK);
        EXPECT_EQ(streamed.SerializeAsString(), plain.SerializeAsString());
        EXPECT_EQ(streamed.results_size(), plain.status() == HRD_OK ? c.items : 0);
    }
}

// Threads publishing at once each get the replies to their own requests.
TEST_F(PublishStreamTest, ManyThreadsPublishAtOnce)
{
    StartMeta();
    uint32_t client_id = 0;
    auto channel = Connect(client_id);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const meta::PutPublishRequest request = Request(client_id, t + 1);
            for (int i = 0; i < 40; ++i) {
                meta::PutPublishReply reply;
                if (channel->Publish(request, reply) != HRD_OK || reply.status() != HRD_OK ||
                    reply.results_size() != t + 1) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// A service that stops or dies with the stream open: the next publish fails within the call's
// time-out and retry time, whichever way the service went.
TEST_F(PublishStreamTest, StoppedServiceAnswersWithinTheBound)
{
    for (const int signal_number : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal_number);
        StartMeta();
        uint32_t client_id = 0;
        auto channel = Connect(client_id);
        meta::PutPublishReply reply;
        ASSERT_EQ(channel->Publish(Request(client_id, 1), reply), HRD_OK);
        meta_->Kill(signal_number);
        const uint64_t stopped = NowMs();
        EXPECT_LT(channel->Publish(Request(client_id, 1), reply), 0);
        EXPECT_LT(NowMs() - stopped, uint64_t{kTimeoutMs + kRetryMs + 2000});
    }
}

// A service that hangs (stopped by SIGSTOP) while threads publish: each publish, on the stream or
// as a plain call, fails within the call's time-out and retry time; once the service runs again
// the same channel publishes again.
TEST_F(PublishStreamTest, HungServiceAnswersEveryThreadWithinTheBound)
{
    constexpr int kThreads = 4;
    StartMeta();
    uint32_t client_id = 0;
    auto channel = Connect(client_id);
    meta::PutPublishReply first;
    ASSERT_EQ(channel->Publish(Request(client_id, 1), first), HRD_OK);
    ASSERT_TRUE(meta_->Stop());
    std::vector<int32_t> statuses(kThreads, HRD_OK);
    std::vector<uint64_t> took(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const uint64_t start = NowMs();
            meta::PutPublishReply reply;
            statuses[t] = channel->Publish(Request(client_id, 1), reply);
            took[t] = NowMs() - start;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    meta_->Signal(SIGCONT);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_LT(statuses[t], 0) << t << " took " << took[t];
        EXPECT_LT(took[t], uint64_t{kTimeoutMs + kRetryMs + 2000}) << t;
    }
    int32_t status = HRD_ERR_TIMEOUT;
    meta::PutPublishReply reply;
    const uint64_t give_up = NowMs() + 20000;
    while (status != HRD_OK && NowMs() < give_up) {
        reply.Clear();
        status = channel->Publish(Request(client_id, 3), reply);
    }
    EXPECT_EQ(status, HRD_OK);
    EXPECT_EQ(reply.results_size(), 3);
}

// After a restart the old stream is gone: a client of the old run is refused as by a plain call,
// and once registered again its publishes go through on a new stream.
TEST_F(PublishStreamTest, StreamIsReopenedAfterARestart)
{
    StartMeta();
    uint32_t client_id = 0;
    auto channel = Connect(client_id);
    meta::PutPublishReply reply;
    ASSERT_EQ(channel->Publish(Request(client_id, 2), reply), HRD_OK);
    ASSERT_EQ(meta_->Kill(SIGTERM), 0);
    StartMeta(/*same_port=*/true);

    // The old run: refused until the client registers again (the retry time lets the new
    // service come up).
    int32_t status = HRD_ERR_RPC;
    const uint64_t give_up = NowMs() + 20000;
    while ((status == HRD_ERR_RPC || status == HRD_ERR_TIMEOUT) && NowMs() < give_up) {
        status = channel->Publish(Request(client_id, 2), reply);
    }
    EXPECT_EQ(status, HRD_ERR_NOT_CONNECTED);
    const uint32_t again = Register(*channel);
    ASSERT_NE(again, 0u);
    for (int i = 0; i < 3; ++i) {
        reply.Clear();
        ASSERT_EQ(channel->Publish(Request(again, 2), reply), HRD_OK);
        EXPECT_EQ(reply.status(), HRD_OK);
        EXPECT_EQ(reply.results_size(), 2);
    }
}

// A publish stream holds one of the service's threads: it is refused before its first read
// unless its metadata names a registered client with that client's secret; no more than the
// limit are open at once; and one that idles is ended, freeing its place.
TEST_F(PublishStreamTest, StreamsAreForProvenClientsBoundedInNumberAndIdleTime)
{
    // The idle limit is long enough that the two streams opened first are still open when the
    // third is refused, even on a loaded machine.
    StartMeta(false, {"HOARD_META_MAX_STREAMS=2", "HOARD_META_STREAM_IDLE_MS=4000"});
    uint32_t unused = 0;
    ASSERT_TRUE(Connect(unused));  // the service is up
    auto stub = meta::MetaService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
    meta::RegisterClientRequest hello;
    meta::RegisterClientReply member;
    const std::string secret = hoard_test::ServiceSecret(static_cast<uint16_t>(port_));
    ASSERT_TRUE(hoard_test::RegisterWithSecret(*stub, secret, hello, member).ok());
    ASSERT_EQ(member.status(), HRD_OK);
    const std::string id = std::to_string(member.client_id());

    using Stream = std::unique_ptr<grpc::ClientReaderWriter<meta::PutPublishRequest, meta::PutPublishReply>>;
    struct Open {
        std::unique_ptr<grpc::ClientContext> context = std::make_unique<grpc::ClientContext>();
        Stream stream;
    };
    const auto open = [&](const std::vector<std::pair<std::string, std::string>>& metadata) {
        Open opened;
        opened.context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        for (const auto& [name, value] : metadata) {
            opened.context->AddMetadata(name, value);
        }
        opened.stream = stub->PublishStream(opened.context.get());
        return opened;
    };
    // How a stream ends when this side only reads: its status.
    const auto ending = [](Open& opened) {
        meta::PutPublishReply reply;
        while (opened.stream->Read(&reply)) {
        }
        return opened.stream->Finish().error_code();
    };

    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> metadata;
    };
    const std::vector<Case> unproven = {
        {"no metadata", {}},
        {"an id without its secret", {{kClientIdMetadata, id}}},
        {"an id with another secret", {{kClientIdMetadata, id}, {kClientSecretMetadata, std::string(16, 'x')}}},
        {"the secret without an id", {{kClientSecretMetadata, member.client_secret()}}},
    };
    for (const Case& c : unproven) {
        Open opened = open(c.metadata);
        EXPECT_EQ(ending(opened), grpc::StatusCode::UNAUTHENTICATED) << c.what;
    }

    const std::vector<std::pair<std::string, std::string>> proven = {{kClientIdMetadata, id},
                                                                     {kClientSecretMetadata, member.client_secret()}};
    std::vector<Open> streams;
    for (int i = 0; i < 2; ++i) {
        streams.push_back(open(proven));
        meta::PutPublishRequest request;
        request.set_client_id(member.client_id());
        meta::PutPublishReply reply;
        ASSERT_TRUE(streams.back().stream->Write(request));
        ASSERT_TRUE(streams.back().stream->Read(&reply)) << "stream " << i << " was not served";
    }
    Open third = open(proven);
    EXPECT_EQ(ending(third), grpc::StatusCode::RESOURCE_EXHAUSTED);
    for (Open& idle : streams) {
        EXPECT_EQ(ending(idle), grpc::StatusCode::CANCELLED) << "an idle stream was not ended";
    }
    Open again = open(proven);
    meta::PutPublishRequest request;
    request.set_client_id(member.client_id());
    meta::PutPublishReply reply;
    ASSERT_TRUE(again.stream->Write(request));
    EXPECT_TRUE(again.stream->Read(&reply)) << "the ended streams' places were not freed";
    again.context->TryCancel();
}

}  // namespace
