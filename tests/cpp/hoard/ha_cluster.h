// A highly available store for tests and benchmarks: a real etcd (started here on loopback, free
// ports, a temporary data directory), meta service processes sharing it, clients that find the
// leader through the config store, and a write loop that remembers what was acknowledged when.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <httplib.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ha/etcd_client.h"
#include "ha/ha_keys.h"
#include "inner/client_api.h"
#include "node_process.h"
#include "pattern_client_calls.h"
#include "prometheus_text.h"
#include "support/clock.h"
#include "support/meta_proto.h"

namespace hoard_test {

inline constexpr const char* kEtcdBinary = "/usr/bin/etcd";

// One etcd member of its own on 127.0.0.1, with short raft timings so that one-second leases work.
class EtcdServer {
public:
    bool Start()
    {
        char pattern[] = "/tmp/hoard_etcd_XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return false;
        }
        dir_ = pattern;
        port_ = FreePort();
        const int peer = FreePort();
        const std::string client_url = "http://127.0.0.1:" + std::to_string(port_);
        const std::string peer_url = "http://127.0.0.1:" + std::to_string(peer);
        process_ = std::make_unique<NodeProcess>(
            kEtcdBinary,
            std::vector<std::string>{"--name", "t", "--data-dir", dir_ + "/data", "--listen-client-urls", client_url,
                                     "--advertise-client-urls", client_url, "--listen-peer-urls", peer_url,
                                     "--initial-advertise-peer-urls", peer_url, "--initial-cluster",
                                     "t=" + peer_url, "--heartbeat-interval", "20", "--election-timeout", "200"},
            std::vector<std::string>{}, dir_ + "/etcd.log");
        if (!process_->running()) {
            return false;
        }
        hoard::ha::ConfigStoreOptions options;
        options.url = Url();
        options.timeout_ms = 500;
        if (client_.Open(options) != HRD_OK) {
            return false;
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string value;
            bool found = false;
            if (client_.Get("probe", value, found) == HRD_OK) {
                return true;
            }
            usleep(100 * 1000);
        }
        return false;
    }

    void Kill()
    {
        if (process_) {
            process_->Kill(SIGKILL);
        }
    }

    ~EtcdServer()
    {
        Kill();
        // HOARD_TEST_KEEP_LOGS=1 keeps the directory (etcd's and the meta services' logs).
        const char* keep = std::getenv("HOARD_TEST_KEEP_LOGS");
        if (keep != nullptr && keep[0] == '1') {
            std::fprintf(stderr, "logs kept in %s\n", dir_.c_str());
        } else if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The temporary directory (the meta services' logs go there too).
    const std::string& Dir() const { return dir_; }

    // The leader's address as the config store names it ("" when none).
    std::string Leader()
    {
        std::string value;
        bool found = false;
        return client_.Get(hoard::ha::kLeaderKey, value, found) == HRD_OK && found ? value : "";
    }

private:
    std::string dir_;
    int port_ = 0;
    std::unique_ptr<NodeProcess> process_;
    hoard::ha::EtcdClient client_;
};

// A meta service process with high availability on its own port, metrics on another.
struct MetaNode {
    int port = 0;
    int metrics_port = 0;
    std::unique_ptr<NodeProcess> process;
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

// lease_ms: the read lease; settings: more name=value fields of hoard_test_meta (its metrics go
// to node.metrics_port unless they name metrics_url); env: more of its environment (NAME=value),
// which replaces the short client time-out, etcd deadline and one-second election lease
// (HOARD_HA_LEASE_TTL_S) tests use.
inline MetaNode StartMeta(const EtcdServer& etcd, uint64_t lease_ms = 300, const std::vector<std::string>& settings = {},
                          const std::vector<std::string>& env = {})
{
    MetaNode node;
    node.port = FreePort();
    std::vector<std::string> args{std::to_string(node.port), "90", "80", std::to_string(lease_ms), etcd.Url()};
    bool metrics_given = false;
    for (const std::string& setting : settings) {
        metrics_given = metrics_given || setting.rfind("metrics_url=", 0) == 0;
    }
    if (!metrics_given) {
        node.metrics_port = FreePort();
        args.push_back("metrics_url=http://127.0.0.1:" + std::to_string(node.metrics_port));
    }
    args.insert(args.end(), settings.begin(), settings.end());
    std::vector<std::string> environment;
    for (const char* fallback : {"HOARD_CLIENT_TTL_MS=1000", "HOARD_CONFIG_STORE_TIMEOUT_MS=300", "HOARD_HA_LEASE_TTL_S=1"}) {
        const std::string entry(fallback);
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool given = false;
        for (const std::string& e : env) {
            given = given || e.rfind(name, 0) == 0;
        }
        if (!given) {
            environment.push_back(entry);
        }
    }
    environment.insert(environment.end(), env.begin(), env.end());
    node.process = std::make_unique<NodeProcess>(HOARD_TEST_META, args, environment,
                                                 etcd.Dir() + "/meta_" + std::to_string(node.port) + ".log");
    return node;
}

// One sample of a meta service's /metrics (-1 when it cannot be read).
inline double MetricOf(const MetaNode& node, const std::string& series)
{
    httplib::Client http("127.0.0.1", node.metrics_port);
    http.set_connection_timeout(2);
    http.set_read_timeout(2);
    auto reply = http.Get("/metrics");
    if (!reply || reply->status != 200) {
        return -1;
    }
    return ParseExposition(reply->body).Get(series);
}

// Health of one meta service: SERVING, NOT_SERVING or the transport's failure as UNKNOWN.
inline hoard::meta::HealthReply::Status Health(const std::string& address, uint64_t timeout_ms = 1000)
{
    auto stub = hoard::meta::MetaService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms));
    context.set_wait_for_ready(true);
    hoard::meta::HealthReply reply;
    return stub->Health(&context, hoard::meta::HealthRequest(), &reply).ok() ? reply.status()
                                                                            : hoard::meta::HealthReply::UNKNOWN;
}

// Health of a service that may still be starting: the first answer within bound_ms.
inline hoard::meta::HealthReply::Status HealthOnceUp(const std::string& address, uint64_t bound_ms = 10000)
{
    const uint64_t give_up = hoard::NowMs() + bound_ms;
    hoard::meta::HealthReply::Status status = Health(address);
    while (status == hoard::meta::HealthReply::UNKNOWN && hoard::NowMs() < give_up) {
        status = Health(address);
    }
    return status;
}

// Waits, bounded, until the config store names a serving leader other than not_this; returns it.
inline std::string AwaitLeader(EtcdServer& etcd, const std::string& not_this = "", uint64_t bound_ms = 10000)
{
    const uint64_t give_up = hoard::NowMs() + bound_ms;
    while (hoard::NowMs() < give_up) {
        const std::string leader = etcd.Leader();
        if (!leader.empty() && leader != not_this && Health(leader, 300) == hoard::meta::HealthReply::SERVING) {
            return leader;
        }
        usleep(20 * 1000);
    }
    return "";
}

class HaClient {
public:
    HaClient() : client_(hoard::client::CreateClient()) {}
    ~HaClient() { hoard::client::DestroyClient(client_); }
    HaClient(const HaClient&) = delete;
    HaClient& operator=(const HaClient&) = delete;

    // meta_service_url names a port nobody listens on: the config store must be what leads there.
    int32_t Start(const std::string& config_store_url, uint32_t retry_ms = 3000, const char* dram = "16MB",
                  uint32_t timeout_s = 1)
    {
        local_config config = create_default_local_config();
        std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "127.0.0.1:%d", FreePort());
        std::snprintf(config.config_store_url, sizeof config.config_store_url, "%s", config_store_url.c_str());
        std::snprintf(config.protocol, sizeof config.protocol, "host_shm");
        std::snprintf(config.dram_size, sizeof config.dram_size, "%s", dram);
        config.client_timeout_seconds = timeout_s;
        config.client_retry_milliseconds = retry_ms;
        const int32_t status = hoard::client::ClientSetup(client_, &config);
        return status == HRD_OK ? hoard::client::ClientInit(client_, 0, true) : status;
    }

    int32_t Put(const std::string& key, uint64_t size, uint64_t seed) { return PutPattern(client_, key, size, seed); }

    // Put, tried again while a new leader is being found (bounded).
    int32_t PutSoon(const std::string& key, uint64_t size, uint64_t seed, uint64_t bound_ms = 15000)
    {
        const uint64_t give_up = hoard::NowMs() + bound_ms;
        int32_t status = Put(key, size, seed);
        while (status != HRD_OK && hoard::NowMs() < give_up) {
            usleep(50 * 1000);
            status = Put(key, size, seed);
        }
        return status;
    }

    // HRD_OK for size bytes of seed's pattern; the read status, or HRD_ERR_INTERNAL for wrong bytes.
    int32_t Check(const std::string& key, uint64_t size, uint64_t seed)
    {
        return CheckPattern(client_, key, size, seed);
    }

    // Check, tried again while the status says the object may yet come back (its segment is not
    // mounted again yet, or no leader serves): bounded. Wrong bytes end it at once.
    int32_t CheckSoon(const std::string& key, uint64_t size, uint64_t seed, uint64_t bound_ms)
    {
        const uint64_t give_up = hoard::NowMs() + bound_ms;
        int32_t status = Check(key, size, seed);
        while (status != HRD_OK && status != HRD_ERR_INTERNAL && hoard::NowMs() < give_up) {
            usleep(50 * 1000);
            status = Check(key, size, seed);
        }
        return status;
    }

    int32_t Remove(const std::string& key)
    {
        hoard::client::KeyView view{key.data(), key.size()};
        int32_t status = HRD_ERR_INTERNAL;
        hoard::client::ClientRemove(client_, &view, 1, &status);
        return status;
    }

private:
    hoard::client::ClientCore* client_;
};

// Puts of object_size bytes, one after another on a thread of its own (one every pace_ms at
// most), each a new key with its own pattern: which were acknowledged and when (bounded in count
// and time).
class WriteLoop {
public:
    struct Put {
        std::string key;
        uint64_t seed = 0;
        uint64_t started_ms = 0;
        uint64_t ended_ms = 0;
        int32_t status = HRD_ERR_INTERNAL;
    };

    // A put: key, size, seed; its status.
    using PutCall = std::function<int32_t(const std::string&, uint64_t, uint64_t)>;

    WriteLoop(PutCall put, std::string prefix, uint64_t object_size, size_t max_puts, uint64_t bound_ms,
              uint64_t pace_ms = 5)
        : put_(std::move(put)), prefix_(std::move(prefix)), size_(object_size), paceMs_(pace_ms)
    {
        thread_ = std::thread([this, max_puts, bound_ms] { Run(max_puts, bound_ms); });
    }
    WriteLoop(HaClient& client, std::string prefix, uint64_t object_size, size_t max_puts, uint64_t bound_ms,
              uint64_t pace_ms = 5)
        : WriteLoop([&client](const std::string& key, uint64_t size, uint64_t seed) { return client.Put(key, size, seed); },
                    std::move(prefix), object_size, max_puts, bound_ms, pace_ms)
    {
    }
    ~WriteLoop() { Stop(); }

    void Stop()
    {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Puts done so far (a copy).
    std::vector<Put> Done() const
    {
        std::lock_guard lock(mutex_);
        return done_;
    }
    size_t Acknowledged() const
    {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const Put& put : done_) {
            n += put.status == HRD_OK ? 1 : 0;
        }
        return n;
    }
    // Waits, bounded, until a put started at or after since_ms has been acknowledged; its end
    // time, or 0.
    uint64_t AwaitAcknowledgedAfter(uint64_t since_ms, uint64_t bound_ms) const
    {
        const uint64_t give_up = hoard::NowMs() + bound_ms;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                for (const Put& put : done_) {
                    if (put.status == HRD_OK && put.started_ms >= since_ms) {
                        return put.ended_ms;
                    }
                }
            }
            if (hoard::NowMs() >= give_up || finished_.load()) {
                return 0;
            }
            usleep(10 * 1000);
        }
    }
    uint64_t object_size() const { return size_; }

private:
    void Run(size_t max_puts, uint64_t bound_ms)
    {
        const uint64_t give_up = hoard::NowMs() + bound_ms;
        for (size_t i = 0; i < max_puts && !stop_.load() && hoard::NowMs() < give_up; ++i) {
            Put put;
            put.key = prefix_ + std::to_string(i);
            put.seed = 1000 + i;
            put.started_ms = hoard::NowMs();
            put.status = put_(put.key, size_, put.seed);
            put.ended_ms = hoard::NowMs();
            {
                std::lock_guard lock(mutex_);
                done_.push_back(put);
            }
            // Pacing (a steady stream, and fewer attempts while no leader serves), not synchronisation.
            const uint64_t next = put.started_ms + (put.status == HRD_OK ? paceMs_ : std::max<uint64_t>(paceMs_, 20));
            const uint64_t now = hoard::NowMs();
            if (next > now) {
                usleep(static_cast<useconds_t>((next - now) * 1000));
            }
        }
        finished_.store(true);
    }

    const PutCall put_;
    const std::string prefix_;
    const uint64_t size_;
    const uint64_t paceMs_;
    mutable std::mutex mutex_;
    std::vector<Put> done_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// What a fresh client finds of the acknowledged puts: every one whose put returned 0 at least
// window_ms before the fault (lost_ms: just before it was caused) or started after it
// (over_ms: once it surely was in force) must be there with its bytes; the others may be absent,
// never wrong.
struct Survey {
    size_t checked = 0;
    size_t wrong_bytes = 0;
    size_t lost = 0;          // acknowledged outside the window and absent
    size_t lost_in_window = 0;
};

// check(key, size, seed): HRD_OK for the right bytes, HRD_ERR_INTERNAL for wrong ones, else why not.
using CheckCall = std::function<int32_t(const std::string&, uint64_t, uint64_t)>;

inline Survey SurveyAcknowledged(const CheckCall& check, const std::vector<WriteLoop::Put>& puts, uint64_t size,
                                 uint64_t lost_ms, uint64_t over_ms, uint64_t window_ms, uint64_t bound_ms)
{
    Survey survey;
    const uint64_t give_up = hoard::NowMs() + bound_ms;
    for (const WriteLoop::Put& put : puts) {
        if (put.status != HRD_OK) {
            continue;
        }
        ++survey.checked;
        const bool promised = put.ended_ms + window_ms <= lost_ms || put.started_ms >= over_ms;
        // A promised object may take a moment to come back (its segment mounted again).
        int32_t status = check(put.key, size, put.seed);
        while (promised && status != HRD_OK && status != HRD_ERR_INTERNAL && hoard::NowMs() < give_up) {
            usleep(50 * 1000);
            status = check(put.key, size, put.seed);
        }
        if (status == HRD_ERR_INTERNAL) {
            ++survey.wrong_bytes;
        } else if (status != HRD_OK) {
            ++(promised ? survey.lost : survey.lost_in_window);
        }
    }
    return survey;
}

inline Survey SurveyAcknowledged(HaClient& reader, const std::vector<WriteLoop::Put>& puts, uint64_t size,
                                 uint64_t lost_ms, uint64_t over_ms, uint64_t window_ms, uint64_t bound_ms)
{
    return SurveyAcknowledged(
        [&reader](const std::string& key, uint64_t n, uint64_t seed) { return reader.Check(key, n, seed); }, puts,
        size, lost_ms, over_ms, window_ms, bound_ms);
}

}  // namespace hoard_test
