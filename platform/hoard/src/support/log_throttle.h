// LogThrottle: one log line per interval for an event that may repeat many times a second (a
// misbehaving or hostile caller must not flood the log); each line can tell how many occurrences
// went unlogged since the one before. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

namespace hoard {

class LogThrottle {
public:
    explicit LogThrottle(uint64_t interval_ms) : intervalMs_(interval_ms) {}

    // True when this occurrence gets a line; skipped: how many since the last line got none.
    bool Admit(uint64_t now_ms, uint64_t& skipped)
    {
        const uint64_t seen = seen_.fetch_add(1, std::memory_order_relaxed) + 1;
        uint64_t last = lastMs_.load(std::memory_order_relaxed);
        if (last != 0 && now_ms - last < intervalMs_) {
            return false;
        }
        if (!lastMs_.compare_exchange_strong(last, now_ms == 0 ? 1 : now_ms, std::memory_order_relaxed)) {
            return false;  // another thread logs this interval's line
        }
        const uint64_t logged_before = loggedAt_.exchange(seen, std::memory_order_relaxed);
        skipped = seen > logged_before + 1 ? seen - logged_before - 1 : 0;
        return true;
    }

private:
    const uint64_t intervalMs_;
    std::atomic<uint64_t> lastMs_{0};
    std::atomic<uint64_t> seen_{0};
    std::atomic<uint64_t> loggedAt_{0};
};

}  // namespace hoard
