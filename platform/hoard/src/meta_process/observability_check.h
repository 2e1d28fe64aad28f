// Setup's checks of the metrics and KV event settings of the meta service's record.
#pragma once

#include "hoard/hrd_records.h"

namespace vor::hrd {

// Number of faults found, each logged as one ERROR line: a metrics_url whose address cannot be
// listened on (its syntax is checked with the other urls); with kv_events_enable, a
// kv_events_endpoint that is not tcp://host:port, tcp://*:port (port may be *) or ipc://path, a
// TCP address that cannot be bound, or a zero kv_events_queue_capacity.
int CheckObservabilityConfig(const hrd_meta_service_config_t& config);

}  // namespace vor::hrd
