// FaultInjector: makes chosen reads fail on purpose, for tests of the callers' error paths. One rule
// per fault kind: skip the next (nth - 1) calls of that kind, then hit `times` calls (0 = every call
// from then on). A mutex guards the rules; an atomic count of armed rules keeps the check free of
// locking when nothing is injected.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "nds_file.h"

namespace nds {

class FaultInjector {
public:
    void Inject(NdsFault fault, uint32_t nth, uint32_t times);
    void Clear();
    // Called once per call of the given kind; true when this call is to be hit.
    bool ShouldFail(NdsFault fault);

    static constexpr size_t kKinds = 4;

private:
    struct Rule {
        bool armed = false;
        uint32_t skip = 0;
        uint32_t remaining = 0;
        bool forever = false;
    };

    std::mutex mutex_;
    std::array<Rule, kKinds> rules_{};
    std::atomic<uint32_t> armedCount_{0};
};

}  // namespace nds
