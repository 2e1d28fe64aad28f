// EngineLog: the engine's process-wide logger.
//
// Responsible for: writing one line per report to <log dir>/caskbox.log, or to standard error when
// no directory is configured or it cannot be created/opened. A line reads
//   2024-05-01 12:00:00.123456 INFO [pid-tid] [caskbox block_cache.cpp:120] message
// Locking: `mutex_` guards the FILE pointer and each line's write, so lines never interleave.
// The level threshold is an atomic read without the lock. Hot paths use CASK_LOG_RATELIMITED so
// that a flood of identical failures cannot slow the engine down.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace caskbox {

enum class LogLevel : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

class EngineLog {
public:
    static EngineLog &Instance();

    // Directs output to <dir>/caskbox.log (the directory is created when missing). An empty dir, or
    // one that cannot be created or opened, sends output to standard error. Returns the file used
    // ("" for standard error).
    std::string Open(const std::string &dir);
    // Back to standard error (called by CaskExit).
    void Close();

    void SetLevel(LogLevel level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
    bool Enabled(LogLevel level) const {
        return static_cast<int>(level) >= level_.load(std::memory_order_relaxed);
    }
    void Write(LogLevel level, const char *file, int line, const char *fmt, ...)
        __attribute__((format(printf, 5, 6)));

private:
    EngineLog() = default;
    std::mutex mutex_;
    FILE *file_ = nullptr;  // guarded by mutex_; null = standard error
    std::atomic<int> level_{static_cast<int>(LogLevel::kInfo)};
};

// True at most once per `intervalMs` for one call site (its own static timestamp).
bool RateLimitPass(std::atomic<int64_t> &lastNs, int64_t intervalMs);

}  // namespace caskbox

#define CASK_LOG(level, ...)                                                                  \
    do {                                                                                      \
        auto &caskLog_ = ::caskbox::EngineLog::Instance();                                    \
        if (caskLog_.Enabled(::caskbox::LogLevel::level))                                     \
            caskLog_.Write(::caskbox::LogLevel::level, __FILE__, __LINE__, __VA_ARGS__);      \
    } while (0)

// At most one line per second from this call site.
#define CASK_LOG_RATELIMITED(level, ...)                                                      \
    do {                                                                                      \
        static std::atomic<int64_t> caskLogLast_{0};                                          \
        if (::caskbox::RateLimitPass(caskLogLast_, 1000)) CASK_LOG(level, __VA_ARGS__);       \
    } while (0)
