// The body of /health: a JSON object for load balancers, operators and KV-aware routers.
//   {"serving": true, "role": "leader", "leader": "10.0.0.5:50088", "config_store_reachable": true,
//    "clients": 3, "segments": 3, "objects": 1200}
// role is "standalone" (no high availability), "leader" or "follower"; leader is the leader's
// meta service address when known, else null (always null standing alone); config_store_reachable
// is null standing alone. A service that is not serving adds "reason" ("not ready" or "not the
// leader"). The counts are this service's: a follower holds nothing.
#pragma once

#include <cstdint>
#include <string>

namespace hoard::metrics {

struct HealthReport {
    bool serving = false;
    bool ready = false;
    bool in_group = false;  // high availability
    bool leads = false;
    std::string leader;
    bool config_store_reachable = false;
    uint64_t clients = 0;
    uint64_t segments = 0;
    uint64_t objects = 0;
};

std::string HealthJson(const HealthReport& report);

}  // namespace hoard::metrics
