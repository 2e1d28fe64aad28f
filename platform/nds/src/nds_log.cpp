/*
 * Writes one line per call through the shared line logger, tagged NDS with an ERROR or WARN level,
 * and forwards the caller's printf-style arguments as a va_list.
 */
#include "nds_log.h"

#include <cstdarg>

#include "platform_common/line_log.h"

namespace nds {

void LogError(const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    platform_common::WriteLogLine("NDS", "ERROR", function, format, args);
    va_end(args);
}

void LogWarn(const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    platform_common::WriteLogLine("NDS", "WARN", function, format, args);
    va_end(args);
}

}  // namespace nds
