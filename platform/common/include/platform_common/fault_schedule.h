// FaultSchedule: the test-support core the platform libraries share for failing chosen calls on
// purpose. One rule per fault kind: skip the next (nth - 1) calls of that kind, then hit `times`
// calls (0 = every call from then on), each hit carrying the rule's payload (for example the error
// code to return). A mutex guards the rules; an atomic count of armed rules keeps the check free of
// locking when nothing is injected.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace platform_common {

template <size_t Kinds, typename Payload = int>
class FaultSchedule {
public:
    // False when `kind` is out of range (nothing is armed).
    bool Inject(size_t kind, uint32_t nth, uint32_t times, Payload payload = Payload{})
    {
        if (kind >= Kinds) {
            return false;
        }
        std::lock_guard lock(mutex_);
        Rule &rule = rules_[kind];
        if (!rule.armed) {
            armedCount_.fetch_add(1);
        }
        // nth is 1-based; 0 is taken to mean the very next call as well.
        rule = Rule{true, nth > 0 ? nth - 1 : 0, times, times == 0, payload};
        return true;
    }

    void Clear()
    {
        std::lock_guard lock(mutex_);
        rules_.fill(Rule{});
        armedCount_.store(0);
    }

    // Called once per call of the given kind; true (with the rule's payload) when this call is hit.
    bool ShouldFail(size_t kind, Payload *payload = nullptr)
    {
        if (armedCount_.load(std::memory_order_acquire) == 0 || kind >= Kinds) {
            return false;
        }
        std::lock_guard lock(mutex_);
        Rule &rule = rules_[kind];
        if (!rule.armed) {
            return false;
        }
        if (rule.skip > 0) {
            --rule.skip;
            return false;
        }
        if (payload != nullptr) {
            *payload = rule.payload;
        }
        if (!rule.forever && --rule.remaining == 0) {
            rule = Rule{};
            armedCount_.fetch_sub(1);
        }
        return true;
    }

private:
    struct Rule {
        bool armed = false;
        uint32_t skip = 0;
        uint32_t remaining = 0;
        bool forever = false;
        Payload payload{};
    };

    std::mutex mutex_;
    std::array<Rule, Kinds> rules_{};
    std::atomic<uint32_t> armedCount_{0};
};

}  // namespace platform_common
