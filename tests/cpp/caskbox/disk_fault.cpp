/*
 * Injects disk faults into the engine by defining fdatasync and pwritev ahead of the C library's.
 * Each call asks a shared FaultSchedule whether its kind of call fails now, counts each injected
 * failure, and otherwise forwards to the next definition found with dlsym(RTLD_NEXT). pwritev also
 * passes a gate, closed by HoldWritesFrom and reopened by OpenWriteGate, that parks large writes
 * so a test can act while one is in flight.
 */
#include "disk_fault.h"

#include <dlfcn.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform_common/fault_schedule.h"

namespace {

// Must equal the number of DiskFault values, since the enum value indexes both the schedule and
// the hit counters.
constexpr size_t kKinds = 3;

platform_common::FaultSchedule<kKinds> &Schedule()
{
    static platform_common::FaultSchedule<kKinds> schedule;
    return schedule;
}

std::array<std::atomic<uint64_t>, kKinds> &Hits()
{
    static std::array<std::atomic<uint64_t>, kKinds> hits{};
    return hits;
}

// Counts only calls that fail, so DiskFaultHits reports injected failures, not calls made.
bool Hit(casktest::DiskFault fault)
{
    const auto kind = static_cast<size_t>(fault);
    if (!Schedule().ShouldFail(kind)) {
        return false;
    }
    Hits()[kind].fetch_add(1);
    return true;
}

bool IsRegionClear(const struct iovec *iov, int count)
{
    // Only a single-buffer write of exactly 64 bytes qualifies: count 2 or a length of 65 returns
    // false before any byte is read.
    if (count != 1 || iov[0].iov_len != 64) {
        return false;
    }
    const auto *bytes = static_cast<const unsigned char *>(iov[0].iov_base);
    for (size_t i = 0; i < 64; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

struct WriteGate {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t minBytes = 0;  // guarded by mutex; 0 = open
    int held = 0;           // guarded by mutex
};

WriteGate &Gate()
{
    static WriteGate gate;
    return gate;
}

void PassGate(const struct iovec *iov, int count)
{
    uint64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        bytes += iov[i].iov_len;
    }
    WriteGate &gate = Gate();
    std::unique_lock<std::mutex> lock(gate.mutex);
    // minBytes 0 means open. With minBytes 4096, a write of 100 + 3996 bytes is held, while one of
    // 4095 bytes passes.
    if (gate.minBytes == 0 || bytes < gate.minBytes) {
        return;
    }
    // held is raised and announced before waiting, so WaitWriteHeld wakes. The 60 s cap lets a
    // write proceed if the gate is never reopened.
    ++gate.held;
    gate.changed.notify_all();
    gate.changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate.minBytes == 0; });
    --gate.held;
}

template <typename Fn>
Fn Real(const char *name)
{
    // RTLD_NEXT skips this object's own definitions, so the call cannot recurse into the wrappers
    // below.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace casktest {

void InjectDiskFault(DiskFault fault, uint32_t nth, uint32_t times)
{
    Schedule().Inject(static_cast<size_t>(fault), nth, times);
}

void ClearDiskFaults()
{
    Schedule().Clear();
}

uint64_t DiskFaultHits(DiskFault fault)
{
    return Hits()[static_cast<size_t>(fault)].load();
}

void HoldWritesFrom(uint64_t minBytes)
{
    std::lock_guard<std::mutex> lock(Gate().mutex);
    Gate().minBytes = minBytes;
}

bool WaitWriteHeld(int ms)
{
    WriteGate &gate = Gate();
    std::unique_lock<std::mutex> lock(gate.mutex);
    return gate.changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return gate.held > 0; });
}

void OpenWriteGate()
{
    {
        std::lock_guard<std::mutex> lock(Gate().mutex);
        Gate().minBytes = 0;
    }
    // Held writers wake and recheck minBytes == 0 under the mutex.
    Gate().changed.notify_all();
}

}  // namespace casktest

extern "C" int fdatasync(int fd)
{
    if (Hit(casktest::DiskFault::kSync)) {
        errno = EIO;
        return -1;
    }
    using Fn = int (*)(int);
    // Resolved once, on the first call. A failed lookup yields ENOSYS instead of a call through
    // null.
    static const Fn real = Real<Fn>("fdatasync");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}

extern "C" ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t offset)
{
    // Checked before the gate, so an injected region-clear failure neither writes nor blocks.
    if (IsRegionClear(iov, count) && Hit(casktest::DiskFault::kRegionClear)) {
        errno = EIO;
        return -1;
    }
    PassGate(iov, count);
    using Fn = ssize_t (*)(int, const struct iovec *, int, off_t);
    static const Fn real = Real<Fn>("pwritev");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    // Two buffers are taken as header and value. Only the first is written, and its result is
    // ignored, so a torn record reaches disk before EIO.
    if (count == 2 && Hit(casktest::DiskFault::kRecordTorn)) {
        (void)real(fd, iov, 1, offset);
        errno = EIO;
        return -1;
    }
    return real(fd, iov, count, offset);
}
