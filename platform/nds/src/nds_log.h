// Error and warning lines of the direct-storage library: one line per failure on standard error,
// naming the function, so that a failed read can be traced from the caller's log.
#pragma once

namespace nds {

void LogError(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));
void LogWarn(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace nds
