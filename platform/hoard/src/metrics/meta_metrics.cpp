/*
 * Turns the meta service's activity into Prometheus text exposition. The RPC layer feeds
 * RecordCall and the Observe overloads for each call, the store feeds the StoreEvents overrides,
 * and each only bumps relaxed atomics. Render reads those atomics together with a MetaStore::Stats
 * summary and the optional KV event publisher, writing HELP and TYPE headers followed by samples
 * through a small line builder. The counters are read one by one, so a scrape is not a snapshot
 * that is consistent across them.
 */
#include "metrics/meta_metrics.h"

#include <cinttypes>
#include <cstdio>

#include "events/kv_event_publisher.h"
#include "hoard/hrd_records.h"

namespace hoard::metrics {
namespace {

// Every counter is only added to or read on its own, so no ordering with other memory is needed.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Accumulates the exposition text line by line; Take moves the text out, so it is called last.
class Text {
public:
    void Header(const char* name, const char* type, const char* help)
    {
        Line("# HELP %s %s", name, help);
        Line("# TYPE %s %s", name, type);
    }
    void Value(const char* name, uint64_t value) { Line("%s %" PRIu64, name, value); }
    void Metric(const char* name, const char* type, const char* help, uint64_t value)
    {
        Header(name, type, help);
        Value(name, value);
    }
    // Each line is formatted into a 512-byte buffer. snprintf returns the untruncated length, so a
    // longer line is cut to 511 characters, and a zero or negative n still yields an empty line.
    template <class... Args>
    void Line(const char* format, Args... args)
    {
        char line[512];
        const int n = std::snprintf(line, sizeof line, format, args...);
        if (n > 0) {
            out_.append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
        }
        out_.push_back('\n');
    }
    std::string Take() { return std::move(out_); }

private:
    std::string out_;
};

}  // namespace

const char* MethodName(MetaMethod method)
{
    // Indexed by the enum value, so the order must follow MetaMethod exactly; the static_assert
    // checks only the count, not the order.
    static constexpr const char* kNames[] = {"Health",  "RegisterClient", "Heartbeat", "MountSegment", "Unregister",
                                             "GetSegments", "PutStart",   "PutFinish", "Reserve",      "PutPublish",
                                             "Lookup",  "Exist",
                                             "Remove",  "RemoveAll",      "AddLease",  "RemoveLease"};
    static_assert(std::size(kNames) == static_cast<size_t>(MetaMethod::kCount));
    // kCount itself, or any value beyond it, has no entry here.
    return kNames[static_cast<size_t>(method)];
}

void MetaMetrics::RecordCall(MetaMethod method, uint64_t micros, bool failed)
{
    MethodCounters& c = methods_[static_cast<size_t>(method)];
    c.calls.fetch_add(1, kRelaxed);
    if (failed) {
        c.failures.fetch_add(1, kRelaxed);
    }
    c.micros.fetch_add(micros, kRelaxed);
    // Finds the first bound not below the latency, matching Prometheus's le rule. For example, 300
    // microseconds is 0.0003 s, which is above 0.0001 and 0.00025 but not 0.0005, so it lands in
    // bucket 2. Anything over 2.5 s falls through to the extra last bucket, +Inf.
    size_t bucket = 0;
    const double seconds = static_cast<double>(micros) / 1e6;
    while (bucket < kLatencyBounds.size() && seconds > kLatencyBounds[bucket]) {
        ++bucket;
    }
    c.buckets[bucket].fetch_add(1, kRelaxed);
}

void MetaMetrics::Observe(MetaMethod, const meta::PutStartRequest&, const meta::PutStartReply& reply)
{
    // Counts one started or refused put per reply slot, by the slot's status.
    for (const auto& slot : reply.slots()) {
        (slot.status() == HRD_OK ? putsStarted_ : putsRefused_).fetch_add(1, kRelaxed);
    }
}

void MetaMetrics::Observe(MetaMethod, const meta::PutPublishRequest&, const meta::PutPublishReply& reply)
{
    // Writes into reserved space: the successes count as finished puts when the store reports them.
    for (int32_t result : reply.results()) {
        if (result != HRD_OK) {
            putsRefused_.fetch_add(1, kRelaxed);
        }
    }
}

void MetaMetrics::Observe(MetaMethod, const meta::LookupRequest& request, const meta::LookupReply& reply)
{
    if (request.info_only()) {
        return;  // key info, not a read
    }
    // Each returned location is one hit or one miss by its status, so a batch of 10 keys with 7
    // found adds 7 hits and 3 misses.
    for (const auto& location : reply.locations()) {
        (location.status() == HRD_OK ? getHits_ : getMisses_).fetch_add(1, kRelaxed);
    }
}

void MetaMetrics::Observe(MetaMethod method, const meta::KeyList& request, const meta::StatusList&)
{
    // This overload matches every method that takes a KeyList and answers with a StatusList, hence
    // the method check. Existence checks count the keys asked about, not the positive answers.
    if (method == MetaMethod::kExist) {
        existChecks_.fetch_add(static_cast<uint64_t>(request.keys_size()), kRelaxed);
    }
}

void MetaMetrics::Observe(MetaMethod, const meta::LeaseRequest&, const meta::StatusList& reply)
{
    // Only granted leases count; refused ones are not recorded.
    for (int32_t result : reply.results()) {
        if (result == HRD_OK) {
            leasesAdded_.fetch_add(1, kRelaxed);
        }
    }
}

void MetaMetrics::Observe(MetaMethod method, const meta::KeyList& request, const meta::StatusReply&)
{
    // Other methods share these request and reply types, hence the method check; this counts the
    // keys asked for, whatever the outcome.
    if (method == MetaMethod::kRemoveLease) {
        leasesEnded_.fetch_add(static_cast<uint64_t>(request.keys_size()), kRelaxed);
    }
}

// Called by the store when a write becomes readable, including writes into reserved space, which
// is why PutPublish counts no successes.
void MetaMetrics::Stored(const std::string&, uint64_t size, const std::string&)
{
    putsFinished_.fetch_add(1, kRelaxed);
    bytesWritten_.fetch_add(size, kRelaxed);
}

void MetaMetrics::Removed(const std::string&, meta::RemoveCause cause)
{
    // There is no default case: a cause not listed here is not counted.
    switch (cause) {
    case meta::RemoveCause::kRemoved: removed_.fetch_add(1, kRelaxed); break;
    case meta::RemoveCause::kEvicted: evicted_.fetch_add(1, kRelaxed); break;
    case meta::RemoveCause::kLost: lost_.fetch_add(1, kRelaxed); break;
    }
}

void MetaMetrics::Cleared() { clears_.fetch_add(1, kRelaxed); }

std::string MetaMetrics::Render(const meta::MetaStore::Stats& stats, const events::KvEventPublisher* publisher,
                                bool serving) const
{
    Text t;
    t.Metric("hoard_meta_serving", "gauge", "1 while this meta service serves requests (ready, and leader when highly available).",
             serving ? 1 : 0);
    t.Metric("hoard_meta_objects", "gauge", "Finished objects in the store.", stats.objects);
    t.Metric("hoard_meta_unfinished_writes", "gauge", "Writes started and not yet finished.", stats.pending_writes);
    t.Metric("hoard_meta_bytes_used", "gauge", "Bytes allocated in all mounted segments.", stats.used_bytes);
    t.Metric("hoard_meta_bytes_capacity", "gauge", "Bytes of all mounted segments.", stats.capacity_bytes);
    t.Metric("hoard_meta_segments", "gauge", "Mounted segments.", stats.segments);
    t.Metric("hoard_meta_clients", "gauge", "Registered clients.", stats.clients);
    // Reported as 0 whenever the service is not serving, even if the store still holds a term.
    t.Metric("hoard_meta_leader_term", "gauge",
             "High availability: the term this service leads in (the election key's create revision); 0 when it does not lead.",
             static_cast<uint64_t>(serving && stats.term > 0 ? stats.term : 0));
    t.Metric("hoard_meta_takeover_clients_awaited", "gauge",
             "Clients of the previous leader that have not registered again yet.", stats.takeover_clients_awaited);
    t.Metric("hoard_meta_takeover_objects_awaited", "gauge",
             "Objects of the previous leader whose segments have not been mounted again yet.",
             stats.takeover_objects_awaited);
    t.Metric("hoard_meta_takeover_objects_adopted", "gauge", "Objects of the previous leader taken over so far.",
             stats.takeover_objects_adopted);
    t.Metric("hoard_meta_takeover_space_held", "gauge",
             "1 while a new leader hands out no space, waiting for the previous leader's clients.",
             stats.takeover_space_held ? 1 : 0);
    t.Metric("hoard_meta_puts_started_total", "counter", "Keys given space by a two-phase write (writes into reserved space are not counted here).", putsStarted_.load(kRelaxed));
    t.Metric("hoard_meta_puts_refused_total", "counter", "Writes refused (no space, bad policy, busy key, lapsed reservation).",
             putsRefused_.load(kRelaxed));
    t.Metric("hoard_meta_puts_finished_total", "counter", "Writes finished and made readable.", putsFinished_.load(kRelaxed));
    t.Metric("hoard_meta_put_bytes_total", "counter", "Bytes of the objects made readable.", bytesWritten_.load(kRelaxed));
    // Labelled series share one HELP and TYPE header, so Header and Line are used instead of
    // Metric.
    t.Header("hoard_meta_gets_total", "counter", "Keys looked up for reading, by result.");
    t.Line("hoard_meta_gets_total{result=\"hit\"} %" PRIu64, getHits_.load(kRelaxed));
    t.Line("hoard_meta_gets_total{result=\"miss\"} %" PRIu64, getMisses_.load(kRelaxed));
    t.Metric("hoard_meta_exist_checks_total", "counter", "Keys checked for existence.", existChecks_.load(kRelaxed));
    t.Metric("hoard_meta_removes_total", "counter", "Objects removed by callers.", removed_.load(kRelaxed));
    t.Metric("hoard_meta_evictions_total", "counter", "Objects evicted for space.", evicted_.load(kRelaxed));
    t.Metric("hoard_meta_objects_lost_total", "counter", "Objects gone with the segments of departed clients.",
             lost_.load(kRelaxed));
    t.Metric("hoard_meta_remove_all_total", "counter", "Calls that removed every object.", clears_.load(kRelaxed));
    t.Metric("hoard_meta_leases_added_total", "counter", "Leases granted on request.", leasesAdded_.load(kRelaxed));
    t.Metric("hoard_meta_leases_removed_total", "counter", "Keys whose leases callers ended early.",
             leasesEnded_.load(kRelaxed));

    t.Header("hoard_meta_rpc_requests_total", "counter", "RPC calls handled, by method.");
    // One sample per method, in enum order, including methods never called, which show 0.
    for (size_t m = 0; m < kMethods; ++m) {
        t.Line("hoard_meta_rpc_requests_total{method=\"%s\"} %" PRIu64, MethodName(static_cast<MetaMethod>(m)),
               methods_[m].calls.load(kRelaxed));
    }
    t.Header("hoard_meta_rpc_failures_total", "counter", "RPC calls that failed as a whole, by method.");
    for (size_t m = 0; m < kMethods; ++m) {
        t.Line("hoard_meta_rpc_failures_total{method=\"%s\"} %" PRIu64, MethodName(static_cast<MetaMethod>(m)),
               methods_[m].failures.load(kRelaxed));
    }
    t.Header("hoard_meta_rpc_duration_seconds", "histogram", "Time the service spent on RPC calls, by method.");
    for (size_t m = 0; m < kMethods; ++m) {
        const char* name = MethodName(static_cast<MetaMethod>(m));
        const MethodCounters& c = methods_[m];
        // Prometheus buckets are cumulative: each le line includes the earlier buckets, so bucket
        // counts 2, 3 and 0 print as 2, 5 and 5.
        uint64_t cumulative = 0;
        for (size_t b = 0; b < kLatencyBounds.size(); ++b) {
            cumulative += c.buckets[b].load(kRelaxed);
            t.Line("hoard_meta_rpc_duration_seconds_bucket{method=\"%s\",le=\"%g\"} %" PRIu64, name, kLatencyBounds[b],
                   cumulative);
        }
        // The last slot holds calls slower than every bound; adding it gives the +Inf total, which
        // is also printed as the count.
        cumulative += c.buckets[kLatencyBounds.size()].load(kRelaxed);
        t.Line("hoard_meta_rpc_duration_seconds_bucket{method=\"%s\",le=\"+Inf\"} %" PRIu64, name, cumulative);
        // The sum is kept in whole microseconds and shown in seconds with six decimals, so no
        // digit is lost.
        t.Line("hoard_meta_rpc_duration_seconds_sum{method=\"%s\"} %.6f", name,
               static_cast<double>(c.micros.load(kRelaxed)) / 1e6);
        t.Line("hoard_meta_rpc_duration_seconds_count{method=\"%s\"} %" PRIu64, name, cumulative);
    }

    // Without a publisher the KV event series are still written, all 0, so the same series names
    // are always present.
    const bool on = publisher != nullptr;
    t.Metric("hoard_meta_kv_events_enabled", "gauge", "1 when KV events are published.", on ? 1 : 0);
    t.Metric("hoard_meta_kv_events_published_total", "counter", "KV events sent to subscribers.",
             on ? publisher->published() : 0);
    t.Metric("hoard_meta_kv_event_batches_total", "counter", "KV event batches (messages) sent.",
             on ? publisher->batches() : 0);
    t.Metric("hoard_meta_kv_events_dropped_total", "counter", "KV events dropped because the queue was full.",
             on ? publisher->dropped() : 0);
    t.Metric("hoard_meta_kv_event_send_failures_total", "counter", "KV event batches that could not be encoded or sent.",
             on ? publisher->send_failures() : 0);
    t.Metric("hoard_meta_kv_events_queued", "gauge", "KV events waiting to be sent.", on ? publisher->queued() : 0);
    return t.Take();
}

}  // namespace hoard::metrics
