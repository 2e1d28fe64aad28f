// The library's tracer: counts starts and records and sums elapsed time per trace id in a small
// fixed table of atomics, so trace points cost no lock and no allocation on any thread.
#include <array>
#include <atomic>
#include <ctime>

#include "hoard/hrd_records.h"

namespace {

constexpr size_t kSlots = 64;

struct Slot {
    std::atomic<uint64_t> id_plus_one{0};  // 0: free
    std::atomic<uint64_t> starts{0};
    std::atomic<uint64_t> records{0};
    std::atomic<uint64_t> elapsed_sum{0};
};

std::array<Slot, kSlots> g_slots;

// Open addressing by id; a full table drops the counts of further ids (tracing is best effort).
Slot* FindSlot(uint32_t id, bool claim) {
    const uint64_t tag = uint64_t{id} + 1;
    for (size_t i = 0; i < kSlots; ++i) {
        Slot& s = g_slots[(id + i) % kSlots];
        uint64_t cur = s.id_plus_one.load(std::memory_order_acquire);
        if (cur == tag) return &s;
        if (cur == 0) {
            if (!claim) return nullptr;
            if (s.id_plus_one.compare_exchange_strong(cur, tag, std::memory_order_acq_rel)) {
                return &s;
            }
            if (cur == tag) return &s;
        }
    }
    return nullptr;
}

void TraceStart(uint32_t id, const char*) {
    if (Slot* s = FindSlot(id, true)) s->starts.fetch_add(1, std::memory_order_relaxed);
}

void TraceRecord(uint32_t id, uint64_t elapsed, uint32_t) {
    if (Slot* s = FindSlot(id, true)) {
        s->records.fetch_add(1, std::memory_order_relaxed);
        s->elapsed_sum.fetch_add(elapsed, std::memory_order_relaxed);
    }
}

uint64_t TraceNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

}  // namespace

extern "C" {

hrd_tracer g_tracer = {0, {0, 0, 0, 0, 0, 0, 0}, TraceStart, TraceRecord, TraceNow};

int32_t hrd_tracer_stats(uint32_t trace_id, uint64_t* starts, uint64_t* records,
                         uint64_t* elapsed_sum) {
    Slot* s = FindSlot(trace_id, false);
    if (s == nullptr) return HRD_ERR_NOT_FOUND;
    if (starts) *starts = s->starts.load(std::memory_order_relaxed);
    if (records) *records = s->records.load(std::memory_order_relaxed);
    if (elapsed_sum) *elapsed_sum = s->elapsed_sum.load(std::memory_order_relaxed);
    return HRD_OK;
}

void hrd_tracer_reset(void) {
    for (Slot& s : g_slots) {
        s.starts.store(0, std::memory_order_relaxed);
        s.records.store(0, std::memory_order_relaxed);
        s.elapsed_sum.store(0, std::memory_order_relaxed);
    }
}

}  // extern "C"
