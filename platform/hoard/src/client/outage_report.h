// OutageReport: how a client's heartbeat thread reports a meta service it cannot reach, or that
// refuses it, without a line per beat: the first failed beat logs an ERROR with its reason, later
// ones a WARN summary at most once per interval, and the first good beat after them an INFO.
//
// Used by one thread only.
#pragma once

#include <cstdint>
#include <string>

namespace hoard::client {

class OutageReport {
public:
    explicit OutageReport(uint64_t summary_interval_ms) : intervalMs_(summary_interval_ms) {}

    // A beat failed: what was tried, and why.
    void Failed(uint32_t client_id, const char* what, const std::string& reason, uint64_t now_ms);
    // A beat got through.
    void Succeeded(uint32_t client_id, uint64_t now_ms);

private:
    const uint64_t intervalMs_;
    bool failing_ = false;
    uint64_t sinceMs_ = 0;       // first failure of this outage
    uint64_t reportedMs_ = 0;    // last line about it
    uint64_t failures_ = 0;      // in this outage
    uint64_t unreported_ = 0;    // since the last line
};

}  // namespace hoard::client
