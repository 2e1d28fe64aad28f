/*
 * Writes log reports to sink_ when one is set, or else as stamped lines on standard output.
 * Reports below a level read once from TROVE_LOG_LEVEL are dropped. Instance creates the single
 * TroveLog and applies the setting on first use; Log filters and formats each report.
 */
#include "utils/trove_log.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace vor::trove {

TroveLog *TroveLog::Instance()
{
    // Function-local statics are initialised once even under concurrent first calls, so the
    // setting is read exactly once.
    static TroveLog instance;
    static const bool configured = instance.ApplyLevelSetting();
    (void)configured;
    return &instance;
}

bool TroveLog::ApplyLevelSetting()
{
    const char *text = std::getenv("TROVE_LOG_LEVEL");
    // INFO is set first so an empty, unset or invalid value leaves it in place.
    minLevel_ = TROVE_LOG_INFO;
    if (text == nullptr || *text == '\0') {
        return true;
    }
    std::string value(text);
    // Upper-cased so that case is ignored against the level names; the level's number as decimal
    // text is accepted too.
    for (char &c : value) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (int32_t level = TROVE_LOG_DEBUG; level <= TROVE_LOG_ERROR; ++level) {
        if (value == levelNames_[level] || value == std::to_string(level)) {
            minLevel_ = level;
            return true;
        }
    }
    // Written here rather than through the report macros: those would ask for this instance while
    // it is being set up.
    std::ostringstream message;
    message << "[TROVE_KVC " << TroveBaseName(__FILE__) << ":" << __LINE__ << " " << __func__
            << "] Invalid TROVE_LOG_LEVEL [" << text << "], expected DEBUG, INFO, WARN or ERROR; keeping INFO";
    Log(TROVE_LOG_WARN, message);
    return false;
}

void TroveLog::Log(int32_t level, const std::ostringstream &message) const
{
    if (level < minLevel_) {
        return;
    }
    try {
        const std::string text = message.str();
        // A sink gets the bare text: no stamp, level or thread ids are added.
        if (sink_ != nullptr) {
            sink_(level, text.c_str());
            return;
        }
        struct timeval now {};
        gettimeofday(&now, nullptr);
        struct tm local {};
        const time_t seconds = now.tv_sec;
        localtime_r(&seconds, &local);
        char stamp[24] = {0};
        // The stamp ends in a dot so the six microsecond digits follow it, e.g. tv_usec 42 prints
        // as 000042; a zero length means the stamp failed.
        const size_t stampLen = formatter_ != nullptr ? formatter_(stamp, sizeof(stamp), &local)
                                                      : strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S.", &local);
        const char *levelName = (level >= TROVE_LOG_DEBUG && level <= TROVE_LOG_ERROR) ? levelNames_[level] : "invalid";
        const long pid = static_cast<long>(getpid());
        const long tid = static_cast<long>(syscall(SYS_gettid));

        // The whole line goes out in one write so that concurrent reports never interleave.
        std::string line;
        line.reserve(text.size() + 64);
        char head[96];
        int headLen;
        if (stampLen > 0) {
            headLen = snprintf(head, sizeof(head), "%.*s%06ld %s [%ld-%ld]", static_cast<int>(stampLen), stamp,
                               static_cast<long>(now.tv_usec), levelName, pid, tid);
        } else {
            headLen = snprintf(head, sizeof(head), " Invalid time %s [%ld-%ld]", levelName, pid, tid);
        }
        if (headLen > 0) {
            // snprintf returns the untruncated length; when that reaches the buffer size, only the
            // sizeof(head) - 1 characters actually written are appended.
            line.append(head, static_cast<size_t>(headLen) < sizeof(head) ? static_cast<size_t>(headLen) : sizeof(head) - 1);
        }
        line.append(text);
        line.push_back('\n');
        fwrite(line.data(), 1, line.size(), stdout);
        fflush(stdout);
    } catch (...) {
        // Logging never reports a failure to its caller.
    }
}

}  // namespace vor::trove
