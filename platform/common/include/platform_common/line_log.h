// One error or warning line per failure on standard error, "[<LIBRARY> <LEVEL>] <function>: <text>",
// formatted into one buffer and written with a single call so that lines of concurrent threads
// never interleave. Shared by the platform libraries, each with its own tag.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace platform_common {

inline void WriteLogLine(const char *library, const char *level, const char *function, const char *format,
                         va_list args)
{
    char message[768];
    std::vsnprintf(message, sizeof(message), format, args);
    char line[1024];
    std::snprintf(line, sizeof(line), "[%s %s] %s: %s\n", library, level, function, message);
    std::fputs(line, stderr);
}

}  // namespace platform_common
