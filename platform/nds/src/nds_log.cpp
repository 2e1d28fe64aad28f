#include "nds_log.h"

#include <cstdarg>
#include <cstdio>

namespace nds {
namespace {

void Write(const char *level, const char *function, const char *format, va_list args) {
    // Format into one buffer and write it with a single call so that lines of concurrent threads
    // do not interleave.
    char message[768];
    std::vsnprintf(message, sizeof(message), format, args);
    char line[1024];
    std::snprintf(line, sizeof(line), "[NDS %s] %s: %s\n", level, function, message);
    std::fputs(line, stderr);
}

}  // namespace

void LogError(const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Write("ERROR", function, format, args);
    va_end(args);
}

void LogWarn(const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Write("WARN", function, format, args);
    va_end(args);
}

}  // namespace nds
