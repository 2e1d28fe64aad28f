// MetaMetrics: the meta service's counters, as Prometheus text.
//
// Everything counted here is an atomic bumped on the way (RPC calls and their latency by the RPC
// layer, per-key outcomes from the replies, object events from the store); a scrape reads the
// atomics plus the store's summary (MetaStore::GetStats, which walks segments, never keys), so a
// scrape holds no lock across the metadata.
#pragma once

#include <array>
#include <concepts>
#include <atomic>
#include <cstdint>
#include <string>

#include "meta/meta_store.h"
#include "meta/store_events.h"
#include "support/meta_proto.h"

namespace hoard::events {
class KvEventPublisher;
}

namespace hoard::metrics {

enum class MetaMethod : uint8_t {
    kHealth,
    kRegisterClient,
    kHeartbeat,
    kMountSegment,
    kUnregister,
    kGetSegments,
    kPutStart,
    kPutFinish,
    kReserve,
    kPutPublish,
    kLookup,
    kExist,
    kRemove,
    kRemoveAll,
    kAddLease,
    kRemoveLease,
    kCount,
};

const char* MethodName(MetaMethod method);

// Upper bounds (seconds) of the RPC latency histogram's buckets; +Inf follows.
inline constexpr std::array<double, 14> kLatencyBounds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                       0.025,  0.05,    0.1,    0.25,  0.5,    1.0,  2.5};

class MetaMetrics final : public meta::StoreEvents {
public:
    // One finished call: its latency and whether it failed (a gRPC error or a failed status).
    void RecordCall(MetaMethod method, uint64_t micros, bool failed);

    // Per-key outcomes, read off the replies; calls without any are not looked at.
    template <class Request, class Reply>
    void Observe(MetaMethod, const Request&, const Reply&) {}
    void Observe(MetaMethod method, const meta::PutStartRequest& request, const meta::PutStartReply& reply);
    void Observe(MetaMethod method, const meta::PutPublishRequest& request, const meta::PutPublishReply& reply);
    void Observe(MetaMethod method, const meta::LookupRequest& request, const meta::LookupReply& reply);
    void Observe(MetaMethod method, const meta::KeyList& request, const meta::StatusList& reply);
    void Observe(MetaMethod method, const meta::LeaseRequest& request, const meta::StatusList& reply);
    void Observe(MetaMethod method, const meta::KeyList& request, const meta::StatusReply& reply);

    // True for a reply whose whole-call status is a failure.
    template <class Reply>
    static bool Failed(const Reply& reply)
    {
        if constexpr (requires { { reply.status() } -> std::same_as<int32_t>; }) {
            return reply.status() != 0;
        } else {
            return false;
        }
    }

    void Stored(const std::string& key, uint64_t size, const std::string& backend_id) override;
    void Removed(const std::string& key, meta::RemoveCause cause) override;
    void Cleared() override;

    // The exposition text: the store's summary, these counters, the publisher's (may be null)
    // and whether the service is serving.
    std::string Render(const meta::MetaStore::Stats& stats, const events::KvEventPublisher* publisher,
                       bool serving) const;

private:
    struct MethodCounters {
        std::atomic<uint64_t> calls{0};
        std::atomic<uint64_t> failures{0};
        std::atomic<uint64_t> micros{0};
        std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> buckets{};
    };
    static constexpr size_t kMethods = static_cast<size_t>(MetaMethod::kCount);

    std::array<MethodCounters, kMethods> methods_{};
    std::atomic<uint64_t> putsStarted_{0};
    std::atomic<uint64_t> putsRefused_{0};
    std::atomic<uint64_t> putsFinished_{0};
    std::atomic<uint64_t> bytesWritten_{0};
    std::atomic<uint64_t> getHits_{0};
    std::atomic<uint64_t> getMisses_{0};
    std::atomic<uint64_t> existChecks_{0};
    std::atomic<uint64_t> removed_{0};
    std::atomic<uint64_t> evicted_{0};
    std::atomic<uint64_t> lost_{0};
    std::atomic<uint64_t> clears_{0};
    std::atomic<uint64_t> leasesAdded_{0};
    std::atomic<uint64_t> leasesEnded_{0};
};

}  // namespace hoard::metrics
