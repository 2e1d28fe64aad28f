/*
 * Sets up what the meta service reports about itself from its configuration record. Start attaches
 * the metrics counters to the store-event fanout and, when KV events are enabled, also a publisher
 * that has already started. StartHttp then serves /metrics and /health from the counters, the
 * store's stats, the publisher and the serving state. Start must run first, since it is what
 * records metrics_url for StartHttp.
 */
#include "metrics/meta_observability.h"

#include <cstring>
#include <string>

#include "metrics/health_report.h"
#include "support/log.h"

namespace hoard::metrics {
namespace {

template <size_t K>
std::string Field(const char (&text)[K])
{
    // Reads up to the first NUL but never past K, so a full array with no terminator still yields
    // K characters; e.g. a char[8] holding "abc" gives "abc".
    return std::string(text, strnlen(text, K));
}

}  // namespace

MetaObservability::~MetaObservability()
{
    // The publisher is stopped here, the only place it is stopped.
    if (publisher_) {
        publisher_->Stop();
    }
}

int32_t MetaObservability::Start(const hrd_meta_service_config_t& config)
{
    metricsUrl_ = Field(config.metrics_url);
    // The counters are attached before the KV-event check, so a record with events disabled
    // returns with the counters already fed.
    fanout_.Add(&metrics_);
    if (!config.kv_events_enable) {
        return HRD_OK;
    }
    events::KvEventOptions options;
    options.endpoint = Field(config.kv_events_endpoint);
    options.queue_capacity = config.kv_events_queue_capacity;
    options.format.hash_as_int = config.kv_events_hash_as_int;
    options.format.block_size = config.kv_events_block_size;
    options.format.model_name = Field(config.kv_events_model_name);
    options.format.tenant_id = Field(config.kv_events_tenant_id);
    if (const int32_t status = events::ApplyKvEventEnvironment(options); status != HRD_OK) {
        return status;
    }
    // This runs after the environment step, so values set from the environment are validated too.
    if (options.endpoint.empty() || options.queue_capacity == 0) {
        HLOG_ERROR("KV events need an endpoint and a queue capacity of at least 1 (endpoint '%s', capacity %u)",
                   options.endpoint.c_str(), options.queue_capacity);
        return HRD_ERR_INVALID_ARGUMENT;
    }
    auto publisher = std::make_unique<events::KvEventPublisher>(options);
    const int32_t status = publisher->Start();
    if (status != HRD_OK) {
        return status;
    }
    // The publisher is kept and fanned out only once it has started; on failure the local pointer
    // destroys it and the fanout keeps the counters alone.
    publisher_ = std::move(publisher);
    fanout_.Add(publisher_.get());
    return HRD_OK;
}

std::unique_ptr<MetricsHttpServer> MetaObservability::StartHttp(meta::MetaStore& store, int32_t& status)
{
    status = HRD_OK;
    // An empty metrics_url is not an error: the result is null with status HRD_OK.
    if (metricsUrl_.empty()) {
        return nullptr;
    }
    auto health = [this, &store] {
        const meta::MetaStore::Stats stats = store.GetStats();
        HealthReport report;
        report.ready = serving_.ready();
        report.in_group = serving_.in_group();
        report.leads = serving_.serving_role();  // asked once: serving and role must agree
        report.serving = report.ready && report.leads;
        if (report.in_group) {
            const ServingState::Group group = serving_.group();
            report.leader = group.leader;
            report.config_store_reachable = group.config_store_reachable;
        }
        report.clients = stats.clients;
        report.segments = stats.segments;
        report.objects = stats.objects;
        return report;
    };
    // publisher_.get() is null when KV events are off.
    auto server = std::make_unique<MetricsHttpServer>(
        [this, &store] { return metrics_.Render(store.GetStats(), publisher_.get(), serving_.Serving()); },
        std::move(health), serving_);
    status = server->Start(metricsUrl_);
    if (status != HRD_OK) {
        return nullptr;
    }
    return server;
}

}  // namespace hoard::metrics
