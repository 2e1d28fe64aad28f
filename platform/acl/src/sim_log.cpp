/*
 * Both entry points forward a printf-style message to the shared line writer under the ACLSIM tag,
 * differing only in the severity label.
 */
#include "sim_log.h"

#include <cstdarg>

#include "platform_common/line_log.h"

namespace aclsim {

void LogError(const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    platform_common::WriteLogLine("ACLSIM", "ERROR", function, format, args);
    va_end(args);
}

void LogWarn(const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    platform_common::WriteLogLine("ACLSIM", "WARN", function, format, args);
    va_end(args);
}

}  // namespace aclsim
