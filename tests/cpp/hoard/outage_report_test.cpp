// How the heartbeat thread reports a meta service that fails it: lines per outage, not per beat.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/outage_report.h"
#include "hoard_log_capture.h"

namespace {

using hoard::client::OutageReport;

// With a 1000 ms interval, "long outage" goes like this. The failure at 0 gives the one ERROR
// line. Failures at 1000 and 2000 each come a full interval after the last line and give the two
// WARN summaries, while 400 and 1500 come too soon. The success at 2100 gives the INFO line.
TEST(OutageReport, OneErrorPerOutageSummariesAtMostEveryIntervalInfoWhenBack)
{
    struct Beat {
        uint64_t at_ms;
        bool ok;
    };
    struct Case {
        const char* name;
        std::vector<Beat> beats;
        size_t errors;
        size_t warnings;
        size_t infos;
    };
    const Case cases[] = {
        {"all good", {{0, true}, {300, true}}, 0, 0, 0},
        {"short outage", {{0, false}, {300, false}, {600, false}, {900, true}}, 1, 0, 1},
        {"long outage", {{0, false}, {400, false}, {1000, false}, {1500, false}, {2000, false}, {2100, true}}, 1, 2, 1},
        {"two outages", {{0, false}, {300, true}, {600, false}, {900, true}}, 2, 0, 2},
        {"still down at the end", {{0, false}, {300, false}}, 1, 0, 0},
    };
    for (const Case& test : cases) {
        // A new capture for each case, so its counts cover only that case's beats.
        hoard_test::LogCapture log;
        OutageReport report(/*summary_interval_ms=*/1000);
        for (const Beat& beat : test.beats) {
            if (beat.ok) {
                report.Succeeded(7, beat.at_ms);
            } else {
                report.Failed(7, "heartbeat", "connection refused", beat.at_ms);
            }
        }
        EXPECT_EQ(log.Count(HRD_LOG_ERROR, "heartbeat failed: connection refused"), test.errors) << test.name;
        EXPECT_EQ(log.Count(HRD_LOG_WARN, "still failing"), test.warnings) << test.name;
        EXPECT_EQ(log.Count(HRD_LOG_INFO, "answers again"), test.infos) << test.name;
    }
}

}  // namespace
