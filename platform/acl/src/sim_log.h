// Error and warning lines of the simulator. Every failing call writes exactly one line to standard
// error naming the function, so a test log shows why a copy or a stream operation was refused.
#pragma once

namespace aclsim {

void LogError(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));
void LogWarn(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace aclsim
