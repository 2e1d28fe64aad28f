#include "fault_injector.h"

#include "nds_log.h"

namespace nds {

void FaultInjector::Inject(NdsFault fault, uint32_t nth, uint32_t times) {
    const auto index = static_cast<size_t>(fault);
    if (index >= kKinds) {
        LogError("nds_test_inject", "unknown fault kind %d ignored", static_cast<int>(fault));
        return;
    }
    std::lock_guard lock(mutex_);
    Rule &rule = rules_[index];
    if (!rule.armed) {
        armedCount_.fetch_add(1);
    }
    // nth is 1-based; 0 is taken to mean the very next call as well.
    rule = Rule{true, nth > 0 ? nth - 1 : 0, times, times == 0};
}

void FaultInjector::Clear() {
    std::lock_guard lock(mutex_);
    rules_.fill(Rule{});
    armedCount_.store(0);
}

bool FaultInjector::ShouldFail(NdsFault fault) {
    if (armedCount_.load(std::memory_order_acquire) == 0) {
        return false;
    }
    const auto index = static_cast<size_t>(fault);
    if (index >= kKinds) {
        return false;
    }
    std::lock_guard lock(mutex_);
    Rule &rule = rules_[index];
    if (!rule.armed) {
        return false;
    }
    if (rule.skip > 0) {
        --rule.skip;
        return false;
    }
    if (!rule.forever && --rule.remaining == 0) {
        rule = Rule{};
        armedCount_.fetch_sub(1);
    }
    return true;
}

}  // namespace nds
