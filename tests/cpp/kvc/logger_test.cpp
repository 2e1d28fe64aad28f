// The logger's line format, level filtering, the time-formatting fallback, the sink, and whole lines
// under concurrent reporters.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/trove_log.h"
#include "kvc_test_support.h"

namespace {

using vor::trove::TroveLog;

// The kernel thread id from the raw syscall, the id the logger is expected to print.
long ThreadId()
{
    return static_cast<long>(syscall(SYS_gettid));
}

std::string Ids()
{
    // The "[pid-tid]" tag each logged line carries, as the level and filter tests match it.
    return "[" + std::to_string(getpid()) + "-" + std::to_string(ThreadId()) + "]";
}

// Every test leaves the logger as the library uses it: INFO minimum, no sink, standard time format.
class LoggerTest : public ::testing::Test {
protected:
    // The logger is a process-wide singleton, so settings made by one test would otherwise leak
    // into the next.
    void TearDown() override
    {
        TroveLog::Instance()->SetMinLevel(vor::trove::TROVE_LOG_INFO);
        TroveLog::Instance()->SetSink(nullptr);
        TroveLog::Instance()->SetTimeFormatter(nullptr);
    }

    // Calls Log directly, bypassing the macros, so the line carries no "[TROVE_KVC file:line func]
    // " tag. It reads stdout, so it sees output only when no sink is set.
    static std::string LogToStdout(int32_t level, const std::string &text)
    {
        std::ostringstream message;
        message << text;
        testing::internal::CaptureStdout();
        TroveLog::Instance()->Log(level, message);
        return testing::internal::GetCapturedStdout();
    }
};

// Restores TZ after a test that runs under a zone far from UTC (so UTC output would be caught).
class ScopedTimeZone {
public:
    // tzset makes the C time functions take up the new TZ at once.
    explicit ScopedTimeZone(const char *zone) : zone_("TZ", std::string(zone)) { tzset(); }

private:
    // Declared first so it is destroyed last: the zone is re-read once TZ is back.
    struct ReloadOnExit {
        ~ReloadOnExit() { tzset(); }
    } reload_;
    trove_test::ScopedEnv zone_;
};

TEST_F(LoggerTest, LineCarriesLocalTimeMicrosecondsLevelIdsAndTaggedMessage)
{
    // Under POSIX TZ rules, "TST-5:30" is five and a half hours ahead of UTC, an offset that is
    // not a whole number of hours.
    ScopedTimeZone zone("TST-5:30");
    timeval before {};
    timeval after {};
    gettimeofday(&before, nullptr);
    testing::internal::CaptureStdout();
    // The line number is recorded on the same source line as the macro, so __LINE__ equals the
    // line the logger reports.
    const int line = __LINE__; TROVE_LOG_ERROR_MSG << "hello " << 42;
    const std::string out = testing::internal::GetCapturedStdout();
    gettimeofday(&after, nullptr);

    // The capture groups are 1 the date and time, 2 the microseconds, 3 the pid, 4 the thread id,
    // and 5 the source line.
    const std::regex layout(
        R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.(\d{6}) ERROR \[(\d+)-(\d+)\]\[TROVE_KVC logger_test\.cpp:(\d+) TestBody\] hello 42\n$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(out, match, layout)) << out;
    EXPECT_EQ(std::stol(match[3].str()), static_cast<long>(getpid()));
    EXPECT_EQ(std::stol(match[4].str()), ThreadId()) << "the kernel thread id, not the pthread handle";
    EXPECT_EQ(std::stoi(match[5].str()), line);

    // The stamp is local time: read back under the same zone it must lie between the two clock reads.
    tm local {};
    ASSERT_NE(strptime(match[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &local), nullptr);
    // -1 lets mktime decide from the zone whether daylight saving applies.
    local.tm_isdst = -1;
    const double stamped = static_cast<double>(mktime(&local)) + std::stol(match[2].str()) / 1e6;
    // One microsecond of slack on each side absorbs rounding in the double sums.
    EXPECT_GE(stamped, static_cast<double>(before.tv_sec) + before.tv_usec / 1e6 - 1e-6);
    EXPECT_LE(stamped, static_cast<double>(after.tv_sec) + after.tv_usec / 1e6 + 1e-6);
}

TEST_F(LoggerTest, LevelNamesAndTheInvalidWordAboveThree)
{
    struct Case {
        int32_t level;
        const char *name;
    };
    // A DEBUG minimum lets level 0 through as well.
    TroveLog::Instance()->SetMinLevel(vor::trove::TROVE_LOG_DEBUG);
    // Both 4 and 77 lie above ERROR, and both are expected to print "invalid".
    for (const Case &c : {Case{0, "DEBUG"}, Case{1, "INFO"}, Case{2, "WARN"}, Case{3, "ERROR"}, Case{4, "invalid"},
                          Case{77, "invalid"}}) {
        const std::string out = LogToStdout(c.level, "text");
        const std::string expected = std::string(" ") + c.name + " " + Ids() + "text\n";
        ASSERT_GE(out.size(), expected.size()) << "level " << c.level << ": " << out;
        // Only the tail is compared, because the time stamp at the front changes from run to run.
        EXPECT_EQ(out.substr(out.size() - expected.size()), expected) << "level " << c.level;
    }
}

TEST_F(LoggerTest, ReportsBelowTheMinimumLevelAreDropped)
{
    EXPECT_EQ(LogToStdout(vor::trove::TROVE_LOG_DEBUG, "debug"), "") << "INFO is the default minimum";
    // A negative level is below the INFO minimum, so it is dropped too.
    EXPECT_EQ(LogToStdout(-1, "negative"), "");
    EXPECT_NE(LogToStdout(vor::trove::TROVE_LOG_INFO, "info"), "");

    TroveLog::Instance()->SetMinLevel(vor::trove::TROVE_LOG_WARN);
    EXPECT_EQ(LogToStdout(vor::trove::TROVE_LOG_INFO, "info"), "");
    EXPECT_NE(LogToStdout(vor::trove::TROVE_LOG_WARN, "warn"), "");
}

TEST_F(LoggerTest, FailedTimeFormattingWritesInvalidTimeWithoutMicroseconds)
{
    // A formatter that returns 0 signals that formatting failed.
    TroveLog::Instance()->SetTimeFormatter([](char *, size_t, const tm *) -> size_t { return 0; });
    const std::string out = LogToStdout(vor::trove::TROVE_LOG_WARN, "no clock");
    // Expected: a leading space, "Invalid time", and no microseconds after it.
    EXPECT_EQ(out, " Invalid time WARN " + Ids() + "no clock\n");
}

TEST_F(LoggerTest, FormatterTextIsFollowedBySixDigitMicroseconds)
{
    TroveLog::Instance()->SetTimeFormatter([](char *buffer, size_t size, const tm *) -> size_t {
        // The formatter's text becomes the head of the line, with the microseconds appended
        // directly, giving for example "T.123456 INFO ...".
        return static_cast<size_t>(snprintf(buffer, size, "T."));
    });
    const std::string out = LogToStdout(vor::trove::TROVE_LOG_INFO, "x");
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(^T\.\d{6} INFO \[\d+-\d+\]x\n$)"))) << out;
}

TEST_F(LoggerTest, SinkReceivesExactlyTheMessageAndNothingReachesStdout)
{
    // While the capture is alive it is the sink. The test expects nothing on stdout and exactly
    // one captured line.
    trove_test::LogCapture capture;
    testing::internal::CaptureStdout();
    const int line = __LINE__; TROVE_LOG_WARN_MSG << "value " << -7;
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "");
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, vor::trove::TROVE_LOG_WARN);
    // The sink gets only the tagged message, with no time, level or ids.
    EXPECT_EQ(lines[0].text, "[TROVE_KVC logger_test.cpp:" + std::to_string(line) + " TestBody] value -7");
}

TEST_F(LoggerTest, SinkStillHonoursTheMinimumLevel)
{
    trove_test::LogCapture capture;
    TROVE_LOG_DEBUG_MSG << "hidden";
    EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(LoggerTest, ConcurrentReportsNeverInterleave)
{
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 100;
    constexpr size_t kPayload = 3000;  // longer than a stdio buffer's typical chunk
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread's payload is one repeated letter, 'a' through 'h', so a payload with
            // mixed letters means two lines were merged.
            const std::string payload(kPayload, static_cast<char>('a' + t));
            for (int i = 0; i < kLinesEach; ++i) {
                TROVE_LOG_INFO_MSG << payload;
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    const std::string out = testing::internal::GetCapturedStdout();

    // Only the short head goes through the regex; the long payload is checked by hand.
    const std::regex head(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} INFO \[\d+-\d+\]$)");
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        const size_t tag = line.find("[TROVE_KVC logger_test.cpp:");
        ASSERT_NE(tag, std::string::npos) << "torn line: " << line.substr(0, 200);
        ASSERT_TRUE(std::regex_match(line.substr(0, tag), head)) << "torn line: " << line.substr(0, 200);
        // The tag ends at the first "] " after it. The rest of the line is the payload.
        const size_t close = line.find("] ", tag);
        ASSERT_NE(close, std::string::npos);
        const std::string payload = line.substr(close + 2);
        ASSERT_EQ(payload.size(), kPayload);
        ASSERT_EQ(payload.find_first_not_of(payload[0]), std::string::npos) << "mixed payload";
        ++count;
    }
    // 8 threads of 100 lines each give 800 whole lines.
    EXPECT_EQ(count, kThreads * kLinesEach);
}

TEST_F(LoggerTest, LevelSettingFromTheEnvironment)
{
    struct Case {
        const char *value;
        bool valid;
        bool infoShown;
        bool warnShown;
    };
    // "error" hides WARN too, "2" acts as WARN, and "" counts as valid with INFO still shown.
    // "LOUD" is rejected with a message naming it. The cases run in order with no reset between
    // them, so "LOUD" sees the level "" left behind.
    const std::vector<Case> cases = {
        {"WARN", true, false, true}, {"error", true, false, false}, {"2", true, false, true},
        {"DEBUG", true, true, true}, {"", true, true, true},        {"LOUD", false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        trove_test::ScopedEnv level("TROVE_LOG_LEVEL", std::string(c.value));
        testing::internal::CaptureStdout();
        EXPECT_EQ(TroveLog::Instance()->ApplyLevelSetting(), c.valid);
        const std::string setting = testing::internal::GetCapturedStdout();
        EXPECT_EQ(setting.find("Invalid TROVE_LOG_LEVEL [LOUD]") != std::string::npos, !c.valid) << setting;
        EXPECT_EQ(LogToStdout(vor::trove::TROVE_LOG_INFO, "info").empty(), !c.infoShown);
        EXPECT_EQ(LogToStdout(vor::trove::TROVE_LOG_WARN, "warn").empty(), !c.warnShown);
        EXPECT_FALSE(LogToStdout(vor::trove::TROVE_LOG_ERROR, "error").empty());
    }
    // std::nullopt unsets the variable. The test expects an unset variable to count as valid and
    // to give INFO.
    trove_test::ScopedEnv unset("TROVE_LOG_LEVEL", std::nullopt);
    EXPECT_TRUE(TroveLog::Instance()->ApplyLevelSetting());
    EXPECT_FALSE(LogToStdout(vor::trove::TROVE_LOG_INFO, "info").empty()) << "INFO by default";
}

}  // namespace
