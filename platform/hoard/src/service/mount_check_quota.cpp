/*
 * Limits mount checks per caller host with one token bucket per host, kept in a map under one
 * mutex. Take drops the port from the gRPC peer, then finds or adds that host's bucket. It refills
 * the bucket for the time since its last use and spends one token.
 */
#include "service/mount_check_quota.h"

#include <algorithm>

namespace hoard::meta {
namespace {

// "ipv4:10.0.0.1:5000" -> "ipv4:10.0.0.1": a host's connections share its quota.
std::string HostOf(const std::string& peer)
{
    // Only a peer with at least two colons loses its last part; "unix:/sock" has one colon and is
    // kept whole.
    const size_t colon = peer.rfind(':');
    return colon != std::string::npos && colon != peer.find(':') ? peer.substr(0, colon) : peer;
}

}  // namespace

bool MountCheckQuota::Take(const std::string& peer, uint64_t now_ms)
{
    std::lock_guard lock(mutex_);
    const std::string host = HostOf(peer);
    auto it = buckets_.find(host);
    if (it == buckets_.end()) {
        // When the map is full, buckets that would already be back at kBurst are dropped. If none
        // can be dropped, the new host is refused and no bucket is made for it.
        if (buckets_.size() >= kMaxHosts) {
            // Buckets refilled to the full burst carry nothing worth keeping.
            for (auto b = buckets_.begin(); b != buckets_.end();) {
                const double refilled = b->second.tokens + kPerSecond * static_cast<double>(now_ms - b->second.at_ms) / 1000;
                b = refilled >= kBurst ? buckets_.erase(b) : std::next(b);
            }
            if (buckets_.size() >= kMaxHosts) {
                return false;
            }
        }
        it = buckets_.emplace(host, Bucket{kBurst, now_ms}).first;
    }
    Bucket& bucket = it->second;
    // Refill is 4 tokens a second, capped at 16: a bucket at 0 tokens at 1000 ms holds 2 at 1500
    // ms and 1 after this take. A time that is not later leaves the bucket as it is.
    if (now_ms > bucket.at_ms) {
        bucket.tokens = std::min(kBurst, bucket.tokens + kPerSecond * static_cast<double>(now_ms - bucket.at_ms) / 1000);
        bucket.at_ms = now_ms;
    }
    if (bucket.tokens < 1) {
        return false;
    }
    bucket.tokens -= 1;
    return true;
}

}  // namespace hoard::meta
