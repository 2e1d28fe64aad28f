// The meta service's KV events and its HTTP face, end to end: a real meta service process on
// loopback, this process as its client, a ZeroMQ subscriber decoding the msgpack stream as a vLLM
// consumer would, and /metrics and /health scraped over HTTP. Plus the pieces that need no
// process: block hashes of keys, the bounded queue, and Setup's checks of the settings.
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "events/block_hash.h"
#include "events/kv_event_publisher.h"
#include "events/kv_event_queue.h"
#include "inner/client_api.h"
#include "kv_event_stream.h"
#include "meta_process/meta_config_check.h"
#include "metrics/health_report.h"
#include "metrics/meta_metrics.h"
#include "metrics/metrics_http_server.h"
#include "metrics/serving_state.h"
#include "node_process.h"
#include "pattern_client_calls.h"
#include "prometheus_text.h"

namespace {

using hoard::events::BlockHashOfKey;
using hoard_test::Value;

// One mebibyte, 1,048,576 bytes: the object size in the eviction test and the unit the capacity
// gauge is checked in, where a "64MB" DRAM setting is expected as 64 * kMiB.
constexpr uint64_t kMiB = 1 << 20;
// Default patience of WaitFor; the warm-up and probe loops pass 200 ms instead and retry.
constexpr int kEventWaitMs = 10000;

// ---------------------------------------------------------------------------------------------
// Block hashes of keys.

struct HashCase {
    // The key as a client would name it.
    const char* key;
    // Expected low 64 bits of the hash, the integer form the stream carries when hashes are sent
    // as ints.
    uint64_t low64;
    // Expected hex text, lowercase; a decimal key gives its value without leading zeros, while a
    // 0x key past 64 bits keeps every digit it was written with.
    const char* hex;
};

TEST(BlockHashOfKey, NumbersInKeysAreTheirValue)
{
    // Worked case: 18446744073709551621 is 2^64 + 5, so the low 64 bits are 5 while the hex keeps
    // the carry as "10000000000000005"; for a 64-digit hex key the low64 is its last 16 digits.
    const HashCase cases[] = {
        {"0", 0, "0"},
        {"255", 255, "ff"},
        {"0xff", 255, "ff"},
        {"0XFF", 255, "ff"},
        {"18446744073709551615", ~0ull, "ffffffffffffffff"},
        // past 64 bits: the low 64 bits as the integer, every digit in the text
        {"18446744073709551621", 5, "10000000000000005"},
        {"00000000000000000000000000000000000000000000000000000000000000000000000000012", 12, "c"},
        {"0x0123456789abcdef0123456789ABCDEF", 0x0123456789abcdefull, "0123456789abcdef0123456789abcdef"},
        {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0xa495991b7852b855ull,
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    // The key is streamed into each failure message so a wrong case names itself.
    for (const HashCase& c : cases) {
        const auto hash = BlockHashOfKey(c.key);
        EXPECT_EQ(hash.low64, c.low64) << c.key;
        EXPECT_EQ(hash.hex, c.hex) << c.key;
    }
}

TEST(BlockHashOfKey, OtherKeysAreHashedToSixtyFourBits)
{
    // Not numbers: too short for a bare digest, no digits after 0x, a sign, too long, any text.
    const char* keys[] = {"", "abc", "deadbeef", "0x", "-12", "12a", "model/7b/layer-3/block-0001",
                          "0x0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0"};
    // Distinct low64 values across these eight keys; a repeated value shows up as a failed insert.
    std::set<uint64_t> seen;
    for (const char* key : keys) {
        const auto hash = BlockHashOfKey(key);
        // Sixteen hex digits plus the terminating NUL.
        char hex[17];
        // Zero-padded to 16 digits, so hashed keys always carry exactly 16 hex digits, unlike
        // number keys, whose hex drops leading zeros.
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash.low64));
        EXPECT_EQ(hash.hex, hex) << key;
        // Hashing the same key twice must give the same value, or a consumer could not match a
        // removal to its store.
        EXPECT_EQ(BlockHashOfKey(key).low64, hash.low64) << key;
        EXPECT_TRUE(seen.insert(hash.low64).second) << "collision at " << key;
    }
}

// Big-endian bytes of a hex number (an odd count of digits has an implied leading zero).
std::string BytesOfHex(std::string hex)
{
    // Example: "10000000000000005" has 17 digits and becomes "010000000000000005", i.e. nine bytes
    // 01 00 00 00 00 00 00 00 05.
    if (hex.size() % 2 != 0) hex.insert(hex.begin(), '0');
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        // Each pair of digits is parsed base 16; std::stoi throws on a pair that is not hex.
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

TEST(BlockHashBytes, ADigestKeyIsItsBytes)
{
    EXPECT_EQ(BytesOfHex("ff"), std::string("\xff"));
    EXPECT_EQ(BytesOfHex("10000000000000005"), std::string("\x01\0\0\0\0\0\0\0\x05", 9));
    // A 64-digit digest key keeps all of its digits, so it turns into 32 bytes rather than 8.
    EXPECT_EQ(BytesOfHex(BlockHashOfKey("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855").hex).size(),
              32u);
}

// ---------------------------------------------------------------------------------------------
// The queue between the store and the publishing thread.

TEST(KvEventQueue, FullQueueDropsAndCountsWithoutWaiting)
{
    // Room for three events; the fourth and fifth pushes below find it full.
    hoard::events::KvEventQueue queue(3);
    for (int n = 0; n < 5; ++n) {
        // TryPush returns at once with false when full rather than blocking, so pushes 0 to 2
        // succeed and 3 and 4 fail.
        EXPECT_EQ(queue.TryPush({hoard::events::KvEventKind::kStored, std::to_string(n), {}}), n < 3) << n;
    }
    // Each refused push counts as one drop: 5 pushes minus 3 stored gives 2.
    EXPECT_EQ(queue.dropped(), 2u);
    std::vector<hoard::events::KvEvent> batch;
    // Zero timeout with events already queued: the oldest two come out, first in first out.
    ASSERT_TRUE(queue.PopBatch(batch, 2, std::chrono::milliseconds(0)));
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].key, "0");
    EXPECT_EQ(batch[1].key, "1");
    // The pop freed room, so a push succeeds again; "2" and "again" are now queued.
    EXPECT_TRUE(queue.TryPush({hoard::events::KvEventKind::kRemoved, "again", {}}));
    queue.Close();
    // After Close every push is refused and counted with the earlier drops, bringing the total to
    // 3.
    EXPECT_FALSE(queue.TryPush({hoard::events::KvEventKind::kCleared, {}, {}}));
    EXPECT_EQ(queue.dropped(), 3u);
    // What was queued before the close still comes out, in order; then the end.
    batch.clear();
    ASSERT_TRUE(queue.PopBatch(batch, 10, std::chrono::milliseconds(0)));
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].key, "2");
    EXPECT_EQ(batch[1].key, "again");
    batch.clear();
    // Closed and empty: false, the signal that lets the consumer stop.
    EXPECT_FALSE(queue.PopBatch(batch, 10, std::chrono::milliseconds(0)));
}

TEST(KvEventPublisher, StoreCallsNeverWaitForAStalledPublisher)
{
    // Not started: nothing drains the queue, as with a publisher that cannot keep up.
    hoard::events::KvEventOptions options;
    // Start is never called, so the endpoint is only a required setting here.
    options.endpoint = "inproc://unused";
    // Two slots: the first two Stored calls fill the queue and every later event is dropped.
    options.queue_capacity = 2;
    hoard::events::KvEventPublisher publisher(options);
    // 1000 stores plus the removal below give 1001 events; 2 stay queued and 999 are counted as
    // dropped, and the loop finishing at all shows none of these calls waited.
    for (int n = 0; n < 1000; ++n) {
        publisher.Stored("k" + std::to_string(n), 1, "");
    }
    publisher.Removed("k0", hoard::meta::RemoveCause::kEvicted);
    EXPECT_EQ(publisher.dropped(), 999u);
    EXPECT_EQ(publisher.queued(), 2u);
}

// ---------------------------------------------------------------------------------------------
// The /health body.

TEST(HealthJson, RolesReasonsAndAnEscapedLeaderAddress)
{
    // The HealthReport initializers below are positional, so they follow its member order;
    // reordering those members changes what each case means.
    struct Case {
        const char* what;
        hoard::metrics::HealthReport report;
        const char* json;
    };
    // Exact expected bodies: a "reason" key appears only when not serving, unknown leader and
    // config store show as null, and each body ends with a newline.
    const Case cases[] = {
        {"standalone, serving", {true, true, false, false, "", false, 2, 3, 4},
         "{\"serving\": true, \"role\": \"standalone\", \"leader\": null, \"config_store_reachable\": null, "
         "\"clients\": 2, \"segments\": 3, \"objects\": 4}\n"},
        {"starting", {false, false, false, false, "", false, 0, 0, 0},
         "{\"serving\": false, \"reason\": \"not ready\", \"role\": \"standalone\", \"leader\": null, "
         "\"config_store_reachable\": null, \"clients\": 0, \"segments\": 0, \"objects\": 0}\n"},
        {"follower, leader unknown, etcd away", {false, true, true, false, "", false, 0, 0, 0},
         "{\"serving\": false, \"reason\": \"not the leader\", \"role\": \"follower\", \"leader\": null, "
         "\"config_store_reachable\": false, \"clients\": 0, \"segments\": 0, \"objects\": 0}\n"},
        // The address comes from the config store: whatever it holds stays one JSON string.
        {"leader address with quotes and control bytes", {true, true, true, true, "a\"b\\c\n\x01", true, 1, 1, 1},
         "{\"serving\": true, \"role\": \"leader\", \"leader\": \"a\\\"b\\\\c\\u000a\\u0001\", "
         "\"config_store_reachable\": true, \"clients\": 1, \"segments\": 1, \"objects\": 1}\n"},
    };
    for (const Case& c : cases) {
        // A whole-string comparison, so key order and the ": " spacing are part of what is
        // checked.
        EXPECT_EQ(hoard::metrics::HealthJson(c.report), c.json) << c.what;
    }
}

// A role that changes between the status and the body (an election in between) must not give a
// 200 whose body says "not serving", nor a 503 that says it serves: one look decides both. The
// role source here changes at every question, the worst an election can do.
TEST(HealthJson, StatusAndBodyTellTheSameRole)
{
    hoard::metrics::ServingState state;
    state.SetReady(true);
    std::atomic<int> asked{0};
    // The source answers true, false, true, ... in turn from a shared counter, so any request that
    // consulted it twice would see two different roles.
    state.SetRoleSource([&asked] { return asked.fetch_add(1) % 2 == 0; });
    // Metrics body producer returning nothing, health report producer reading the same state, and
    // the state itself.
    hoard::metrics::MetricsHttpServer server(
        [] { return std::string(); },
        [&state] {
            hoard::metrics::HealthReport report;
            report.ready = state.ready();
            // Serving() is where the alternating role source is consulted when this report is
            // built.
            report.serving = state.Serving();
            report.leads = report.serving;
            return report;
        },
        state);
    // Port 0 lets the system pick; address() reports the one actually bound.
    ASSERT_EQ(server.Start("127.0.0.1:0"), HRD_OK);
    httplib::Client http(server.address());
    // Four requests, so the alternating answers are met at both parities.
    for (int i = 0; i < 4; ++i) {
        const auto answer = http.Get("/health");
        ASSERT_TRUE(answer);
        const bool says_serving = answer->body.find("\"serving\": true") != std::string::npos;
        // Status 200 exactly when the body says it serves, and a non-200 exactly when it does not.
        EXPECT_EQ(answer->status == 200, says_serving) << answer->status << " " << answer->body;
    }
    server.Stop();
}

// ---------------------------------------------------------------------------------------------
// Setup's judgement of the settings.

// A loopback TCP port held by a listener for the scope.
class BusyPort {
public:
    // Binds loopback port 0 and reads the chosen port back with getsockname; the socket listens,
    // so a service binding the same port is refused. On any failure port_ stays 0, which each user
    // asserts against.
    BusyPort()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 1) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    // The socket, and with it the port, is held until the object goes out of scope.
    ~BusyPort() { close(fd_); }
    // Not copyable: exactly one object owns the descriptor and closes it.
    BusyPort(const BusyPort&) = delete;
    BusyPort& operator=(const BusyPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

struct SettingsCase {
    const char* what;
    // Edits a default config; receives the held port so busy-port cases can point at it.
    std::function<void(hrd_meta_service_config_t&, int busy_port)> set;
    // Status CheckMetaConfig must return for the edited config.
    int32_t status;
};

TEST(MetaObservabilitySettings, SetupRefusesUnusableEndpointsAndAcceptsGoodOnes)
{
    // Held for the whole test, so the busy-port cases meet a port truly in use.
    BusyPort busy;
    ASSERT_GT(busy.port(), 0);
    // A port for the cases that need one nothing is listening on.
    const int free_port = hoard_test::FreePort();
    // Copies into a fixed char array with snprintf, which truncates to size - 1 and always
    // terminates.
    auto text = [](char* field, size_t size, const std::string& value) { std::snprintf(field, size, "%s", value.c_str()); };
// Relies on each lambda naming its config parameter c; it is undefined again right after the
// table.
#define HOARD_SET(field, value) text(c.field, sizeof c.field, value)
    // Enabling events makes the endpoint matter: the first case leaves it off and passes
    // "nonsense"; a concrete port must be 1 to 65535 while "*" asks for any, and port 0 is
    // refused.
    const SettingsCase cases[] = {
        {"events off: the endpoint is not looked at",
         [&](auto& c, int) { HOARD_SET(kv_events_endpoint, "nonsense"); }, HRD_OK},
        {"tcp endpoint", [&](auto& c, int) { c.kv_events_enable = true; HOARD_SET(kv_events_endpoint, "tcp://127.0.0.1:" + std::to_string(free_port)); }, HRD_OK},
        {"any interface", [&](auto& c, int) { c.kv_events_enable = true; HOARD_SET(kv_events_endpoint, "tcp://*:" + std::to_string(free_port)); }, HRD_OK},
        {"any port", [&](auto& c, int) { c.kv_events_enable = true; HOARD_SET(kv_events_endpoint, "tcp://127.0.0.1:*"); }, HRD_OK},
        {"ipc", [&](auto& c, int) { c.kv_events_enable = true; HOARD_SET(kv_events_endpoint, "ipc:///tmp/hoard-events"); }, HRD_OK},
        {"metrics on a free port", [&](auto& c, int) { HOARD_SET(metrics_url, "http://127.0.0.1:" + std::to_string(free_port)); }, HRD_OK},
        {"empty endpoint", [&](auto& c, int) { c.kv_events_enable = true; HOARD_SET(kv_events_endpoint, ""); }, HRD_ERR_INVALID_ARGUMENT},
        {"other transport", [&](auto& c, int) { c.kv_events_enable = true; HOARD_SET(kv_events_endpoint, "udp://127.0.0.1:5557"); }, HRD_ERR_INVALID_ARGUMENT},
        {"no port", [&](auto& c, int) { c.kv_events_enable = true; HOARD_SET(kv_events_endpoint, "tcp://127.0.0.1"); }, HRD_ERR_INVALID_ARGUMENT},
        {"port 0", [&](auto& c, int) { c.kv_events_enable = true; HOARD_SET(kv_events_endpoint, "tcp://127.0.0.1:0"); }, HRD_ERR_INVALID_ARGUMENT},
        {"port too large", [&](auto& c, int) { c.kv_events_enable = true; HOARD_SET(kv_events_endpoint, "tcp://127.0.0.1:65536"); }, HRD_ERR_INVALID_ARGUMENT},
        {"bad host", [&](auto& c, int) { c.kv_events_enable = true; HOARD_SET(kv_events_endpoint, "tcp://no host:5557"); }, HRD_ERR_INVALID_ARGUMENT},
        {"ipc without a path", [&](auto& c, int) { c.kv_events_enable = true; HOARD_SET(kv_events_endpoint, "ipc://"); }, HRD_ERR_INVALID_ARGUMENT},
        {"events port busy", [&](auto& c, int p) { c.kv_events_enable = true; HOARD_SET(kv_events_endpoint, "tcp://127.0.0.1:" + std::to_string(p)); }, HRD_ERR_INVALID_ARGUMENT},
        {"address of no local interface", [&](auto& c, int) { c.kv_events_enable = true; HOARD_SET(kv_events_endpoint, "tcp://192.0.2.1:5557"); }, HRD_ERR_INVALID_ARGUMENT},
        {"no queue", [&](auto& c, int) { c.kv_events_enable = true; HOARD_SET(kv_events_endpoint, "tcp://127.0.0.1:*"); c.kv_events_queue_capacity = 0; }, HRD_ERR_INVALID_ARGUMENT},
        {"metrics port busy", [&](auto& c, int p) { HOARD_SET(metrics_url, "127.0.0.1:" + std::to_string(p)); }, HRD_ERR_INVALID_ARGUMENT},
    };
#undef HOARD_SET
    for (const SettingsCase& sc : cases) {
        // Each case starts from a fresh default config so no edit leaks into the next.
        hrd_meta_service_config_t config = create_default_meta_config();
        sc.set(config, busy.port());
        EXPECT_EQ(vor::hrd::CheckMetaConfig(config), sc.status) << sc.what;
    }
}

// ---------------------------------------------------------------------------------------------
// A running meta service.

using hoard::client::ClientCore;
using hoard::client::KeyView;

// This process's client of the service.
class Client {
public:
    // The handle is created with the object and destroyed with it; copying is deleted so it is
    // destroyed once.
    Client() : client_(hoard::client::CreateClient()) {}
    ~Client() { hoard::client::DestroyClient(client_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to a meta service on loopback at port, with the given backend id and DRAM size text
    // such as "64MB".
    int32_t Start(int port, const std::string& backend_id, const std::string& dram)
    {
        local_config config = create_default_local_config();
        std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "127.0.0.1:%d", port);
        std::snprintf(config.backend_id, sizeof config.backend_id, "%s", backend_id.c_str());
        std::snprintf(config.dram_size, sizeof config.dram_size, "%s", dram.c_str());
        // Ten seconds of retries.
        config.client_retry_milliseconds = 10000;
        const int32_t status = hoard::client::ClientSetup(client_, &config);
        // Init runs only after a successful setup; otherwise setup's own status is returned.
        return status == HRD_OK ? hoard::client::ClientInit(client_, 0, true) : status;
    }
    int32_t Put(const std::string& key, uint64_t size = 4096)
    {
        // Writes size bytes under key through the shared pattern helper; 4096 bytes by default.
        return hoard_test::PutPattern(client_, key, size, 7);
    }
    int32_t Remove(const std::string& key)
    {
        KeyView view{key.data(), key.size()};
        // Starts as HRD_ERR_INTERNAL, so a call that leaves it unwritten reads as a failure.
        int32_t status = HRD_ERR_INTERNAL;
        hoard::client::ClientRemove(client_, &view, 1, &status);
        return status;
    }
    int32_t RemoveAll() { return hoard::client::ClientRemoveAll(client_); }
    int32_t Exists(const std::string& key)
    {
        KeyView view{key.data(), key.size()};
        int32_t result = HRD_ERR_INTERNAL;
        // The tests read 1 as present and 0 as absent.
        hoard::client::ClientIsExist(client_, &view, 1, &result);
        return result;
    }

private:
    ClientCore* client_;
};

// One event of the stream, whichever way it was encoded.
struct Event {
    // Event name such as "BlockStored", "BlockRemoved" or "AllBlocksCleared"; empty for a value of
    // neither shape.
    std::string type;
    // Block hashes carried by the event; one per key in these tests, none for a clear.
    std::vector<Value> hashes;
    // Points into a Message held in messages_, so an Event must not outlive a Clear.
    const Value* raw = nullptr;
};

struct Message {
    // First frame: the topic the service published under.
    std::string topic;
    // Second frame read as an 8-byte big-endian number.
    uint64_t sequence = 0;
    // Third frame kept undecoded, for the byte-for-byte comparison with replayed batches.
    std::string payload;
    // The payload decoded: a [timestamp, events, rank] array when well formed.
    Value batch;
};

struct StreamCase {
    const char* name;
    // Sets HOARD_KV_EVENTS_FORMAT: true gives events as positional arrays, false as maps with
    // named fields.
    bool array_like;
    // Sets kv_events_hash_as_int: hashes as unsigned ints or as binary bytes.
    bool hash_as_int;
    // Topic to publish and subscribe under; an empty one matches every subscriber.
    const char* topic;
    // Passed as kv_events_block_size and expected back in every BlockStored, including 0.
    uint32_t block_size;
};

class KvEventStream : public ::testing::TestWithParam<StreamCase> {
protected:
    // Order matters: the service must run before the client connects, and the subscriber must be
    // attached before the warm-up proves events flow. The high and low arguments are the service's
    // second and third, read by the eviction test as percentage thresholds.
    void StartMeta(const StreamCase& c, int high = 90, int low = 80, const std::string& dram = "64MB")
    {
        metaPort_ = hoard_test::FreePort();
        eventsEndpoint_ = "tcp://127.0.0.1:" + std::to_string(hoard_test::FreePort());
        metricsPort_ = hoard_test::FreePort();
        std::vector<std::string> args{std::to_string(metaPort_), std::to_string(high), std::to_string(low), "2000",
                                      "kv_events_endpoint=" + eventsEndpoint_,
                                      "kv_events_hash_as_int=" + std::string(c.hash_as_int ? "1" : "0"),
                                      "kv_events_block_size=" + std::to_string(c.block_size),
                                      "kv_events_model_name=demo-7b", "kv_events_tenant_id=tenant-a",
                                      "metrics_url=http://127.0.0.1:" + std::to_string(metricsPort_)};
        // Topic and format reach the service through its environment rather than its arguments.
        std::vector<std::string> env{"HOARD_KV_EVENTS_TOPIC=" + std::string(c.topic),
                                     std::string("HOARD_KV_EVENTS_FORMAT=") + (c.array_like ? "array" : "map")};
        // extraEnv_ must be set before StartMeta for it to take effect.
        env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
        meta_ = std::make_unique<hoard_test::NodeProcess>(HOARD_TEST_META, args, env, logPath_);
        ASSERT_TRUE(meta_->running());
        // The backend id comes back in each map-form BlockStored as backend_id.
        ASSERT_EQ(client_->Start(metaPort_, "10.1.2.3", dram), HRD_OK);
        subscriber_ = std::make_unique<hoard_test::Subscriber>(eventsEndpoint_, c.topic);
        ASSERT_TRUE(subscriber_->connected());
        // A subscriber misses what was sent before its subscription took hold: write until the
        // stream shows a write.
        bool seen = false;
        // Up to 50 attempts of 200 ms each, about ten seconds, reputting the same key until one of
        // its store events arrives.
        for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
            ASSERT_EQ(client_->Put("warm-up"), HRD_OK);
            seen = WaitFor([&] { return Find("BlockStored", "warm-up") != nullptr; }, 200);
        }
        ASSERT_TRUE(seen) << "no event reached the subscriber";
        // Drops the warm-up messages; the warm-up object itself stays stored, which later tests
        // count on.
        Clear();
    }

    void TearDown() override
    {
        // Resetting first lets the client leave while the service can still answer.
        client_.reset();  // says goodbye while the service still runs
        if (meta_ && meta_->running()) {
            // 0 here for a clean stop, where MetaObservabilityStart expects 1 from a service that
            // failed.
            EXPECT_EQ(meta_->Kill(SIGTERM), 0);
        }
    }

    // Hash of key as the stream should carry it: an int, or the whole hash's bytes.
    bool HashMatches(const Value& hash, const std::string& key) const
    {
        const auto expected = BlockHashOfKey(key);
        // Example: key "255" must arrive as the uint 255, or in bytes mode as the single byte
        // 0xff.
        return GetParam().hash_as_int ? hash.kind == Value::kUint && hash.u == expected.low64
                                      : hash.kind == Value::kBin && hash.s == BytesOfHex(expected.hex);
    }

    Event AsEvent(const Value& v) const
    {
        Event e;
        e.raw = &v;
        // Array form: element 0 is the type name and element 1 the hash list.
        if (GetParam().array_like) {
            if (v.kind == Value::kArray && !v.items.empty()) e.type = v.items[0].s;
            if (v.items.size() > 1) e.hashes = v.items[1].items;
        } else if (v.kind == Value::kMap) {
            // Map form: the type and block_hashes fields; a missing field leaves the Event empty
            // there.
            if (const Value* t = v.Field("type")) e.type = t->s;
            if (const Value* h = v.Field("block_hashes")) e.hashes = h->items;
        }
        return e;
    }

    // Reads messages until done() holds or timeout_ms pass.
    bool WaitFor(const std::function<bool()>& done, int timeout_ms = kEventWaitMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // done() is checked before any read, so a condition already met returns true at once.
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            // Each receive waits at most the time left before the deadline.
            std::vector<std::string> frames = subscriber_->Receive(static_cast<int>(left.count()));
            if (frames.empty()) continue;
            // Expected frames: topic, sequence, payload; a wrong count or a sequence frame not 8
            // bytes long is recorded as a failure and skipped.
            EXPECT_EQ(frames.size(), 3u);
            if (frames.size() != 3 || frames[1].size() != 8) continue;
            Message m;
            m.topic = frames[0];
            // Big-endian: bytes 00 00 00 00 00 00 00 01 give 1.
            for (unsigned char byte : frames[1]) m.sequence = (m.sequence << 8) | byte;
            m.payload = frames[2];
            auto batch = hoard_test::Decode(frames[2]);
            EXPECT_TRUE(batch.has_value()) << "payload is not one msgpack object";
            if (!batch) continue;
            m.batch = std::move(*batch);
            // Every decoded message is kept, not only the ones done() looks for, so Events and
            // Find see the whole stream since the last Clear.
            messages_.push_back(std::move(m));
        }
        return true;
    }

    // Every event received since the last Clear, in order.
    std::vector<Event> Events() const
    {
        std::vector<Event> out;
        for (const Message& m : messages_) {
            // Only batches of the [timestamp, events, rank] shape count; events are flattened
            // across messages in arrival order.
            if (m.batch.kind == Value::kArray && m.batch.items.size() == 3) {
                for (const Value& v : m.batch.items[1].items) out.push_back(AsEvent(v));
            }
        }
        return out;
    }

    const Value* Find(const std::string& type, const std::string& key) const
    {
        for (const Message& m : messages_) {
            if (m.batch.kind != Value::kArray || m.batch.items.size() != 3) continue;
            for (const Value& v : m.batch.items[1].items) {
                const Event e = AsEvent(v);
                // An empty key matches any event of the type, which AllBlocksCleared needs since
                // it carries no hash; otherwise the event must carry exactly one hash, that of
                // key.
                if (e.type == type && (key.empty() || (e.hashes.size() == 1 && HashMatches(e.hashes[0], key)))) {
                    return &v;
                }
            }
        }
        return nullptr;
    }

    void Clear() { messages_.clear(); }

    hoard_test::Exposition Scrape(int* status = nullptr, std::string* health = nullptr)
    {
        httplib::Client http("127.0.0.1", metricsPort_);
        http.set_connection_timeout(5);
        http.set_read_timeout(5);
        if (status != nullptr) {
            // /health is fetched only when a status is wanted; -1 stands for no reply at all.
            auto reply = http.Get("/health");
            *status = reply ? reply->status : -1;
            if (health != nullptr && reply) *health = reply->body;
        }
        auto reply = http.Get("/metrics");
        hoard_test::Exposition e;
        // No reply or a non-200 gives an exposition marked not ok, with the reason in fault.
        if (!reply || reply->status != 200) {
            e.ok = false;
            e.fault = "no /metrics";
            return e;
        }
        // rfind at position 0 tests a prefix: the Prometheus text format version 0.0.4 content
        // type.
        EXPECT_EQ(reply->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
        return hoard_test::ParseExposition(reply->body);
    }

    std::vector<std::string> extraEnv_;  // more of the service's environment
    std::string logPath_;                // where its output goes ("": discarded)
    int metaPort_ = 0;
    int metricsPort_ = 0;
    std::string eventsEndpoint_;
    std::unique_ptr<hoard_test::NodeProcess> meta_;
    // Created with the fixture, so every test has a client; StartMeta connects it.
    std::unique_ptr<Client> client_ = std::make_unique<Client>();
    std::unique_ptr<hoard_test::Subscriber> subscriber_;
    std::vector<Message> messages_;
};

TEST_P(KvEventStream, PutsRemovesAndRemoveAllReachTheSubscriber)
{
    const StreamCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartMeta(c));
    // One decimal number, one hex number and one plain name, so each hash path is exercised.
    const std::vector<std::string> keys{"1001", "0xBEEF", "model/7b/block-3"};
    for (const auto& key : keys) {
        ASSERT_EQ(client_->Put(key), HRD_OK);
    }
    ASSERT_EQ(client_->Remove("1001"), HRD_OK);
    ASSERT_EQ(client_->RemoveAll(), HRD_OK);
    // Events come in store order, so once the clear has arrived every earlier event has too.
    ASSERT_TRUE(WaitFor([&] { return Find("AllBlocksCleared", "") != nullptr; })) << "no AllBlocksCleared";

    // In the order the store changed: three stored, one removed, all cleared.
    const std::vector<Event> events = Events();
    // Exactly five, because the warm-up messages were cleared and RemoveAll gives a single clear
    // event rather than one removal per key.
    ASSERT_EQ(events.size(), 5u);
    for (size_t n = 0; n < keys.size(); ++n) {
        EXPECT_EQ(events[n].type, "BlockStored");
        ASSERT_EQ(events[n].hashes.size(), 1u);
        EXPECT_TRUE(HashMatches(events[n].hashes[0], keys[n])) << keys[n];
    }
    EXPECT_EQ(events[3].type, "BlockRemoved");
    ASSERT_EQ(events[3].hashes.size(), 1u);
    EXPECT_TRUE(HashMatches(events[3].hashes[0], "1001"));
    EXPECT_EQ(events[4].type, "AllBlocksCleared");

    // The fields of each event, in vLLM's order and types.
    const Value& stored = *events[0].raw;
    const Value& removed = *events[3].raw;
    if (c.array_like) {
        // Array layout of a store: type, hashes, parent hash, token ids, block size, lora id,
        // medium, lora name.
        ASSERT_EQ(stored.items.size(), 8u);
        EXPECT_EQ(stored.items[2].kind, Value::kNil);  // parent_block_hash
        EXPECT_EQ(stored.items[3].kind, Value::kArray);  // token_ids
        EXPECT_TRUE(stored.items[3].items.empty());
        // vLLM requires an int, also when none is configured.
        EXPECT_EQ(stored.items[4].kind, Value::kUint);
        EXPECT_EQ(stored.items[4].u, c.block_size);
        EXPECT_EQ(stored.items[5].kind, Value::kNil);  // lora_id
        EXPECT_EQ(stored.items[6].s, "CPU");
        EXPECT_EQ(stored.items[7].kind, Value::kNil);  // lora_name
        // A removal is type, hashes, medium; a clear is the type alone.
        ASSERT_EQ(removed.items.size(), 3u);
        EXPECT_EQ(removed.items[2].s, "CPU");
        EXPECT_EQ(events[4].raw->items.size(), 1u);
    } else {
        ASSERT_NE(stored.Field("parent_block_hash"), nullptr);
        EXPECT_EQ(stored.Field("parent_block_hash")->kind, Value::kNil);
        ASSERT_NE(stored.Field("token_ids"), nullptr);
        EXPECT_TRUE(stored.Field("token_ids")->items.empty());
        // vLLM requires an int, also when none is configured.
        ASSERT_NE(stored.Field("block_size"), nullptr);
        EXPECT_EQ(stored.Field("block_size")->kind, Value::kUint);
        EXPECT_EQ(stored.Field("block_size")->u, c.block_size);
        ASSERT_NE(stored.Field("lora_name"), nullptr);
        EXPECT_EQ(stored.Field("lora_name")->kind, Value::kNil);
        ASSERT_NE(stored.Field("lora_id"), nullptr);
        ASSERT_NE(stored.Field("medium"), nullptr);
        EXPECT_EQ(stored.Field("medium")->s, "CPU");
        ASSERT_NE(stored.Field("backend_id"), nullptr);
        EXPECT_EQ(stored.Field("backend_id")->s, "10.1.2.3");
        // Model and tenant names from the service's arguments appear on every kind of event in map
        // form.
        for (const Value* e : {&stored, &removed, events[4].raw}) {
            ASSERT_NE(e->Field("model_name"), nullptr);
            EXPECT_EQ(e->Field("model_name")->s, "demo-7b");
            ASSERT_NE(e->Field("tenant_id"), nullptr);
            EXPECT_EQ(e->Field("tenant_id")->s, "tenant-a");
        }
        ASSERT_NE(removed.Field("medium"), nullptr);
        EXPECT_EQ(removed.Field("medium")->s, "CPU");
    }

    // Framing: the configured topic, sequence numbers one apart, [ts, events, rank] batches.
    for (size_t n = 0; n < messages_.size(); ++n) {
        const Message& m = messages_[n];
        EXPECT_EQ(m.topic, c.topic);
        if (n > 0) {
            EXPECT_EQ(m.sequence, messages_[n - 1].sequence + 1);
        }
        ASSERT_EQ(m.batch.items.size(), 3u);
        EXPECT_EQ(m.batch.items[0].kind, Value::kDouble);
        // A seconds-since-epoch clock, not a count starting near zero.
        EXPECT_GT(m.batch.items[0].d, 1.7e9);  // seconds since the epoch
        EXPECT_EQ(m.batch.items[2].kind, Value::kUint);
        // The rank is always 0 here.
        EXPECT_EQ(m.batch.items[2].u, 0u);
    }
}

TEST_P(KvEventStream, EvictionsAreRemovals)
{
    // 8 MiB segment, eviction from 50 % down to 20 %: the fifth 1 MiB object evicts.
    ASSERT_NO_FATAL_FAILURE(StartMeta(GetParam(), 50, 20, "8MB"));
    // The warm-up object is the oldest and so among the likely victims; without it a removal of it
    // would look unknown.
    std::vector<std::string> keys{"warm-up"};  // written by StartMeta, the oldest
    for (int n = 0; n < 8; ++n) {
        keys.push_back("block-" + std::to_string(n));
        ASSERT_EQ(client_->Put(keys.back(), kMiB), HRD_OK);
    }
    // Waiting for the last store first, so every earlier store event is already in.
    ASSERT_TRUE(WaitFor([&] { return Find("BlockStored", keys.back()) != nullptr; }));
    // Eviction runs in the background, ahead of demand: wait until the removals heard are the
    // evictions the service counted.
    std::set<std::string> evicted;
    double counted = -1;
    // Each pass rescans all events and scrapes the counter afresh; it settles when the distinct
    // keys heard removed equal the service's eviction count, with at least one eviction.
    const bool settled = WaitFor([&] {
        evicted.clear();
        for (const Event& e : Events()) {
            if (e.type != "BlockRemoved") continue;
            EXPECT_EQ(e.hashes.size(), 1u);
            bool known = false;
            for (const auto& key : keys) {
                if (!e.hashes.empty() && HashMatches(e.hashes[0], key)) {
                    known = true;
                    evicted.insert(key);
                }
            }
            // Every removal must carry the hash of a key this test or the warm-up stored.
            EXPECT_TRUE(known) << "removal of a block that was never stored";
        }
        const auto metrics = Scrape();
        EXPECT_TRUE(metrics.ok) << metrics.fault;
        counted = metrics.ok ? metrics.Get("hoard_meta_evictions_total") : -1;
        return !evicted.empty() && counted == static_cast<double>(evicted.size());
    });
    ASSERT_TRUE(settled) << evicted.size() << " removals heard, " << counted << " evictions counted";
    for (const auto& key : keys) {
        // What the stream said matches the store: evicted keys are gone, all others remain.
        EXPECT_EQ(client_->Exists(key), evicted.count(key) ? 0 : 1) << key;
    }
}

TEST_P(KvEventStream, OtherTopicsHearNothing)
{
    const StreamCase& c = GetParam();
    // An empty subscription prefix matches every topic, so no other subscriber could be left out.
    if (std::string(c.topic).empty()) {
        GTEST_SKIP() << "an empty topic is every subscriber's";
    }
    ASSERT_NO_FATAL_FAILURE(StartMeta(c));
    // ZeroMQ subscriptions match by topic prefix, and the published topic does not begin with
    // "not-" + topic.
    hoard_test::Subscriber other(eventsEndpoint_, std::string("not-") + c.topic);
    ASSERT_TRUE(other.connected());
    // Both subscriptions in place before the write that matters: the wanted one proves it by
    // receiving, the other had the same chance.
    bool seen = false;
    // Reputs until the wanted subscriber hears it, which shows both subscriptions had taken hold.
    for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
        ASSERT_EQ(client_->Put("probe"), HRD_OK);
        seen = WaitFor([&] { return Find("BlockStored", "probe") != nullptr; }, 200);
    }
    ASSERT_TRUE(seen);
    // A zero timeout checks once without waiting, after the wanted subscriber already received.
    EXPECT_TRUE(other.Receive(0).empty());
}

TEST_P(KvEventStream, MetricsAndHealthFollowTheStore)
{
    ASSERT_NO_FATAL_FAILURE(StartMeta(GetParam()));
    for (int n = 0; n < 5; ++n) {
        ASSERT_EQ(client_->Put("m" + std::to_string(n), 8192), HRD_OK);
    }
    // The single removal and the single existence check behind the counters asserted below.
    ASSERT_EQ(client_->Remove("m0"), HRD_OK);
    ASSERT_EQ(client_->Exists("m1"), 1);
    // Waiting for the removal event ensures the service has finished all writes before the scrape.
    ASSERT_TRUE(WaitFor([&] { return Find("BlockRemoved", "m0") != nullptr; }));
    int status = 0;
    std::string health;
    const auto m = Scrape(&status, &health);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(health, "{\"serving\": true, \"role\": \"standalone\", \"leader\": null, \"config_store_reachable\": null, "
                      "\"clients\": 1, \"segments\": 1, \"objects\": 5}\n");
    ASSERT_TRUE(m.ok) << m.fault;
    EXPECT_EQ(m.Get("hoard_meta_serving"), 1);
    // Five objects: warm-up plus m1..m4, with m0 removed.
    EXPECT_EQ(m.Get("hoard_meta_objects"), 5);  // warm-up and m1..m4
    EXPECT_EQ(m.Get("hoard_meta_clients"), 1);
    EXPECT_EQ(m.Get("hoard_meta_segments"), 1);
    EXPECT_EQ(m.Get("hoard_meta_bytes_capacity"), 64.0 * kMiB);
    // At least 4 * 8192 + 4096 = 36864 bytes for the live objects.
    EXPECT_GE(m.Get("hoard_meta_bytes_used"), 4 * 8192 + 4096);
    EXPECT_GE(m.Get("hoard_meta_puts_finished_total"), 6);
    EXPECT_EQ(m.Get("hoard_meta_removes_total"), 1);
    EXPECT_EQ(m.Get("hoard_meta_exist_checks_total"), 1);
    EXPECT_EQ(m.Get("hoard_meta_kv_events_enabled"), 1);
    // At least seven published: the warm-up store, five stores and one removal.
    EXPECT_GE(m.Get("hoard_meta_kv_events_published_total"), 7);
    EXPECT_EQ(m.Get("hoard_meta_kv_events_dropped_total"), 0);
    EXPECT_EQ(m.types.at("hoard_meta_rpc_duration_seconds"), "histogram");
    EXPECT_EQ(m.types.at("hoard_meta_puts_finished_total"), "counter");
    // Every method's histogram: cumulative buckets ending in +Inf, equal to its count and calls.
    double put_calls = 0;
    for (const char* method : {"RegisterClient", "MountSegment", "PutStart", "PutFinish", "Reserve", "PutPublish",
                               "Lookup", "Exist", "Remove", "RemoveAll"}) {
        // Label text left open so the le label can be appended for buckets, or a brace closes it.
        const std::string label = std::string("{method=\"") + method + "\"";
        const double calls = m.Get("hoard_meta_rpc_requests_total" + label + "}");
        ASSERT_GE(calls, 0) << method;
        double previous = 0;
        for (double bound : hoard::metrics::kLatencyBounds) {
            char le[32];
            // %g renders bounds the way the service's le labels are expected to read, e.g. 1.0 as
            // "1" and 0.005 as "0.005".
            std::snprintf(le, sizeof le, "%g", bound);
            const double bucket = m.Get("hoard_meta_rpc_duration_seconds_bucket" + label + ",le=\"" + le + "\"}");
            // Buckets are cumulative, so each is at least the one before it.
            EXPECT_GE(bucket, previous) << method << " le " << le;
            previous = bucket;
        }
        const double all = m.Get("hoard_meta_rpc_duration_seconds_bucket" + label + ",le=\"+Inf\"}");
        EXPECT_GE(all, previous) << method;
        // The +Inf bucket, the histogram count and the request counter must all agree.
        EXPECT_EQ(all, calls) << method;
        EXPECT_EQ(m.Get("hoard_meta_rpc_duration_seconds_count" + label + "}"), calls) << method;
        // A put may complete through either method, so the two are summed and at least one call is
        // required.
        if (std::string(method) == "PutFinish" || std::string(method) == "PutPublish") put_calls += calls;
    }
    EXPECT_GE(put_calls, 1);
    EXPECT_EQ(m.Get("hoard_meta_rpc_requests_total{method=\"RegisterClient\"}"), 1);
    EXPECT_EQ(m.Get("hoard_meta_rpc_requests_total{method=\"Remove\"}"), 1);
    // Counters move.
    ASSERT_EQ(client_->Put("m9"), HRD_OK);
    const auto later = Scrape();
    ASSERT_TRUE(later.ok) << later.fault;
    EXPECT_EQ(later.Get("hoard_meta_puts_finished_total"), m.Get("hoard_meta_puts_finished_total") + 1);
    EXPECT_EQ(later.Get("hoard_meta_objects"), 6);
}

// A subscriber that missed batches asks the replay endpoint for them, as vLLM's subscriber does,
// and gets exactly those, in order, byte for byte as they were published; an asked number the
// bounded buffer no longer holds gets what is left, and a WARN line.
TEST_P(KvEventStream, ReplayReturnsTheMissedBatches)
{
    // Replay keeps only the last six batches, so twelve puts overflow it.
    constexpr int kBuffer = 6;
    const std::string replay = "tcp://127.0.0.1:" + std::to_string(hoard_test::FreePort());
    extraEnv_ = {"HOARD_KV_EVENTS_REPLAY_ENDPOINT=" + replay, "HOARD_KV_EVENTS_REPLAY_BUFFER=" + std::to_string(kBuffer)};
    // mkstemp fills in the X's with a fresh name; the file is closed and the path handed to the
    // service for its output.
    char log_path[] = "/tmp/hoard-replay-XXXXXX";
    const int fd = mkstemp(log_path);
    ASSERT_GE(fd, 0);
    close(fd);
    logPath_ = log_path;
    ASSERT_NO_FATAL_FAILURE(StartMeta(GetParam()));
    // One batch per put: each put's event is seen before the next put.
    for (int n = 0; n < 2 * kBuffer; ++n) {
        const std::string key = "r" + std::to_string(n);
        ASSERT_EQ(client_->Put(key), HRD_OK);
        ASSERT_TRUE(WaitFor([&] { return Find("BlockStored", key) != nullptr; })) << key;
    }
    ASSERT_GE(messages_.size(), static_cast<size_t>(2 * kBuffer));
    // The newest sequence number; call it L in the cases below.
    const uint64_t last = messages_.back().sequence;
    ASSERT_GE(last, static_cast<uint64_t>(2 * kBuffer));
    auto published = [&](uint64_t sequence) -> const Message* {
        for (const Message& m : messages_) {
            if (m.sequence == sequence) return &m;
        }
        return nullptr;
    };

    struct Ask {
        const char* what;
        uint64_t start;
        uint64_t first;  // the first sequence number answered
        bool gone;       // the asked number is no longer buffered
    };
    // With L as the newest: L-2 gives 3 batches; L-5 gives all 6 kept; L+1 gives none, only the
    // end marker; 1 gives L-5..L, as the oldest kept is the first answered.
    const Ask asks[] = {
        {"the last three", last - 2, last - 2, false},
        {"the oldest kept on", last - kBuffer + 1, last - kBuffer + 1, false},
        {"one past the newest", last + 1, last + 1, false},
        {"a number the buffer no longer holds", 1, last - kBuffer + 1, true},
    };
    for (const Ask& ask : asks) {
        const hoard_test::ReplayAnswer answer = hoard_test::Replay(replay, ask.start);
        EXPECT_TRUE(answer.well_formed) << ask.what;
        EXPECT_TRUE(answer.ended) << ask.what << ": no end marker";
        // Batches from first through L: L + 1 - first of them.
        ASSERT_EQ(answer.batches.size(), last + 1 - ask.first) << ask.what;
        for (size_t i = 0; i < answer.batches.size(); ++i) {
            const auto& [sequence, payload] = answer.batches[i];
            EXPECT_EQ(sequence, ask.first + i) << ask.what;
            const Message* live = published(sequence);
            ASSERT_NE(live, nullptr) << ask.what << ": sequence " << sequence << " was not published";
            // A replayed batch must equal the live payload byte for byte.
            EXPECT_EQ(payload, live->payload) << ask.what << ": sequence " << sequence;
        }
    }
    std::ifstream in(log_path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(log_path);
    // Example with L = 13: "KV event replay from sequence 1 asked: 7 batches before 8 are no
    // longer buffered", sequences 1..7 being lost.
    const std::string gone_line = "KV event replay from sequence 1 asked: " + std::to_string(last - kBuffer) +
                                  " batches before " + std::to_string(last - kBuffer + 1) + " are no longer buffered";
    EXPECT_NE(text.str().find(gone_line), std::string::npos) << text.str();
}

// All four combinations of map or array form and int or binary hashes, two with topics and two
// with the empty one, and block size 16 or 0.
const StreamCase kStreamCases[] = {
    {"map_int", false, true, "", 16},
    {"map_hex_topic", false, false, "kv@hoard", 0},
    {"array_int_topic", true, true, "kv", 16},
    {"array_hex", true, false, "", 0},
};
// Each case's name becomes the suffix of its test names.
INSTANTIATE_TEST_SUITE_P(Formats, KvEventStream, ::testing::ValuesIn(kStreamCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A service whose event or metrics address is taken does not start, and says why.
TEST(MetaObservabilityStart, ABusyAddressStopsTheServiceWithAnError)
{
    struct Case {
        // Setting prefix to which the busy port's number is appended.
        const char* setting;
        const char* error;
    };
    const Case cases[] = {{"kv_events_endpoint=tcp://127.0.0.1:", "cannot bind the KV event endpoint"},
                          {"metrics_url=127.0.0.1:", "cannot listen for metrics"}};
    for (const Case& c : cases) {
        // A fresh held port for each case.
        BusyPort busy;
        ASSERT_GT(busy.port(), 0);
        char log_path[] = "/tmp/hoard-observability-XXXXXX";
        const int fd = mkstemp(log_path);
        ASSERT_GE(fd, 0);
        close(fd);
        hoard_test::NodeProcess meta(HOARD_TEST_META,
                                     {std::to_string(hoard_test::FreePort()), "90", "80", "1000",
                                      c.setting + std::to_string(busy.port())},
                                     {}, log_path);
        // Only that the process started; the failure shows in its log.
        ASSERT_TRUE(meta.running());
        std::string text;
        // Polls the log every 20 ms for up to 20 seconds until the expected error appears.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (text.find(c.error) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(log_path);
            std::stringstream all;
            all << in.rdbuf();
            text = all.str();
            if (text.find(c.error) == std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        EXPECT_NE(text.find(c.error), std::string::npos) << c.setting << ": " << text;
        // The service must not report listening after failing to bind.
        EXPECT_EQ(text.find("listening on"), std::string::npos) << c.setting;
        // 1 marks a service that exited with a failure, where TearDown expects 0 from a clean
        // stop.
        EXPECT_EQ(meta.Kill(SIGTERM), 1) << c.setting << ": the service must fail, not run";
        unlink(log_path);
    }
}

}  // namespace
