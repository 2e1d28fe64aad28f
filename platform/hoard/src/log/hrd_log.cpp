// Line formatting and the process-wide sink. The sink is swapped under a mutex that is also held
// while a line is delivered, so a sink being replaced is never called after the swap returns.
#include "log/hrd_log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

std::mutex g_sink_mutex;
hrd_log_sink_fn g_sink = nullptr;  // nullptr: standard error
void* g_sink_ctx = nullptr;
int32_t g_min_level = HRD_LOG_INFO;  // the sink's
bool g_sink_installed = false;
int g_held[6] = {};                  // levels held by clients, by severity
int g_threshold = 2;                 // severity a line needs: from the above, under the mutex

// TRACE has the highest code but is the most verbose level.
int Severity(int32_t level) {
    switch (level) {
        case HRD_LOG_TRACE: return 0;
        case HRD_LOG_DEBUG: return 1;
        case HRD_LOG_INFO: return 2;
        case HRD_LOG_WARN: return 3;
        case HRD_LOG_ERROR: return 4;
        case HRD_LOG_FATAL: return 5;
        default: return 2;
    }
}

const char* LevelName(int32_t level) {
    switch (level) {
        case HRD_LOG_TRACE: return "TRACE";
        case HRD_LOG_DEBUG: return "DEBUG";
        case HRD_LOG_WARN: return "WARN";
        case HRD_LOG_ERROR: return "ERROR";
        case HRD_LOG_FATAL: return "FATAL";
        default: return "INFO";
    }
}

void UpdateThreshold() {
    int held = -1;
    for (int s = 0; s < 6; ++s) {
        if (g_held[s] > 0) {
            held = s;
            break;
        }
    }
    const int sink = Severity(g_min_level);
    if (held < 0) {
        g_threshold = sink;
    } else {
        g_threshold = g_sink_installed && sink < held ? sink : held;
    }
}

}  // namespace

extern "C" int hrd_log_enabled(int32_t level) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    return Severity(level) >= g_threshold;
}

extern "C" void hrd_log_set_sink(hrd_log_sink_fn sink, void* ctx, int32_t min_level) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    g_sink = sink;
    g_sink_ctx = ctx;
    g_min_level = min_level;
    g_sink_installed = sink != nullptr;
    UpdateThreshold();
}

extern "C" void hrd_log_hold_level(int32_t level) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    ++g_held[Severity(level)];
    UpdateThreshold();
}

extern "C" void hrd_log_release_level(int32_t level) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    int& held = g_held[Severity(level)];
    if (held > 0) --held;
    UpdateThreshold();
}

namespace {

// How many bytes at text form a control character outside ASCII that must not reach the log as
// is: C1 controls in UTF-8 (U+0080..U+009F: NEL ends a line for some readers, CSI starts a
// terminal sequence) and the line and paragraph separators (U+2028, U+2029). 0: none.
size_t WideControlLength(const unsigned char* text) {
    if (text[0] == 0xc2 && text[1] >= 0x80 && text[1] <= 0x9f) {
        return 2;
    }
    if (text[0] == 0xe2 && text[1] == 0x80 && (text[2] == 0xa8 || text[2] == 0xa9)) {
        return 3;
    }
    return 0;
}

// Copies text to out (of size bytes, cut to fit) with control characters written as \n, \r, \t
// or \xNN (each byte of a wide one): a line may quote what peers sent (host ids, paths,
// endpoints), and no peer may start a line of its own, hide one or drive the reader's terminal.
void EscapeControls(const char* text, char* out, size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t at = 0;
    size_t wide = 0;  // bytes of a wide control still to escape
    for (const char* c = text; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (wide == 0) {
            wide = WideControlLength(reinterpret_cast<const unsigned char*>(c));
        }
        char escaped[5] = {*c, '\0', '\0', '\0', '\0'};
        if (byte < 0x20 || byte == 0x7f || wide > 0) {
            escaped[0] = '\\';
            escaped[1] = byte == '\n' ? 'n' : byte == '\r' ? 'r' : byte == '\t' ? 't' : 'x';
            if (escaped[1] == 'x') {
                escaped[2] = kHex[byte >> 4];
                escaped[3] = kHex[byte & 0xf];
            }
        }
        wide = wide > 0 ? wide - 1 : 0;
        const size_t length = strlen(escaped);
        if (at + length + 1 > size) {
            break;
        }
        memcpy(out + at, escaped, length);
        at += length;
    }
    out[at] = '\0';
}

}  // namespace

extern "C" void hrd_log(int32_t level, const char* fmt, ...) {
    if (!hrd_log_enabled(level)) return;
    char line[2048];
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    int n = int(strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S", &local));
    int m = snprintf(line + n, sizeof line - size_t(n), ".%06ld %s [%d-%ld] ", ts.tv_nsec / 1000,
                     LevelName(level), int(getpid()), long(syscall(SYS_gettid)));
    if (m < 0) return;
    n += m;
    if (size_t(n) < sizeof line) {
        char message[sizeof line];
        va_list args;
        va_start(args, fmt);
        vsnprintf(message, sizeof message - size_t(n), fmt, args);  // long messages are cut
        va_end(args);
        EscapeControls(message, line + n, sizeof line - size_t(n));
    }
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    if (g_sink != nullptr) {
        g_sink(g_sink_ctx, level, line);
    } else {
        fprintf(stderr, "%s\n", line);
    }
}
