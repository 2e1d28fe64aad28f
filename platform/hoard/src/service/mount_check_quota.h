// MountCheckQuota: how often the meta service dials data servers to check a mount's endpoint
// (segment_proof.h) for the callers of one host. Each check costs the service a connection and up
// to its deadline; without a quota a member could make the service dial any address at will (a
// port scan from the service's place in the network). A token bucket per caller host: a burst for
// the clients one host starts at once, then a few a second. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace hoard::meta {

class MountCheckQuota {
public:
    static constexpr double kBurst = 16;
    static constexpr double kPerSecond = 4;
    static constexpr size_t kMaxHosts = 4096;  // hosts remembered; full ones are forgotten first

    // Whether host (a gRPC peer name; its port is ignored) may have one check now; takes it.
    bool Take(const std::string& peer, uint64_t now_ms);

private:
    struct Bucket {
        double tokens = kBurst;
        uint64_t at_ms = 0;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace hoard::meta
