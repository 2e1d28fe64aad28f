// MetaObservability: what the meta service shows of itself besides its RPC: counters, /metrics
// and /health over HTTP (when metrics_url is set) and KV events over ZeroMQ (when
// kv_events_enable is set), set up from the configuration record.
//
// Order of use, as the run loop does it: Start (binds the event socket), build the MetaStore with
// events() and the RPC service with metrics(), start the RPC server, StartHttp, serving().SetReady;
// at the end the HTTP server goes before the store, the publisher after it.
#pragma once

#include <cstdint>
#include <memory>

#include "events/kv_event_publisher.h"
#include "hoard/hrd_records.h"
#include "meta/meta_store.h"
#include "meta/store_events.h"
#include "metrics/meta_metrics.h"
#include "metrics/metrics_http_server.h"
#include "metrics/serving_state.h"

namespace hoard::metrics {

class MetaObservability {
public:
    MetaObservability() = default;
    ~MetaObservability();
    MetaObservability(const MetaObservability&) = delete;
    MetaObservability& operator=(const MetaObservability&) = delete;

    // Starts the KV event publisher when the record asks for one: HRD_ERR_INVALID_ARGUMENT for
    // unusable settings, HRD_ERR_IO when its endpoint cannot be bound (ERROR lines name them).
    int32_t Start(const hrd_meta_service_config_t& config);

    // Where the store reports its objects' changes; outlives the store.
    meta::StoreEvents* events() { return &fanout_; }
    MetaMetrics* metrics() { return &metrics_; }
    ServingState& serving() { return serving_; }
    const events::KvEventPublisher* publisher() const { return publisher_.get(); }

    // When metrics_url is set, serves /metrics and /health over store, which must outlive the
    // returned server (null when there is none). status: HRD_OK, or the server's failure.
    std::unique_ptr<MetricsHttpServer> StartHttp(meta::MetaStore& store, int32_t& status);

private:
    std::string metricsUrl_;
    MetaMetrics metrics_;
    ServingState serving_;
    std::unique_ptr<events::KvEventPublisher> publisher_;
    meta::StoreEventFanout fanout_;
};

}  // namespace hoard::metrics
