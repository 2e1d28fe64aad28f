#ifndef TROVE_UTILS_TROVE_LOG_H
#define TROVE_UTILS_TROVE_LOG_H

#include <cstdint>
#include <sstream>

#include "utils/trove_export.h"

namespace vor::trove {

enum TroveLogLevel : int32_t {
    TROVE_LOG_DEBUG = 0,
    TROVE_LOG_INFO = 1,
    TROVE_LOG_WARN = 2,
    TROVE_LOG_ERROR = 3,
};

// The process-wide logger: one line per report on standard output,
// "<local time>.<usec> <LEVEL> [<pid>-<tid>]<message>". Each line is built in one buffer and written
// with a single call, so lines of different threads never interleave.
class TROVE_EXPORT TroveLog {
public:
    using Sink = void (*)(int32_t level, const char *text);

    static TroveLog *Instance();

    void Log(int32_t level, const std::ostringstream &message) const;

    // The minimum level starts at INFO; the environment variable TROVE_LOG_LEVEL (DEBUG, INFO, WARN or
    // ERROR, or 0 to 3) raises or lowers it once, when the logger is first used.
    // Test hooks; the library itself never installs a sink.
    void SetMinLevel(int32_t level) { minLevel_ = level; }
    void SetSink(Sink sink) { sink_ = sink; }
    // Overrides the local-time formatting (tests exercise the "Invalid time" path with it).
    using TimeFormatter = size_t (*)(char *buffer, size_t size, const struct tm *tm);
    void SetTimeFormatter(TimeFormatter formatter) { formatter_ = formatter; }

    // Applies TROVE_LOG_LEVEL (unset or empty: INFO); false, with INFO and a WARN report, when it
    // names no level. Runs on first use; tests call it again after changing the variable.
    bool ApplyLevelSetting();

private:
    constexpr TroveLog() = default;

    int32_t minLevel_ = TROVE_LOG_INFO;
    const char *levelNames_[4] = {"DEBUG", "INFO", "WARN", "ERROR"};
    Sink sink_ = nullptr;
    TimeFormatter formatter_ = nullptr;
};

// Base name of a source path, computed at compile time.
constexpr const char *TroveBaseName(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}

}  // namespace vor::trove

namespace vor::trove {

// One report under construction: the call site streams its text into it and the report is written
// when the temporary dies at the end of the statement.
class TroveLogLine {
public:
    TroveLogLine(int32_t level, const char *file, int line, const char *function) : level_(level)
    {
        stream_ << "[TROVE_KVC " << file << ":" << line << " " << function << "] ";
    }
    ~TroveLogLine() { TroveLog::Instance()->Log(level_, stream_); }
    TroveLogLine(const TroveLogLine &) = delete;
    TroveLogLine &operator=(const TroveLogLine &) = delete;

    std::ostringstream &Stream() { return stream_; }

private:
    int32_t level_;
    std::ostringstream stream_;
};

}  // namespace vor::trove

// Usage: TROVE_LOG_ERROR_MSG << "text " << value;
#define TROVE_LOG_AT(level) \
    ::vor::trove::TroveLogLine((level), ::vor::trove::TroveBaseName(__FILE__), __LINE__, __func__).Stream()

// As TROVE_LOG_AT, naming `function` as the reporter (for code that runs inside helpers or lambdas).
#define TROVE_LOG_IN(level, function) \
    ::vor::trove::TroveLogLine((level), ::vor::trove::TroveBaseName(__FILE__), __LINE__, (function)).Stream()

#define TROVE_LOG_DEBUG_MSG TROVE_LOG_AT(::vor::trove::TROVE_LOG_DEBUG)
#define TROVE_LOG_INFO_MSG TROVE_LOG_AT(::vor::trove::TROVE_LOG_INFO)
#define TROVE_LOG_WARN_MSG TROVE_LOG_AT(::vor::trove::TROVE_LOG_WARN)
#define TROVE_LOG_ERROR_MSG TROVE_LOG_AT(::vor::trove::TROVE_LOG_ERROR)

#endif  // TROVE_UTILS_TROVE_LOG_H
