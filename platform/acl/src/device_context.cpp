/*
 * Reads the simulated machine's settings from the environment, each only once on first use through
 * a function-local static, and keeps the current device per thread in a thread-local where -1
 * means none chosen yet.
 */
#include "device_context.h"

#include <cerrno>
#include <cstdlib>

#include "sim_log.h"

namespace aclsim {
namespace {

constexpr int32_t kDefaultDeviceCount = 8;
constexpr int64_t kMaxDeviceCount = 1024;
constexpr uint64_t kDefaultDeviceMemoryMb = 65536;

// Parses a positive decimal environment value; a malformed value is reported and the default kept,
// so a typo cannot silently give zero devices.
int64_t PositiveFromEnv(const char *name, int64_t fallback, int64_t maximum) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    errno = 0;
    char *end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // Rejects trailing text such as "12abc", out-of-range strtoll results and values outside
    // 1..maximum; an unset or empty variable falls back without a log line.
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > maximum) {
        LogError("DeviceContext", "%s=\"%s\" is not a number in 1..%lld; using %lld", name, text,
                 static_cast<long long>(maximum), static_cast<long long>(fallback));
        return fallback;
    }
    return value;
}

thread_local int32_t tCurrentDevice = -1;

}  // namespace

int32_t DeviceCount() {
    static const int32_t count =
        static_cast<int32_t>(PositiveFromEnv("ACLSIM_DEVICE_COUNT", kDefaultDeviceCount, kMaxDeviceCount));
    return count;
}

uint64_t DeviceMemoryBytes() {
    static const uint64_t bytes =
        static_cast<uint64_t>(PositiveFromEnv("ACLSIM_DEVICE_MEMORY_MB", kDefaultDeviceMemoryMb, 1LL << 30)) << 20;
    return bytes;
}

int64_t SyncTimeoutMs() {
    static const int64_t ms = PositiveFromEnv("ACLSIM_SYNC_TIMEOUT_MS", 300000, 1LL << 40);
    return ms;
}

bool CurrentDevice(int32_t *device) {
    if (tCurrentDevice < 0) {
        return false;
    }
    *device = tCurrentDevice;
    return true;
}

void SetCurrentDevice(int32_t device) { tCurrentDevice = device; }

}  // namespace aclsim
