/*
 * Implements the process-wide logger. Write formats the message and timestamp without the lock,
 * then prints the line under mutex_ to the open file, or to standard error, and flushes it. Open
 * and Close swap the FILE pointer under the same mutex, so a line never goes to a closed file.
 * RateLimitPass gives each call site of the rate-limited macro its own throttle.
 */
#include "engine_log.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace caskbox {

namespace {

// mkdir -p; true when the directory exists afterwards.
bool MakeDirs(const std::string &dir) {
    // An empty name is refused. The final stat is needed because mkdir also reports EEXIST for an
    // existing non-directory.
    if (dir.empty()) return false;
    std::string path;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        path = dir.substr(0, pos);
        if (path.empty()) continue;
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char *LevelName(LogLevel level) {
    switch (level) {
        case LogLevel::kDebug: return "DEBUG";
        case LogLevel::kInfo: return "INFO";
        case LogLevel::kWarn: return "WARN";
        case LogLevel::kError: return "ERROR";
    }
    // A level value outside the enum is printed as INFO.
    return "INFO";
}

const char *BaseName(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

EngineLog &EngineLog::Instance() {
    static EngineLog *log = new EngineLog();  // never destroyed: usable during static destruction
    return *log;
}

std::string EngineLog::Open(const std::string &dir) {
    FILE *next = nullptr;
    std::string used;
    if (!dir.empty() && MakeDirs(dir)) {
        used = dir + "/caskbox.log";
        // Opened before the lock is taken, so fopen never blocks writers. "a" appends, and "e"
        // sets close-on-exec in glibc. On failure `used` is cleared and output goes to standard
        // error.
        next = std::fopen(used.c_str(), "ae");
        if (next == nullptr) used.clear();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The old file is closed under the lock, so no Write can still be using it.
    if (file_ != nullptr) std::fclose(file_);
    file_ = next;
    return used;
}

void EngineLog::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

void EngineLog::Write(LogLevel level, const char *file, int line, const char *fmt, ...) {
    char message[1024];
    va_list args;
    va_start(args, fmt);
    // Messages longer than 1023 bytes are truncated.
    std::vsnprintf(message, sizeof(message), fmt, args);
    va_end(args);

    auto now = std::chrono::system_clock::now();
    // The microsecond count gives both the whole seconds for strftime and the six-digit fraction:
    // a count ending in 000042 prints ".000042".
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(micros / 1000000);
    struct tm tmv {};
    localtime_r(&secs, &tmv);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tmv);

    std::lock_guard<std::mutex> lock(mutex_);
    FILE *out = file_ != nullptr ? file_ : stderr;
    std::fprintf(out, "%s.%06lld %s [%d-%ld] [caskbox %s:%d] %s\n", stamp,
                 static_cast<long long>(micros % 1000000), LevelName(level), static_cast<int>(getpid()),
                 static_cast<long>(syscall(SYS_gettid)), BaseName(file), line, message);
    // Every line is flushed at once, so nothing written is left in the buffer if the process dies.
    std::fflush(out);
}

// A stored zero means the site has never logged, so the first call always passes. Otherwise the
// call passes only when intervalMs (1000 ms = 1e9 ns) has gone by. The compare-exchange lets only
// one of several racing threads through.
bool RateLimitPass(std::atomic<int64_t> &lastNs, int64_t intervalMs) {
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    int64_t last = lastNs.load(std::memory_order_relaxed);
    if (last != 0 && now - last < intervalMs * 1000000) return false;
    return lastNs.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

}  // namespace caskbox
