/*
 * Turns a run of failed heartbeats into one ERROR, periodic WARN summaries and a closing INFO,
 * keeping only the counts and times of the current outage.
 */
#include "client/outage_report.h"

#include "support/log.h"

namespace hoard::client {

void OutageReport::Failed(uint32_t client_id, const char* what, const std::string& reason, uint64_t now_ms)
{
    ++failures_;
    if (!failing_) {
        failing_ = true;
        sinceMs_ = now_ms;
        reportedMs_ = now_ms;
        unreported_ = 0;
        HLOG_ERROR("client %u: %s failed: %s (further failures are summed up every %llu s)", client_id, what,
                   reason.c_str(), static_cast<unsigned long long>(intervalMs_ / 1000));
        return;
    }
    // Example with a 10 s interval: failures at 4 and 8 s only count. One at 12 s makes unreported
    // 3, and 12 s since the last line prints a WARN and restarts the count.
    ++unreported_;
    if (now_ms - reportedMs_ >= intervalMs_) {
        HLOG_WARN("client %u: meta service still failing: %llu more failed beats, %llu ms since the first; last: %s failed: %s",
                  client_id, static_cast<unsigned long long>(unreported_),
                  static_cast<unsigned long long>(now_ms - sinceMs_), what, reason.c_str());
        reportedMs_ = now_ms;
        unreported_ = 0;
    }
}

void OutageReport::Succeeded(uint32_t client_id, uint64_t now_ms)
{
    if (!failing_) {
        return;
    }
    HLOG_INFO("client %u: meta service answers again after %llu failed beats in %llu ms", client_id,
              static_cast<unsigned long long>(failures_), static_cast<unsigned long long>(now_ms - sinceMs_));
    failing_ = false;
    failures_ = 0;
    unreported_ = 0;
}

}  // namespace hoard::client
