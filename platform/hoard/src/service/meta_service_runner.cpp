// Runs the meta service: the gRPC server on the configured address, a sweeper thread for
// liveness, write deadlines and retired versions, until the caller's stop descriptor is readable.
#include <poll.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <openssl/crypto.h>

#include "support/endpoint.h"
#include "ha/high_availability.h"
#include "inner/meta_service_api.h"
#include "service/admission.h"
#include "service/handshake_log.h"
#include "service/meta_rpc_service.h"
#include "meta/meta_store.h"
#include "metrics/meta_observability.h"
#include "support/call_limits.h"
#include "support/cluster_secret.h"
#include "support/env_number.h"
#include "support/log.h"
#include "tls/tls_material.h"

namespace hoard::meta {
namespace {

// What all calls at once may hold (HOARD_META_MEMORY_MB of gRPC's buffers, HOARD_META_MAX_THREADS
// threads). Open publish streams hold a thread each: the threads leave room past their limit.
struct ServiceQuota {
    size_t memory_bytes = size_t{1} << 30;
    int threads = 1024;
};

ServiceQuota ServiceQuotaFromEnvironment()
{
    ServiceQuota quota;
    quota.memory_bytes = EnvNumber("HOARD_META_MEMORY_MB", quota.memory_bytes >> 20, 64, 1 << 20) << 20;
    const uint64_t streams = StreamLimitsFromEnvironment().max_streams;
    quota.threads = static_cast<int>(
        EnvNumber("HOARD_META_MAX_THREADS", std::max<uint64_t>(static_cast<uint64_t>(quota.threads), streams + 64),
                  streams + 16, 1 << 16));
    return quota;
}

std::shared_ptr<grpc::ServerCredentials> Credentials(const hrd_meta_service_config_t& config)
{
    if (!config.tls_enable) {
        return grpc::InsecureServerCredentials();
    }
    TlsMaterial material;
    if (LoadTlsMaterial(TlsPathsOf(config), TlsRole::kServer, material) != HRD_OK) {
        return nullptr;
    }
    grpc::SslServerCredentialsOptions options;
    if (!material.ca.empty()) {
        options.pem_root_certs = material.ca;
        options.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
    }
    options.pem_key_cert_pairs.push_back({material.key, material.cert});
    return grpc::SslServerCredentials(options);
}

class Sweeper {
public:
    Sweeper(MetaStore& store, uint64_t period_ms) : store_(store), periodMs_(period_ms)
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~Sweeper()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void Run()
    {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            wake_.wait_for(lock, std::chrono::milliseconds(periodMs_));
            if (stop_) {
                break;
            }
            lock.unlock();
            store_.Sweep();
            lock.lock();
        }
    }

    MetaStore& store_;
    const uint64_t periodMs_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// Evicts ahead of demand: woken when a segment passes its eviction trigger, so that writes keep
// their one-round-trip path while the store is full.
class Evictor {
public:
    explicit Evictor(MetaStore& store) : store_(store)
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~Evictor()
    {
        stop_.store(true);
        store_.InterruptEvictionWait();
        thread_.join();
    }

private:
    void Run()
    {
        while (!stop_.load()) {
            if (store_.AwaitEviction(1000) && !stop_.load()) {
                store_.EvictAhead();
            }
        }
    }

    MetaStore& store_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int32_t Run(const hrd_meta_service_config_t& config, int stop_fd, const hrd_inner_meta_hooks* hooks)
{
    Endpoint endpoint;
    if (!ParseEndpoint(config.meta_service_url, endpoint, true, "meta_service_url")) {
        return HRD_ERR_INVALID_ARGUMENT;
    }
    MetaOptions options;
    options.lease_ttl_ms = config.lease_ttl_ms;
    options.evict_high_percent = config.evict_threshold_high;
    options.evict_low_percent = config.evict_threshold_low;
    ApplyEnvironment(options);
    if (options.evict_low_percent > options.evict_high_percent || options.evict_high_percent > 100) {
        HLOG_ERROR("eviction thresholds low %u high %u: need low <= high <= 100",
                   options.evict_low_percent, options.evict_high_percent);
        return HRD_ERR_INVALID_ARGUMENT;
    }
    auto credentials = Credentials(config);
    if (!credentials) {
        return HRD_ERR_INVALID_ARGUMENT;
    }
    if (config.tls_enable) {
        RouteGrpcLog();  // refused handshakes get a line that names the cause
    }
    AdmissionPlan plan;
    if (PlanAdmission(config, endpoint.host, plan) != HRD_OK) {
        return HRD_ERR_INVALID_ARGUMENT;
    }
    Admission admission(plan.mode);
    admission.SetSecret(plan.secret);

    if (plan.auto_secret && endpoint.port != 0) {
        // Before the service listens: a client that reaches it finds the file.
        if (!EnsureAutoSecret(endpoint.port, plan.secret)) {
            return HRD_ERR_IO;
        }
        admission.SetSecret(plan.secret);
        OPENSSL_cleanse(plan.secret.data(), plan.secret.size());
    }

    metrics::MetaObservability observability;
    if (const int32_t status = observability.Start(config); status != HRD_OK) {
        return status;
    }
    MetaStore store(options, observability.events());
    MetaRpcService service(store, admission, observability.metrics());
    if (config.tls_enable && DataTlsWanted()) {
        // Data servers of TLS clients take the mount check over TLS too, with this service's
        // certificate.
        TlsMaterial material;
        if (LoadTlsMaterial(TlsPathsOf(config), TlsRole::kServer, material) == HRD_OK && !material.ca.empty()) {
            service.SetDataTls(DataTls::Create(material));
        }
    }
    std::unique_ptr<ha::HighAvailability> high_availability;
    if (config.ha_enable) {
        high_availability = std::make_unique<ha::HighAvailability>(store, service);
        if (high_availability->Open(config) != HRD_OK) {
            return HRD_ERR_INVALID_ARGUMENT;
        }
        service.SetLeaderGate([ha = high_availability.get()] { return ha->Serving(); });
        observability.serving().SetRoleSource([ha = high_availability.get()] { return ha->Serving(); });
        observability.serving().SetGroupSource([ha = high_availability.get()] {
            return metrics::ServingState::Group{ha->LeaderAddress(), ha->ConfigStoreReachable()};
        });
    }
    grpc::ServerBuilder builder;
    // gRPC shares ports by default: a second service on a taken address would start and split
    // the clients with the first. One address, one service.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    int bound_port = 0;
    builder.AddListeningPort(endpoint.HostPort(), credentials, &bound_port);
    builder.RegisterService(&service);
    // One call costs bounded memory: its message (at most kMaxCallMessageBytes, whatever the
    // caller) and at most kMaxElementsPerCall parsed elements (support/meta_parse_bounds.h). The
    // quota bounds what all calls at once may hold: gRPC's buffers, and the threads that parse
    // and serve them (a call past the thread limit is answered RESOURCE_EXHAUSTED).
    builder.SetMaxReceiveMessageSize(kMaxCallMessageBytes);
    builder.SetMaxSendMessageSize(kMaxCallMessageBytes);
    grpc::ResourceQuota quota("hoard-meta-service");
    const ServiceQuota limits = ServiceQuotaFromEnvironment();
    quota.Resize(limits.memory_bytes);
    quota.SetMaxThreads(limits.threads);
    builder.SetResourceQuota(quota);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || bound_port == 0) {
        HLOG_ERROR("cannot listen on %s: the port is taken (another meta service?) or the host is not an "
                   "address of this machine",
                   endpoint.HostPort().c_str());
        return HRD_ERR_IO;
    }
    Endpoint bound = endpoint;
    bound.port = static_cast<uint16_t>(bound_port);
    if (plan.auto_secret && endpoint.port == 0) {
        // The port is known only now: a client may ask before the file is there, and try again.
        std::string secret;
        if (!EnsureAutoSecret(bound.port, secret)) {
            service.EndStreams();
            server->Shutdown(std::chrono::system_clock::now());
            server->Wait();
            return HRD_ERR_IO;
        }
        admission.SetSecret(secret);
        OPENSSL_cleanse(secret.data(), secret.size());
    } else if (plan.mode == AdmissionMode::kCertificate) {
        HLOG_INFO("meta service on %s admits clients with a certificate of its tls_ca_path", bound.HostPort().c_str());
    } else if (plan.mode == AdmissionMode::kSecret && !plan.auto_secret) {
        HLOG_INFO("meta service on %s admits clients that prove the cluster secret of %s", bound.HostPort().c_str(),
                  kClusterSecretFileEnv);
    } else if (plan.mode == AdmissionMode::kOpen) {
        HLOG_WARN("meta service on %s admits anyone (%s=1): use it on a trusted network only",
                  bound.HostPort().c_str(), kMetaInsecureEnv);
    }
    int32_t http_status = HRD_OK;
    auto http = observability.StartHttp(store, http_status);
    if (http_status != HRD_OK) {
        service.EndStreams();
        server->Shutdown(std::chrono::system_clock::now());
        server->Wait();
        return http_status;
    }
    observability.serving().SetReady(true);
    {
        Sweeper sweeper(store, std::max<uint64_t>(std::min<uint64_t>(options.client_ttl_ms / 10, 100), 10));
        Evictor evictor(store);
        HLOG_INFO("meta service listening on %s (lease %llu ms, eviction %u%%..%u%%, client ttl %llu ms)",
                  bound.HostPort().c_str(), static_cast<unsigned long long>(options.lease_ttl_ms),
                  options.evict_low_percent, options.evict_high_percent,
                  static_cast<unsigned long long>(options.client_ttl_ms));
        if (high_availability) {
            high_availability->Start(bound.HostPort());
        }
        hooks->ready(hooks->ctx, bound.HostPort().c_str());
        pollfd waiter{stop_fd, POLLIN, 0};
        for (;;) {
            const int n = poll(&waiter, 1, 1000);
            if (n > 0 || (n < 0 && errno != EINTR)) {
                break;
            }
            service.EndIdleStreams();
        }
        observability.serving().SetReady(false);
        if (high_availability) {
            high_availability->Stop();  // a leader hands its place on at once
        }
        // Calls in flight get a moment to finish; new ones are refused. Publish streams stay
        // open by design: they end now, or the shutdown would wait its full deadline for them.
        service.EndStreams();
        server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
        server->Wait();
    }
    HLOG_INFO("meta service on %s stopped", bound.HostPort().c_str());
    return HRD_OK;
}

}  // namespace
}  // namespace hoard::meta

extern "C" int32_t hrd_inner_check_meta_admission(const hrd_meta_service_config_t* config)
{
    if (config == nullptr) {
        return HRD_ERR_INVALID_ARGUMENT;
    }
    try {
        hoard::Endpoint endpoint;
        if (!hoard::ParseEndpoint(config->meta_service_url, endpoint, true, "meta_service_url")) {
            return HRD_ERR_INVALID_ARGUMENT;
        }
        hoard::meta::AdmissionPlan plan;
        const int32_t status = hoard::meta::PlanAdmission(*config, endpoint.host, plan);
        OPENSSL_cleanse(plan.secret.data(), plan.secret.size());
        return status;
    } catch (const std::exception& e) {
        HLOG_ERROR("meta service admission check failed: %s", e.what());
        return HRD_ERR_INTERNAL;
    }
}

extern "C" int32_t hrd_inner_run_meta_service(const hrd_meta_service_config_t* config, int stop_fd,
                                              const hrd_inner_meta_hooks* hooks)
{
    if (config == nullptr || hooks == nullptr || hooks->ready == nullptr) {
        return HRD_ERR_INVALID_ARGUMENT;
    }
    try {
        return hoard::meta::Run(*config, stop_fd, hooks);
    } catch (const std::exception& e) {
        HLOG_ERROR("meta service failed: %s", e.what());
        return HRD_ERR_INTERNAL;
    } catch (...) {
        HLOG_ERROR("meta service failed with an unknown exception");
        return HRD_ERR_INTERNAL;
    }
}
