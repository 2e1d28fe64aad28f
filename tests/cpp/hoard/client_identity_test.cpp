// A real meta service on loopback and a client with objects in its segment. Every call that names
// a client must carry that client's secret: another caller that names it (its own secret, none,
// a made-up one) is refused and changes nothing, and the secret never reaches the service's log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "dataplane/access_token.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "hoard_log_capture.h"
#include "inner/client_api.h"
#include "member_registration.h"
#include "node_process.h"
#include "pattern_client_calls.h"
#include "support/call_limits.h"
#include "support/client_secret.h"
#include "support/cluster_secret.h"
#include "support/clock.h"
#include "support/meta_proto.h"
#include "support/service_run.h"

namespace {

namespace meta = hoard::meta;
using hoard::client::ClientCore;

constexpr uint64_t kObjectBytes = 4096;
const std::vector<std::string> kVictimKeys = {"victim-a", "victim-b"};

std::string Hex(const std::string& bytes, const char* digits)
{
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// What one call answered: its whole status (HRD_ERR_RPC when gRPC failed) and how many things it
// handed out (segment descriptors, locations, write slots, reservations, published objects).
struct Answer {
    int32_t status = HRD_ERR_RPC;
    int handed_out = 0;
};

// One meta call made in the name of client `id`; the context carries whatever secret the case
// chose.
using Call = std::function<Answer(meta::MetaService::Stub&, grpc::ClientContext&, uint32_t id)>;

template <typename Reply>
Answer Status(const grpc::Status& status, const Reply& reply, int handed_out = 0)
{
    return status.ok() ? Answer{reply.status(), handed_out} : Answer{};
}

template <typename Request>
void AddVictimKeys(Request& request)
{
    for (const std::string& key : kVictimKeys) {
        request.add_keys(key);
    }
}

int FoundLocations(const meta::LookupReply& reply)
{
    int found = 0;
    for (const auto& location : reply.locations()) {
        found += location.status() == HRD_OK ? 1 : 0;
    }
    return found;
}

// The descriptor of segment (with its access token), asked for in the name of client caller;
// handed out: the descriptors that came back.
Answer GetSegments(meta::MetaService::Stub& stub, grpc::ClientContext& context, uint32_t caller, uint32_t segment)
{
    meta::GetSegmentsRequest request;
    request.set_client_id(caller);
    request.add_segment_ids(segment);
    meta::GetSegmentsReply reply;
    const grpc::Status status = stub.GetSegments(&context, request, &reply);
    int tokens = 0;
    for (const auto& descriptor : reply.segments()) {
        tokens += descriptor.access_token().empty() ? 0 : 1;
    }
    return Status(status, reply, tokens);
}

struct Method {
    const char* name;
    Call call;
};

// Every method whose request names a client.
const std::vector<Method>& MethodsNamingAClient()
{
    static const std::vector<Method> methods = {
        {"Heartbeat",
         [](auto& stub, auto& context, uint32_t id) {
             meta::HeartbeatRequest request;
             request.set_client_id(id);
             meta::HeartbeatReply reply;
             return Status(stub.Heartbeat(&context, request, &reply), reply);
         }},
        {"MountSegment",
         [](auto& stub, auto& context, uint32_t id) {
             meta::MountSegmentRequest request;
             request.set_client_id(id);
             meta::SegmentDescriptor& segment = *request.mutable_segment();
             segment.set_size(1 << 20);
             segment.set_shm_path("/dev/shm/not-the-victims");
             segment.set_tcp_endpoint("127.0.0.1:1");
             segment.set_uuid(7);
             meta::StatusReply reply;
             return Status(stub.MountSegment(&context, request, &reply), reply);
         }},
        {"Unregister",
         [](auto& stub, auto& context, uint32_t id) {
             meta::ClientRef request;
             request.set_client_id(id);
             meta::StatusReply reply;
             return Status(stub.Unregister(&context, request, &reply), reply);
         }},
        {"GetSegments", [](auto& stub, auto& context, uint32_t id) { return GetSegments(stub, context, id, id); }},
        {"PutStart",
         [](auto& stub, auto& context, uint32_t id) {
             meta::PutStartRequest request;
             request.set_client_id(id);
             request.set_replica_num(1);
             meta::PutItem* item = request.add_items();
             item->set_key("forged");
             item->set_size(kObjectBytes);
             meta::PutStartReply reply;
             const grpc::Status status = stub.PutStart(&context, request, &reply);
             return Status(status, reply, reply.slots_size());
         }},
        {"PutFinish",
         [](auto& stub, auto& context, uint32_t id) {
             meta::PutFinishRequest request;
             request.set_client_id(id);
             meta::FinishItem* item = request.add_items();
             item->set_key(kVictimKeys[0]);
             item->set_write_id(1);
             item->set_result(1);
             meta::StatusList reply;
             return Status(stub.PutFinish(&context, request, &reply), reply);
         }},
        {"Reserve",
         [](auto& stub, auto& context, uint32_t id) {
             meta::ReserveRequest request;
             request.set_client_id(id);
             request.set_bytes(1 << 16);
             request.set_min_bytes(kObjectBytes);
             meta::ReserveReply reply;
             const grpc::Status status = stub.Reserve(&context, request, &reply);
             return Status(status, reply, reply.reservation().id() != 0 ? 1 : 0);
         }},
        {"PutPublish",
         [](auto& stub, auto& context, uint32_t id) {
             meta::PutPublishRequest request;
             request.set_client_id(id);
             meta::PublishItem* item = request.add_items();
             item->set_key(kVictimKeys[0]);
             item->set_reservation_id(1);
             item->set_size(16);
             request.set_refill_bytes(1 << 16);
             meta::PutPublishReply reply;
             const grpc::Status status = stub.PutPublish(&context, request, &reply);
             return Status(status, reply, reply.refill().id() != 0 ? 1 : 0);
         }},
        {"Lookup with a read lease",
         [](auto& stub, auto& context, uint32_t id) {
             meta::LookupRequest request;
             request.set_client_id(id);
             AddVictimKeys(request);
             meta::LookupReply reply;
             const grpc::Status status = stub.Lookup(&context, request, &reply);
             return Status(status, reply, FoundLocations(reply));
         }},
        {"Lookup, information only",
         [](auto& stub, auto& context, uint32_t id) {
             meta::LookupRequest request;
             request.set_client_id(id);
             request.set_info_only(true);
             AddVictimKeys(request);
             meta::LookupReply reply;
             const grpc::Status status = stub.Lookup(&context, request, &reply);
             return Status(status, reply, FoundLocations(reply));
         }},
        {"Exist",
         [](auto& stub, auto& context, uint32_t id) {
             meta::KeyList request;
             request.set_client_id(id);
             AddVictimKeys(request);
             meta::StatusList reply;
             const grpc::Status status = stub.Exist(&context, request, &reply);
             int found = 0;
             for (int32_t result : reply.results()) {
                 found += result == 1 ? 1 : 0;
             }
             return Status(status, reply, found);
         }},
        {"Remove",
         [](auto& stub, auto& context, uint32_t id) {
             meta::KeyList request;
             request.set_client_id(id);
             AddVictimKeys(request);
             meta::StatusList reply;
             return Status(stub.Remove(&context, request, &reply), reply);
         }},
        {"RemoveAll",
         [](auto& stub, auto& context, uint32_t id) {
             meta::ClientRef request;
             request.set_client_id(id);
             meta::StatusReply reply;
             return Status(stub.RemoveAll(&context, request, &reply), reply);
         }},
        {"AddLease",
         [](auto& stub, auto& context, uint32_t id) {
             meta::LeaseRequest request;
             request.set_client_id(id);
             request.set_lease_ms(3600 * 1000);
             AddVictimKeys(request);
             meta::StatusList reply;
             return Status(stub.AddLease(&context, request, &reply), reply);
         }},
        {"RemoveLease",
         [](auto& stub, auto& context, uint32_t id) {
             meta::KeyList request;
             request.set_client_id(id);
             AddVictimKeys(request);
             meta::StatusReply reply;
             return Status(stub.RemoveLease(&context, request, &reply), reply);
         }},
    };
    return methods;
}


// A TCP server on loopback that plays a data server badly: it closes each connection at once, or
// holds it silent, or sends a byte now and then (at most 64, then it closes). It counts the
// connections it took.
class PeerServer {
public:
    enum Mode { kClose, kSilent, kDrip };

    explicit PeerServer(Mode mode) : mode_(mode)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "no loopback listener";
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~PeerServer()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return accepted_.load(); }

private:
    void Run()
    {
        std::vector<int> held;
        const uint64_t give_up = hoard::NowMs() + 60000;  // bounded, whatever happens
        while (!stop_ && hoard::NowMs() < give_up) {
            pollfd waiter{fd_, POLLIN, 0};
            if (poll(&waiter, 1, mode_ == kDrip ? 500 : 50) > 0) {
                const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0) {
                    ++accepted_;
                    if (mode_ == kClose) {
                        close(connection);
                    } else {
                        held.push_back(connection);
                    }
                }
            }
            if (mode_ == kDrip) {
                for (int& connection : held) {
                    if (connection >= 0 && (++dripped_ > 64 || send(connection, "x", 1, MSG_NOSIGNAL) != 1)) {
                        close(connection);
                        connection = -1;
                    }
                }
            }
        }
        for (int connection : held) {
            if (connection >= 0) {
                close(connection);
            }
        }
    }

    const Mode mode_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    int dripped_ = 0;
    std::thread thread_;
};

class ClientIdentity : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = hoard_test::FreePort();
        logPath_ = ::testing::TempDir() + "hoard_identity_meta_" + std::to_string(getpid()) + ".log";
        std::remove(logPath_.c_str());
        meta_ = std::make_unique<hoard_test::NodeProcess>(
            HOARD_TEST_META, std::vector<std::string>{std::to_string(port_), "90", "80", "2000"},
            std::vector<std::string>{}, logPath_);
        ASSERT_TRUE(meta_->running());

        // The victim: a client with a segment served over TCP (so that its descriptor carries an
        // access token) and objects in it.
        victim_ = hoard::client::CreateClient();
        local_config config = create_default_local_config();
        std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "127.0.0.1:%d", port_);
        std::snprintf(config.protocol, sizeof config.protocol, "host_tcp");
        std::snprintf(config.dram_size, sizeof config.dram_size, "16MB");
        config.client_retry_milliseconds = 10000;
        ASSERT_EQ(hoard::client::ClientSetup(victim_, &config), HRD_OK);
        ASSERT_EQ(hoard::client::ClientInit(victim_, 0, true), HRD_OK);
        ASSERT_EQ(hoard::client::ClientLocalServiceId(victim_, &victimId_), HRD_OK);
        for (size_t i = 0; i < kVictimKeys.size(); ++i) {
            ASSERT_EQ(hoard_test::PutPattern(victim_, kVictimKeys[i], kObjectBytes, i + 1), HRD_OK);
        }

        stub_ = meta::MetaService::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
        // The other caller registers too (a member of the cluster: it knows the service's
        // secret): it has an id and a secret of its own.
        meta::RegisterClientRequest hello;
        hello.set_host_id("other-host");
        ASSERT_TRUE(hoard_test::RegisterWithSecret(*stub_, hoard_test::ServiceSecret(port_), hello, other_).ok());
        ASSERT_EQ(other_.status(), HRD_OK);
        ASSERT_EQ(other_.client_secret().size(), hoard::kClientSecretBytes);
        ASSERT_NE(other_.client_id(), victimId_);
    }

    void TearDown() override
    {
        if (victim_ != nullptr) {
            hoard::client::DestroyClient(victim_);
        }
        if (meta_ && meta_->running()) {
            EXPECT_EQ(meta_->Kill(SIGTERM), 0);
        }
        std::remove(logPath_.c_str());
    }

    // A call in the name of client id; secret, when given, goes with it.
    Answer CallAs(const Call& call, uint32_t id, const std::string* secret)
    {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        if (secret != nullptr) {
            context.AddMetadata(hoard::kClientSecretMetadata, *secret);
        }
        return call(*stub_, context, id);
    }

    std::string MetaLog() const
    {
        std::ifstream in(logPath_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    int port_ = 0;
    std::string logPath_;
    std::unique_ptr<hoard_test::NodeProcess> meta_;
    ClientCore* victim_ = nullptr;
    uint32_t victimId_ = 0;
    std::unique_ptr<meta::MetaService::Stub> stub_;
    meta::RegisterClientReply other_;
};

TEST_F(ClientIdentity, CallsInAnotherClientsNameAreRefusedAndChangeNothing)
{
    const std::string own = other_.client_secret();
    const std::string zeros(hoard::kClientSecretBytes, '\0');
    const std::string doubled = own + own;
    struct Claim {
        const char* what;
        const std::string* secret;
    };
    const std::vector<Claim> claims = {
        {"no secret", nullptr},
        {"the caller's own secret", &own},
        {"a made-up secret", &zeros},
        {"a secret of another length", &doubled},
    };
    const uint64_t started = hoard::NowMs();
    for (const Method& method : MethodsNamingAClient()) {
        for (const Claim& claim : claims) {
            const Answer answer = CallAs(method.call, victimId_, claim.secret);
            EXPECT_EQ(answer.status, HRD_ERR_NOT_CONNECTED) << method.name << " with " << claim.what;
            EXPECT_EQ(answer.handed_out, 0) << method.name << " with " << claim.what;
        }
        // A client id never handed out is refused alike, secret or none.
        EXPECT_EQ(CallAs(method.call, victimId_ + 1000, &own).status, HRD_ERR_NOT_CONNECTED) << method.name;
    }
    const uint64_t elapsed_s = (hoard::NowMs() - started) / 1000;

    // The victim is still the client it was, with its objects and its segment.
    uint32_t id = 0;
    ASSERT_EQ(hoard::client::ClientLocalServiceId(victim_, &id), HRD_OK);
    EXPECT_EQ(id, victimId_);
    for (size_t i = 0; i < kVictimKeys.size(); ++i) {
        EXPECT_EQ(hoard_test::CheckPattern(victim_, kVictimKeys[i], kObjectBytes, i + 1), HRD_OK) << kVictimKeys[i];
    }
    EXPECT_EQ(hoard_test::PutPattern(victim_, "victim-after", kObjectBytes, 9), HRD_OK);
    EXPECT_EQ(hoard_test::CheckPattern(victim_, "victim-after", kObjectBytes, 9), HRD_OK);

    // The service says what it refused, at most about once a second for each kind of refusal,
    // and never shows a secret.
    const std::string log = MetaLog();
    EXPECT_NE(log.find("Heartbeat in the name of client " + std::to_string(victimId_) + " refused"),
              std::string::npos)
        << log;
    size_t lines = 0;
    for (size_t at = log.find("refused"); at != std::string::npos; at = log.find("refused", at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 2u) << log;
    EXPECT_LE(lines, 2 * (elapsed_s + 2)) << log;
    for (const std::string& shown : {own, Hex(own, "0123456789abcdef"), Hex(own, "0123456789ABCDEF")}) {
        EXPECT_EQ(log.find(shown), std::string::npos) << "the secret is in the service's log";
    }
}

// The checks keep out only strangers: a caller proves itself with its own secret.
TEST_F(ClientIdentity, OwnSecretCallsPass)
{
    const std::string own = other_.client_secret();
    const uint32_t self = other_.client_id();
    const uint32_t victim = victimId_;
    const auto named = [](const std::string& name) {
        for (const Method& method : MethodsNamingAClient()) {
            if (method.name == name) {
                return method.call;
            }
        }
        ADD_FAILURE() << "no method " << name;
        return Call();
    };
    struct Case {
        const char* what;
        Call call;
        uint32_t id;
        const std::string* secret;
        int handed_out;
    };
    const std::vector<Case> cases = {
        {"its own heartbeat", named("Heartbeat"), self, &own, 0},
        {"the victim's segment, asked for as itself",
         [victim](auto& stub, auto& context, uint32_t id) { return GetSegments(stub, context, id, victim); }, self,
         &own, 1},
        {"a read of the victim's objects, leased to itself", named("Lookup with a read lease"), self, &own, 2},
        {"key information, asked for as itself", named("Lookup, information only"), self, &own, 2},
        {"existence, asked for as itself", named("Exist"), self, &own, 2},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.call) << c.what;
        const Answer answer = CallAs(c.call, c.id, c.secret);
        EXPECT_EQ(answer.status, HRD_OK) << c.what;
        EXPECT_EQ(answer.handed_out, c.handed_out) << c.what;
    }
}

}  // namespace

namespace {

// A client left over from an earlier run of the service may keep calling: each call is refused,
// but the service's log gets a line about it at most about once a second.
TEST_F(ClientIdentity, CallsOfAnEarlierRunAreRefusedWithoutFloodingTheLog)
{
    constexpr int kCalls = 200;
    const std::string own = other_.client_secret();
    const uint64_t started = hoard::NowMs();
    int refused = 0;
    for (int i = 0; i < kCalls; ++i) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        context.AddMetadata(hoard::kServiceRunMetadata, std::to_string(other_.service_run() + 1));
        context.AddMetadata(hoard::kClientSecretMetadata, own);
        meta::HeartbeatRequest request;
        request.set_client_id(other_.client_id());
        meta::HeartbeatReply reply;
        const grpc::Status status = stub_->Heartbeat(&context, request, &reply);
        refused += status.error_code() == grpc::StatusCode::FAILED_PRECONDITION ? 1 : 0;
    }
    const uint64_t elapsed_s = (hoard::NowMs() - started) / 1000;
    EXPECT_EQ(refused, kCalls);

    const std::string log = MetaLog();
    size_t lines = 0;
    const std::string line = "earlier run of the meta service refused";
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1u) << log;
    EXPECT_LE(lines, elapsed_s + 2) << log;
}

}  // namespace

namespace {

// A call that names no client (id 0) comes from someone who never registered: without a TLS
// certificate nothing shows that it belongs to the cluster. Existence and key information are
// refused as not admitted, every other call as a call of an unknown client would be, and however
// many come, the service's log gets about a line a second about each kind.
TEST_F(ClientIdentity, CallsNamingNoClientAreRefusedWithoutFloodingTheLog)
{
    constexpr int kRounds = 10;
    const uint64_t started = hoard::NowMs();
    for (int round = 0; round < kRounds; ++round) {
        for (const Method& method : MethodsNamingAClient()) {
            const std::string name = method.name;
            const bool informative = name == "Exist" || name == "Lookup, information only";
            const Answer answer = CallAs(method.call, 0, nullptr);
            EXPECT_EQ(answer.status, informative ? HRD_ERR_NOT_ADMITTED : HRD_ERR_NOT_CONNECTED) << name;
            EXPECT_EQ(answer.handed_out, 0) << name;
        }
    }
    const uint64_t elapsed_s = (hoard::NowMs() - started) / 1000;

    const std::string log = MetaLog();
    for (const std::string line : {"client 0", "naming no client from"}) {
        size_t lines = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            ++lines;
        }
        EXPECT_GE(lines, 1u) << line << "\n" << log;
        EXPECT_LE(lines, elapsed_s + 2) << line << "\n" << log;
    }
    // The victim's objects are untouched.
    for (size_t i = 0; i < kVictimKeys.size(); ++i) {
        EXPECT_EQ(hoard_test::CheckPattern(victim_, kVictimKeys[i], kObjectBytes, i + 1), HRD_OK) << kVictimKeys[i];
    }
}

}  // namespace

namespace {

// Outsiders (no cluster secret) cannot register, however they try; each refusal hands out
// nothing, and the service's log says so about once a second without showing a secret.
TEST_F(ClientIdentity, OutsidersCannotRegister)
{
    const std::string secret = hoard_test::ServiceSecret(static_cast<uint16_t>(port_));
    ASSERT_FALSE(secret.empty()) << "the service on loopback keeps its own secret for this user";
    const std::string foreign(32, 'x');

    // A member's registration, overheard: its nonce is spent once it is used.
    meta::RegisterClientRequest overheard;
    overheard.set_host_id("member");
    meta::RegisterClientReply member;
    ASSERT_TRUE(hoard_test::RegisterWithSecret(*stub_, secret, overheard, member).ok());
    ASSERT_EQ(member.status(), HRD_OK);

    struct Attempt {
        const char* what;
        std::function<grpc::Status(meta::RegisterClientReply&)> send;
    };
    const auto plain = [this](meta::RegisterClientRequest request, meta::RegisterClientReply& reply) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        return stub_->RegisterClient(&context, request, &reply);
    };
    const std::vector<Attempt> attempts = {
        {"no challenge, no proof",
         [&](auto& reply) { return plain(meta::RegisterClientRequest(), reply); }},
        {"a nonce but no proof",
         [&](auto& reply) {
             meta::RegisterClientRequest request;
             return hoard_test::RegisterWithSecret(*stub_, "", request, reply);
         }},
        {"another cluster's secret",
         [&](auto& reply) {
             meta::RegisterClientRequest request;
             return hoard_test::RegisterWithSecret(*stub_, foreign, request, reply);
         }},
        {"a member's registration replayed", [&](auto& reply) { return plain(overheard, reply); }},
        {"a nonce the service never drew",
         [&](auto& reply) {
             meta::RegisterClientRequest request;
             request.set_nonce(std::string(16, '\7'));
             request.set_proof(hoard::RegistrationProof(secret, request));
             return plain(request, reply);
         }},
        {"a proof for other fields",
         [&](auto& reply) {
             grpc::ClientContext context;
             context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
             meta::RegisterChallengeReply challenge;
             EXPECT_TRUE(stub_->RegisterChallenge(&context, meta::RegisterChallengeRequest(), &challenge).ok());
             meta::RegisterClientRequest request;
             request.set_nonce(challenge.nonce());
             request.set_max_segment_size(1 << 20);
             request.set_proof(hoard::RegistrationProof(secret, request));
             request.set_max_segment_size(uint64_t{1} << 39);
             return plain(request, reply);
         }},
    };
    const uint64_t started = hoard::NowMs();
    for (const Attempt& attempt : attempts) {
        meta::RegisterClientReply reply;
        ASSERT_TRUE(attempt.send(reply).ok()) << attempt.what;
        EXPECT_EQ(reply.status(), HRD_ERR_NOT_ADMITTED) << attempt.what;
        EXPECT_EQ(reply.client_id(), 0u) << attempt.what;
        EXPECT_TRUE(reply.client_secret().empty()) << attempt.what;
    }
    const uint64_t elapsed_s = (hoard::NowMs() - started) / 1000;

    const std::string log = MetaLog();
    size_t lines = 0;
    for (size_t at = log.find("not admitted"); at != std::string::npos; at = log.find("not admitted", at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1u) << log;
    EXPECT_LE(lines, elapsed_s + 2) << log;
    EXPECT_NE(log.find("WARN"), std::string::npos) << log;
    for (const std::string& shown : {secret, Hex(secret, "0123456789abcdef"), Hex(secret, "0123456789ABCDEF")}) {
        EXPECT_EQ(log.find(shown), std::string::npos) << "the cluster secret is in the service's log";
    }
}

// A member's segment is no larger than it said it may be at registration (its max_dram_size),
// and never larger than a global address reaches; no write is handed out more than a segment.
TEST_F(ClientIdentity, MountedSegmentsAreBoundedBySize)
{
    const std::string secret = hoard_test::ServiceSecret(static_cast<uint16_t>(port_));
    struct Case {
        const char* what;
        uint64_t declared;
        uint64_t size;
        int32_t status;
    };
    const std::vector<Case> cases = {
        {"2^64-1 bytes", 1 << 20, UINT64_MAX, HRD_ERR_INVALID_ARGUMENT},
        {"2^64-1 bytes, no size declared", 0, UINT64_MAX, HRD_ERR_INVALID_ARGUMENT},
        {"one alignment unit more than declared", 1 << 20, (1 << 20) + 64, HRD_ERR_INVALID_ARGUMENT},
        {"empty", 1 << 20, 0, HRD_ERR_INVALID_ARGUMENT},
        {"as declared", 1 << 20, 1 << 20, HRD_OK},
    };
    for (const Case& c : cases) {
        meta::RegisterClientRequest hello;
        hello.set_max_segment_size(c.declared);
        meta::RegisterClientReply member;
        ASSERT_TRUE(hoard_test::RegisterWithSecret(*stub_, secret, hello, member).ok()) << c.what;
        ASSERT_EQ(member.status(), HRD_OK) << c.what;
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        context.AddMetadata(hoard::kClientSecretMetadata, member.client_secret());
        meta::MountSegmentRequest mount;
        mount.set_client_id(member.client_id());
        mount.mutable_segment()->set_size(c.size);
        mount.mutable_segment()->set_uuid(11);
        mount.mutable_segment()->set_shm_path("/dev/shm/hoard-size-test-none");
        meta::StatusReply mounted;
        ASSERT_TRUE(stub_->MountSegment(&context, mount, &mounted).ok()) << c.what;
        EXPECT_EQ(mounted.status(), c.status) << c.what;
    }

    // The object of the reproduction: no segment takes it.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    context.AddMetadata(hoard::kClientSecretMetadata, other_.client_secret());
    meta::PutStartRequest start;
    start.set_client_id(other_.client_id());
    start.set_replica_num(1);
    meta::PutItem* item = start.add_items();
    item->set_key("larger than any segment");
    item->set_size(UINT64_MAX - 100);
    meta::PutStartReply reply;
    ASSERT_TRUE(stub_->PutStart(&context, start, &reply).ok());
    ASSERT_EQ(reply.slots_size(), 1);
    EXPECT_NE(reply.slots(0).status(), HRD_OK);
    EXPECT_EQ(reply.slots(0).replicas_size(), 0);
}

// One call carries at most 4096 keys and 4 MiB: more is refused at once, before the service
// spends memory on it; the client splits a larger batch into calls that fit.
TEST_F(ClientIdentity, OversizedCallsAreRefusedAndTheClientSplitsBatches)
{
    const auto exist = [this](size_t keys, size_t key_bytes, meta::StatusList& reply) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        context.AddMetadata(hoard::kClientSecretMetadata, other_.client_secret());
        meta::KeyList request;
        request.set_client_id(other_.client_id());
        for (size_t i = 0; i < keys; ++i) {
            request.add_keys(std::string(key_bytes, static_cast<char>('a' + i % 26)));
        }
        return stub_->Exist(&context, request, &reply);
    };
    meta::StatusList most;
    ASSERT_TRUE(exist(4096, 8, most).ok());
    EXPECT_EQ(most.status(), HRD_OK);
    EXPECT_EQ(most.results_size(), 4096);

    meta::StatusList one_more;
    ASSERT_TRUE(exist(4097, 0, one_more).ok());
    EXPECT_EQ(one_more.status(), HRD_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(one_more.results_size(), 0);

    meta::StatusList too_big;
    const grpc::Status refused = exist(80, 64 << 10, too_big);  // 5 MiB
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused.error_message();

    // An outsider's call of many empty keys (2 bytes each on the wire, some 60 once parsed) is
    // refused before the service builds it.
    grpc::ClientContext outsider;
    outsider.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    meta::KeyList flood;
    for (size_t i = 0; i <= hoard::kMaxElementsPerCall; ++i) {
        flood.add_keys("");
    }
    meta::StatusList flooded;
    const grpc::Status unparsed = stub_->Exist(&outsider, flood, &flooded);
    EXPECT_EQ(unparsed.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << unparsed.error_message();

    // Through the client: 10000 keys, two of them stored, in one batch.
    std::vector<std::string> names;
    for (int i = 0; i < 10000; ++i) {
        names.push_back(i == 1234 ? kVictimKeys[0] : i == 9876 ? kVictimKeys[1] : "absent-" + std::to_string(i));
    }
    std::vector<hoard::client::KeyView> views;
    for (const std::string& name : names) {
        views.push_back({name.data(), name.size()});
    }
    std::vector<int32_t> results(names.size(), -100);
    hoard::client::ClientIsExist(victim_, views.data(), views.size(), results.data());
    for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(results[i], i == 1234 || i == 9876 ? 1 : 0) << names[i];
    }
}

}  // namespace

namespace {

// A segment served over TCP takes placements only when the data server at its endpoint proves it
// holds the segment's token; and no segment is mounted twice under another client's name, even by
// a member that learnt the victim's descriptor and token.
TEST_F(ClientIdentity, SegmentsMustBeServedByTheirOwnDataServer)
{
    grpc::ClientContext lookup;
    lookup.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    lookup.AddMetadata(hoard::kClientSecretMetadata, other_.client_secret());
    meta::GetSegmentsRequest ask;
    ask.set_client_id(other_.client_id());
    ask.add_segment_ids(victimId_);
    meta::GetSegmentsReply victims;
    ASSERT_TRUE(stub_->GetSegments(&lookup, ask, &victims).ok());
    ASSERT_EQ(victims.segments_size(), 1);
    const meta::SegmentDescriptor victim = victims.segments(0);
    ASSERT_FALSE(victim.tcp_endpoint().empty());

    const std::string own_token(hoard::kAccessTokenBytes, '\5');
    const std::string nobody = "127.0.0.1:" + std::to_string(hoard_test::FreePort());
    struct Case {
        const char* what;
        std::string endpoint;
        std::string token;
        uint64_t uuid;
        int32_t status;
    };
    PeerServer closing(PeerServer::kClose);
    const std::vector<Case> cases = {
        // A mounted segment's endpoint is refused by the store before anything is dialed.
        {"the victim's data server, its own token", victim.tcp_endpoint(), own_token, 99, HRD_ERR_ALREADY_EXISTS},
        {"the victim's data server and uuid, its own token", victim.tcp_endpoint(), own_token, victim.uuid(),
         HRD_ERR_ALREADY_EXISTS},
        {"the victim's whole descriptor", victim.tcp_endpoint(), victim.access_token(), victim.uuid(),
         HRD_ERR_ALREADY_EXISTS},
        {"a server that proves nothing", closing.Endpoint(), own_token, 99, HRD_ERR_NOT_ADMITTED},
        {"no data server there", nobody, own_token, 99, HRD_ERR_IO},
        {"no token", nobody, "", 99, HRD_ERR_INVALID_ARGUMENT},
    };
    const std::string secret = hoard_test::ServiceSecret(static_cast<uint16_t>(port_));
    for (const Case& c : cases) {
        meta::RegisterClientRequest hello;
        meta::RegisterClientReply member;
        ASSERT_TRUE(hoard_test::RegisterWithSecret(*stub_, secret, hello, member).ok()) << c.what;
        ASSERT_EQ(member.status(), HRD_OK) << c.what;
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        context.AddMetadata(hoard::kClientSecretMetadata, member.client_secret());
        meta::MountSegmentRequest mount;
        mount.set_client_id(member.client_id());
        meta::SegmentDescriptor& segment = *mount.mutable_segment();
        segment.set_size(1 << 20);
        segment.set_uuid(c.uuid);
        segment.set_tcp_endpoint(c.endpoint);
        segment.set_access_token(c.token);
        meta::StatusReply mounted;
        ASSERT_TRUE(stub_->MountSegment(&context, mount, &mounted).ok()) << c.what;
        EXPECT_EQ(mounted.status(), c.status) << c.what;
    }
    // The victim's segment still serves its objects.
    for (size_t i = 0; i < kVictimKeys.size(); ++i) {
        EXPECT_EQ(hoard_test::CheckPattern(victim_, kVictimKeys[i], kObjectBytes, i + 1), HRD_OK) << kVictimKeys[i];
    }
}

}  // namespace

namespace {

// Hosts of one cluster share a secret file: a client with the service's file gets in, one with
// another cluster's file, or none, gets HRD_ERR_NOT_ADMITTED from setup and an ERROR line that
// says why.
TEST(ClusterSecretFile, ClientsWithTheServicesFileGetInOthersDoNot)
{
    trove_test::TempDir dir("hoard_cluster_secret");
    const auto write = [&dir](const std::string& name, const std::string& content) {
        const std::string path = dir.Path(name);
        std::ofstream(path) << content;
        chmod(path.c_str(), 0600);
        return path;
    };
    const std::string ours = write("ours.secret", "a1b2c3d4e5f6a7b8c9d0a1b2c3d4e5f6\n");
    const std::string theirs = write("theirs.secret", "ffffffffffffffffffffffffffffffff\n");
    const int port = hoard_test::FreePort();
    // The service runs on loopback here, as it would on a host address: with a configured file
    // it uses no secret of its own.
    hoard_test::NodeProcess meta(HOARD_TEST_META, {std::to_string(port), "90", "80", "2000"},
                                 {std::string(hoard::kClusterSecretFileEnv) + "=" + ours},
                                 dir.Path("meta.log"));
    ASSERT_TRUE(meta.running());

    struct Case {
        const char* what;
        std::optional<std::string> file;
        int32_t status;
        const char* reported;
    };
    const std::vector<Case> cases = {
        {"the cluster's file", ours, HRD_OK, nullptr},
        {"another cluster's file", theirs, HRD_ERR_NOT_ADMITTED, "secret differs"},
        {"no file", std::nullopt, HRD_ERR_NOT_ADMITTED, "admits only members of its cluster"},
    };
    for (const Case& c : cases) {
        trove_test::ScopedEnv file(hoard::kClusterSecretFileEnv, c.file);
        trove_test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.Path());  // no secret of the service's own here
        hoard_test::LogCapture log;
        hoard::client::ClientCore* client = hoard::client::CreateClient();
        local_config config = create_default_local_config();
        std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "127.0.0.1:%d", port);
        std::snprintf(config.dram_size, sizeof config.dram_size, "16MB");
        config.client_retry_milliseconds = 10000;
        EXPECT_EQ(hoard::client::ClientSetup(client, &config), c.status) << c.what;
        if (c.status == HRD_OK) {
            EXPECT_EQ(hoard::client::ClientInit(client, 0, true), HRD_OK) << c.what;
            EXPECT_EQ(hoard_test::PutPattern(client, "member-key", kObjectBytes, 3), HRD_OK) << c.what;
            EXPECT_EQ(hoard_test::CheckPattern(client, "member-key", kObjectBytes, 3), HRD_OK) << c.what;
        } else {
            EXPECT_EQ(log.Count(HRD_LOG_ERROR, c.reported), 1u) << c.what << "\n" << log.All();
        }
        hoard::client::DestroyClient(client);
    }
    EXPECT_EQ(meta.Kill(SIGTERM), 0);
    std::ifstream in(dir.Path("meta.log"));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("a1b2c3d4e5f6"), std::string::npos) << "the secret is in the service's log";
    EXPECT_NE(text.str().find("admits clients that prove the cluster secret"), std::string::npos) << text.str();
}

}  // namespace

namespace {

// A mount's endpoint check has one deadline however slowly the peer answers (a byte now and then
// would renew a per-receive timeout for minutes); a mount the store refuses anyway dials nothing;
// and one host's mounts dial at most a burst and then a few a second.
TEST_F(ClientIdentity, EndpointChecksAreBoundedInTimeAndNumber)
{
    const std::string secret = hoard_test::ServiceSecret(static_cast<uint16_t>(port_));
    const auto mount = [&](const std::string& endpoint, uint64_t uuid) {
        meta::RegisterClientRequest hello;
        meta::RegisterClientReply member;
        EXPECT_TRUE(hoard_test::RegisterWithSecret(*stub_, secret, hello, member).ok());
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        context.AddMetadata(hoard::kClientSecretMetadata, member.client_secret());
        meta::MountSegmentRequest request;
        request.set_client_id(member.client_id());
        request.mutable_segment()->set_size(1 << 20);
        request.mutable_segment()->set_uuid(uuid);
        request.mutable_segment()->set_tcp_endpoint(endpoint);
        request.mutable_segment()->set_access_token(std::string(hoard::kAccessTokenBytes, '\5'));
        meta::StatusReply reply;
        EXPECT_TRUE(stub_->MountSegment(&context, request, &reply).ok());
        return reply.status();
    };

    PeerServer drip(PeerServer::kDrip);
    uint64_t started = hoard::NowMs();
    EXPECT_EQ(mount(drip.Endpoint(), 501), HRD_ERR_NOT_ADMITTED);
    EXPECT_LT(hoard::NowMs() - started, 6000u) << "a slow peer stretched the check past its deadline";

    // The victim's uuid: the store refuses it before any connection is made.
    grpc::ClientContext lookup;
    lookup.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    lookup.AddMetadata(hoard::kClientSecretMetadata, other_.client_secret());
    meta::GetSegmentsRequest ask;
    ask.set_client_id(other_.client_id());
    ask.add_segment_ids(victimId_);
    meta::GetSegmentsReply victims;
    ASSERT_TRUE(stub_->GetSegments(&lookup, ask, &victims).ok());
    ASSERT_EQ(victims.segments_size(), 1);
    PeerServer silent(PeerServer::kSilent);
    started = hoard::NowMs();
    EXPECT_EQ(mount(silent.Endpoint(), victims.segments(0).uuid()), HRD_ERR_ALREADY_EXISTS);
    EXPECT_LT(hoard::NowMs() - started, 1500u);
    EXPECT_EQ(silent.accepted(), 0) << "the service dialed for a mount its store refuses";

    // A burst of checks from one host: the quota stops them before long.
    PeerServer closing(PeerServer::kClose);
    int refused_by_quota = 0;
    for (int i = 0; i < 40 && refused_by_quota == 0; ++i) {
        refused_by_quota += mount(closing.Endpoint(), 600 + i) == HRD_ERR_BAD_STATE ? 1 : 0;
    }
    EXPECT_EQ(refused_by_quota, 1);
    EXPECT_LE(closing.accepted(), 30);
}

// Peer-supplied texts are bounded where they are stored, a segment asked for many times is
// answered once, and no text a peer sends can start a line of the service's log.
TEST_F(ClientIdentity, PeerTextsAreBoundedAndCannotForgeLogLines)
{
    const std::string secret = hoard_test::ServiceSecret(static_cast<uint16_t>(port_));
    struct Case {
        const char* what;
        std::string host_id;
        std::string backend_id;
        std::string shm_path;
        std::string tcp_endpoint;
        int32_t registered;
        int32_t mounted;
    };
    const std::string forged = "x\nERROR forged line";
    // Line ends and terminal controls outside ASCII: NEL and CSI (C1, as UTF-8), the line separator.
    const std::string forged_c1 = "y\xc2\x85" "ERROR nel line \xc2\x9b" "2J \xe2\x80\xa8" "ERROR ls line";
    const std::vector<Case> cases = {
        {"a host id of 4 KiB", std::string(4096, 'h'), "", "", "", HRD_ERR_INVALID_ARGUMENT, 0},
        {"a backend id of 4 KiB", "", std::string(4096, 'b'), "", "", HRD_ERR_INVALID_ARGUMENT, 0},
        {"a file name of 64 KiB", "", "", "/" + std::string(65536, 'f'), "", HRD_OK, HRD_ERR_INVALID_ARGUMENT},
        {"an endpoint of 64 KiB", "", "", "", std::string(65536, 'e') + ":1", HRD_OK, HRD_ERR_INVALID_ARGUMENT},
        {"a line end in the host id and file name", forged, "", "/dev/shm/" + forged, "", HRD_OK, HRD_OK},
        {"a C1 control and a line separator in the host id", forged_c1, "", "", "", HRD_OK, HRD_OK},
    };
    for (const Case& c : cases) {
        meta::RegisterClientRequest hello;
        hello.set_host_id(c.host_id);
        hello.set_backend_id(c.backend_id);
        meta::RegisterClientReply member;
        ASSERT_TRUE(hoard_test::RegisterWithSecret(*stub_, secret, hello, member).ok()) << c.what;
        EXPECT_EQ(member.status(), c.registered) << c.what;
        if (member.status() != HRD_OK) {
            continue;
        }
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        context.AddMetadata(hoard::kClientSecretMetadata, member.client_secret());
        meta::MountSegmentRequest mount;
        mount.set_client_id(member.client_id());
        mount.mutable_segment()->set_size(1 << 20);
        mount.mutable_segment()->set_uuid(700 + member.client_id());
        mount.mutable_segment()->set_shm_path(c.shm_path.empty() ? "/dev/shm/none-" + std::to_string(member.client_id())
                                                                 : c.shm_path);
        mount.mutable_segment()->set_tcp_endpoint(c.tcp_endpoint);
        meta::StatusReply reply;
        ASSERT_TRUE(stub_->MountSegment(&context, mount, &reply).ok()) << c.what;
        EXPECT_EQ(reply.status(), c.mounted) << c.what;
    }

    // One id asked for 4096 times: one descriptor.
    grpc::ClientContext lookup;
    lookup.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    lookup.AddMetadata(hoard::kClientSecretMetadata, other_.client_secret());
    meta::GetSegmentsRequest ask;
    ask.set_client_id(other_.client_id());
    for (int i = 0; i < 4096; ++i) {
        ask.add_segment_ids(victimId_);
    }
    meta::GetSegmentsReply victims;
    ASSERT_TRUE(stub_->GetSegments(&lookup, ask, &victims).ok());
    EXPECT_EQ(victims.status(), HRD_OK);
    EXPECT_EQ(victims.segments_size(), 1);

    const std::string log = MetaLog();
    EXPECT_NE(log.find("x\\nERROR forged line"), std::string::npos) << log;
    EXPECT_EQ(log.find("\nERROR forged line"), std::string::npos) << "a peer's text started a log line";
    EXPECT_NE(log.find("y\\xc2\\x85" "ERROR nel line \\xc2\\x9b" "2J \\xe2\\x80\\xa8" "ERROR ls line"), std::string::npos)
        << log;
    for (const char* raw : {"\xc2\x85", "\xc2\x9b", "\xe2\x80\xa8"}) {
        EXPECT_EQ(log.find(raw), std::string::npos) << "a peer's control character reached the log as is";
    }
}

}  // namespace
