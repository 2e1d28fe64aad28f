// A client that holds the cluster secret registers only with a service that proves it holds it
// too: one that took the service's address (and accepts anyone) gets no registration. And the
// client's periodic sweep of its peers asks about them in calls the service accepts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "client/client_options.h"
#include "client/meta_channel.h"
#include "client/registration.h"
#include "client/segment_directory.h"
#include "dataplane/access_token.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "hoard_log_capture.h"
#include "support/call_limits.h"
#include "support/cluster_secret.h"
#include "support/meta_proto.h"

namespace {

namespace meta = hoard::meta;

// Answers as an impostor would (registers anyone) and lists segments as the real service does
// (refusing more ids than a call may carry).
class FakeService final : public meta::MetaService::Service {
public:
    // kWrongProof asks for a proof and sends filler nonce and proof bytes that are not derived
    // from any secret; kNoProofAsked asks for no proof and sends neither.
    enum Challenge { kWrongProof, kNoProofAsked };

    grpc::Status Health(grpc::ServerContext*, const meta::HealthRequest*, meta::HealthReply* reply) override
    {
        reply->set_status(meta::HealthReply::SERVING);
        return grpc::Status::OK;
    }
    grpc::Status RegisterChallenge(grpc::ServerContext*, const meta::RegisterChallengeRequest*,
                                   meta::RegisterChallengeReply* reply) override
    {
        reply->set_status(HRD_OK);
        reply->set_proof_needed(challenge == kWrongProof);
        if (challenge == kWrongProof) {
            reply->set_nonce(std::string(40, '\1'));
            reply->set_service_proof(std::string(32, '\2'));
        }
        return grpc::Status::OK;
    }
    // Sets registered, which the tests read to tell whether the client went on past the challenge.
    grpc::Status RegisterClient(grpc::ServerContext*, const meta::RegisterClientRequest*,
                                meta::RegisterClientReply* reply) override
    {
        registered = true;
        reply->set_status(HRD_OK);
        reply->set_client_id(7);
        return grpc::Status::OK;
    }
    // Records the largest number of ids asked in any call. Above kMaxKeysPerCall the refusal goes
    // in the reply's status while the gRPC status stays OK. Otherwise only ids below aliveBelow
    // get a descriptor, and the rest are left out of the reply.
    grpc::Status GetSegments(grpc::ServerContext*, const meta::GetSegmentsRequest* request,
                             meta::GetSegmentsReply* reply) override
    {
        const size_t asked = static_cast<size_t>(request->segment_ids_size());
        largestAsk = std::max(largestAsk.load(), asked);
        if (asked > hoard::kMaxKeysPerCall) {
            reply->set_status(HRD_ERR_INVALID_ARGUMENT);
            return grpc::Status::OK;
        }
        reply->set_status(HRD_OK);
        for (uint32_t id : request->segment_ids()) {
            if (id < aliveBelow.load()) {
                meta::SegmentDescriptor* segment = reply->add_segments();
                segment->set_segment_id(id);
                segment->set_host_id("elsewhere");
                segment->set_tcp_endpoint("127.0.0.1:9");
                segment->set_size(1 << 20);
                segment->set_uuid(id);
                segment->set_access_token(std::string(hoard::kAccessTokenBytes, '\3'));
            }
        }
        return grpc::Status::OK;
    }

    // Atomic because the gRPC handlers run on server threads while the test thread sets and reads
    // these fields.
    std::atomic<Challenge> challenge{kWrongProof};
    std::atomic<bool> registered{false};
    // UINT32_MAX makes every id count as alive until a test lowers it.
    std::atomic<uint32_t> aliveBelow{UINT32_MAX};
    std::atomic<size_t> largestAsk{0};
};

class FakeServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        grpc::ServerBuilder builder;
        int port = 0;
        // Port 0 asks for any free port; BuildAndStart writes the chosen one into port, and the
        // client options are then pointed at it.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(&service_);
        server_ = builder.BuildAndStart();
        ASSERT_TRUE(server_ && port != 0);
        options_.timeout_ms = 2000;
        options_.retry_ms = 500;
        options_.host_id = "member";
        ASSERT_TRUE(hoard::ParseEndpoint("127.0.0.1:" + std::to_string(port), options_.meta, false, "meta"));
        ASSERT_EQ(channel_.Connect(options_), HRD_OK);
    }
    void TearDown() override
    {
        if (server_) {
            server_->Shutdown();
        }
    }

    FakeService service_;
    std::unique_ptr<grpc::Server> server_;
    hoard::client::ClientOptions options_;
    hoard::client::MetaChannel channel_;
};

// Writes a secret file readable and writable only by its owner, and points the secret variable at
// it for this test's scope. For each case the registration has to fail with HRD_ERR_NOT_ADMITTED,
// RegisterClient must never be reached, and exactly one error line with the case's phrase must be
// logged.
TEST_F(FakeServiceTest, ClientsWithTheSecretDoNotRegisterWithAnImpostor)
{
    trove_test::TempDir dir("hoard_impostor");
    const std::string file = dir.Path("cluster.secret");
    std::ofstream(file) << "a1b2c3d4e5f6a7b8c9d0a1b2c3d4e5f6\n";
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    trove_test::ScopedEnv secret(hoard::kClusterSecretFileEnv, file);
    struct Case {
        const char* what;
        FakeService::Challenge challenge;
        const char* reported;
    };
    const std::vector<Case> cases = {
        {"a service that cannot prove the secret", FakeService::kWrongProof, "did not prove that it knows"},
        {"a service that asks no proof", FakeService::kNoProofAsked, "asks no proof of the cluster secret"},
    };
    for (const Case& c : cases) {
        service_.challenge = c.challenge;
        // Reset so that each case is judged only on its own calls.
        service_.registered = false;
        hoard_test::LogCapture log;
        meta::RegisterClientReply reply;
        EXPECT_EQ(hoard::client::RegisterWithService(channel_, options_, 1, reply), HRD_ERR_NOT_ADMITTED) << c.what;
        EXPECT_FALSE(service_.registered.load()) << c.what << ": the client registered with it";
        EXPECT_EQ(log.Count(HRD_LOG_ERROR, c.reported), 1u) << c.what << "\n" << log.All();
    }
}

// Resolves 5000 ids, all alive, then lowers aliveBelow to 4500 and prunes. largestAsk covers the
// Resolve and Prune calls alike and must stay within kMaxKeysPerCall, which the fake refuses to
// exceed. Ids 4600 and 5000 must be dropped, while 100 and the boundary id 4499 must be kept.
TEST_F(FakeServiceTest, TheSweepOfManyPeersAsksInCallsTheServiceAccepts)
{
    hoard::client::SegmentDirectory directory(channel_, "here", 1000);
    directory.SetClientId(7);
    std::set<uint32_t> ids;
    for (uint32_t id = 1; id <= 5000; ++id) {
        ids.insert(id);
    }
    directory.Resolve(ids);
    ASSERT_NE(directory.Get(4600), nullptr);

    service_.aliveBelow = 4500;  // the owners above have gone
    directory.Prune(0);
    EXPECT_LE(service_.largestAsk.load(), hoard::kMaxKeysPerCall);
    EXPECT_EQ(directory.Get(4600), nullptr) << "a gone peer was kept";
    EXPECT_EQ(directory.Get(5000), nullptr) << "a gone peer was kept";
    EXPECT_NE(directory.Get(100), nullptr);
    EXPECT_NE(directory.Get(4499), nullptr);
}

}  // namespace
