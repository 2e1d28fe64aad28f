// The library's C functions. Each checks its arguments, logs every failure and returns a negative
// errno value (nds_open: -1 with errno set); no exception reaches the caller.
#include "nds_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <new>

#include "aligned_io.h"
#include "library_state.h"
#include "nds_log.h"
#include "positional_batch_reader.h"
#include "scatter_plan.h"

namespace {

using namespace nds;

// Runs body and turns any exception into a logged negative errno, so nothing is thrown across the
// C boundary: bad_alloc becomes -ENOMEM and anything else becomes -EIO. The return type follows
// body, so the same wrapper serves both the int and the int64_t functions.
template <typename Body>
auto Guarded(const char *function, Body &&body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        LogError(function, "out of memory");
        return -ENOMEM;
    } catch (const std::exception &error) {
        LogError(function, "internal error: %s", error.what());
        return -EIO;
    } catch (...) {
        LogError(function, "internal error");
        return -EIO;
    }
}

// Everything but nds_init* needs an initialised library: the caller always initialises first, so
// a call before that is a bug worth reporting rather than quietly serving.
bool RequireInit(const char *function) {
    if (State().Initialized()) {
        return true;
    }
    LogError(function, "called before nds_init");
    return false;
}

// A negative device is rejected before the state is touched. A failed io_uring set-up comes back
// from Init as a negative errno and is logged here with its text.
int Initialise(const char *function, int32_t device, bool async) {
    if (device < 0) {
        LogError(function, "invalid device %d", device);
        return -EINVAL;
    }
    const int rc = State().Init(device, async);
    if (rc < 0) {
        LogError(function, "io_uring set-up failed: %s", std::strerror(-rc));
    }
    return rc;
}

int CheckRange(const char *function, NdsFileid file, const void *addr, uint64_t length) {
    if (file.fd < 0) {
        LogError(function, "invalid descriptor %d", file.fd);
        return -EBADF;
    }
    // The last byte, addr + length - 1, must not pass UINTPTR_MAX. For addr = UINTPTR_MAX - 9, a
    // length of 10 passes and 11 is refused; comparing length - 1 with the headroom avoids
    // computing an end that overflows.
    if (addr == nullptr || length == 0 || length - 1 > UINTPTR_MAX - reinterpret_cast<uintptr_t>(addr)) {
        LogError(function, "invalid range %p + %llu", addr, static_cast<unsigned long long>(length));
        return -EINVAL;
    }
    return 0;
}

// Shortens a read of `count` bytes at `offset` so that it ends at the end of the file.
uint64_t ClampToFile(int fd, int64_t offset, uint64_t count) {
    // Without a fixed size, as for a pipe or when fstat fails, the count passes unchanged. For a
    // 10000-byte file at offset 8192, a count of 4096 becomes 1808, and an offset at or past 10000
    // gives 0.
    uint64_t size = 0;
    if (!KnownFileSize(fd, &size)) {
        return count;
    }
    const auto start = static_cast<uint64_t>(offset);
    return start >= size ? 0 : std::min(count, size - start);
}

}  // namespace

extern "C" {

int nds_init(int32_t device) {
    return Guarded(__func__, [&] { return Initialise("nds_init", device, false); });
}

int nds_init_async(int32_t device) {
    return Guarded(__func__, [&] { return Initialise("nds_init_async", device, true); });
}

int nds_uninit(void) {
    return Guarded(__func__, [&] {
        State().Uninit();
        return 0;
    });
}

int nds_open(const char *path, int flags, ...) {
    mode_t mode = 0;
    // open(2) reads a mode only for O_CREAT and O_TMPFILE, so va_arg is taken only then. O_TMPFILE
    // includes the O_DIRECTORY bit, so the full-mask comparison keeps a plain O_DIRECTORY from
    // reading an absent argument.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (!RequireInit("nds_open")) {
        errno = EPERM;
        return -1;
    }
    if (path == nullptr) {
        LogError("nds_open", "null path");
        errno = EINVAL;
        return -1;
    }
    // 0x4000 is this library's direct-I/O flag whatever the platform's O_DIRECT value is.
    const bool direct = (flags & NDS_O_DIRECT) != 0;
    // O_CLOEXEC is always added, so the descriptor does not survive into an exec'd program.
    const int osFlags = (flags & ~NDS_O_DIRECT) | (direct ? O_DIRECT : 0) | O_CLOEXEC;
    int fd = ::open(path, osFlags, mode);
    // Only EINVAL on a direct open leads to the buffered retry; any other error is reported as it
    // is.
    if (fd < 0 && direct && errno == EINVAL) {
        // File systems without direct I/O (tmpfs, some overlays) refuse O_DIRECT; reads are still
        // correct through the page cache, only slower.
        LogWarn("nds_open", "%s does not support O_DIRECT; opening it buffered", path);
        fd = ::open(path, osFlags & ~O_DIRECT, mode);
    }
    if (fd < 0) {
        // errno is saved before logging, because LogError and strerror may change it, and then
        // restored for the caller.
        const int error = errno;
        LogError("nds_open", "cannot open %s: %s", path, std::strerror(error));
        errno = error;
        return -1;
    }
    return fd;
}

int nds_regmem(NdsFileid file, const void *addr, uint64_t length) {
    return Guarded(__func__, [&] {
        if (!RequireInit("nds_regmem")) {
            return -EPERM;
        }
        const int bad = CheckRange("nds_regmem", file, addr, length);
        return bad != 0 ? bad : State().Registry().Register(file.fd, addr, length);
    });
}

int nds_unregmem(NdsFileid file, const void *addr, uint64_t length) {
    return Guarded(__func__, [&] {
        if (!RequireInit("nds_unregmem")) {
            return -EPERM;
        }
        const int bad = CheckRange("nds_unregmem", file, addr, length);
        if (bad != 0) {
            return bad;
        }
        // -ENOENT comes back both for a descriptor with no registrations and for a range whose
        // start and length match no single registration.
        const int rc = State().Registry().Unregister(file.fd, addr, length);
        if (rc < 0) {
            LogError("nds_unregmem", "%p + %llu is not registered for descriptor %d", addr,
                     static_cast<unsigned long long>(length), file.fd);
        }
        return rc;
    });
}

int64_t nds_read(NdsFileid file, void *base, int64_t offset, uint64_t count, int64_t fileOffset) {
    return Guarded(__func__, [&]() -> int64_t {
        constexpr const char *fn = "nds_read";
        if (!RequireInit(fn)) {
            return -EPERM;
        }
        if (file.fd < 0) {
            LogError(fn, "invalid descriptor %d", file.fd);
            return -EBADF;
        }
        // count is capped at INT64_MAX so that the byte count fits the int64_t result. offset is
        // checked against the room above base so that base + offset cannot wrap.
        if (base == nullptr || offset < 0 || fileOffset < 0 || count > static_cast<uint64_t>(INT64_MAX) ||
            static_cast<uint64_t>(offset) > UINTPTR_MAX - reinterpret_cast<uintptr_t>(base)) {
            LogError(fn, "invalid arguments: base %p, offset %lld, count %llu, file offset %lld", base,
                     static_cast<long long>(offset), static_cast<unsigned long long>(count),
                     static_cast<long long>(fileOffset));
            return -EINVAL;
        }
        if (count == 0) {
            return 0;
        }
        char *dst = static_cast<char *>(base) + offset;
        // The whole destination must lie inside one registration. With 0x1000 bytes registered at
        // 0x10000 and base 0x10000, offset 0xF00 with count 0x100 passes, but count 0x101 fails
        // with -EFAULT.
        if (!State().Registry().Covers(file.fd, dst, count)) {
            LogError(fn, "destination %p + %llu is not registered memory of descriptor %d", static_cast<void *>(dst),
                     static_cast<unsigned long long>(count), file.fd);
            return -EFAULT;
        }
        // The error rule is consulted first. A call it fails returns before the short-read rule is
        // asked, so each call meets at most one injected fault.
        if (State().Faults().ShouldFail(NDS_FAULT_READ_ERROR)) {
            LogError(fn, "injected I/O error");
            return -EIO;
        }
        if (State().Faults().ShouldFail(NDS_FAULT_READ_SHORT)) {
            LogWarn(fn, "injected short read: %llu of %llu bytes", static_cast<unsigned long long>(count / 2),
                    static_cast<unsigned long long>(count));
            // Halving rounds down: a count of 4097 reads 2048 bytes, and a count of 1 reads
            // nothing and returns 0.
            count /= 2;
        }
        // The count is clamped to the end of the file before reading. The log line below prints
        // the count before clamping.
        const int64_t n = ReadAt(file.fd, dst, ClampToFile(file.fd, fileOffset, count), fileOffset);
        if (n < 0) {
            LogError(fn, "read of %llu bytes at %lld from descriptor %d failed: %s",
                     static_cast<unsigned long long>(count), static_cast<long long>(fileOffset), file.fd,
                     std::strerror(static_cast<int>(-n)));
        }
        return n;
    });
}

int64_t nds_readv_batch(NdsFileid file, const NdsIoVec *entries, int32_t count, int64_t fileOffset, uint32_t flags) {
    return Guarded(__func__, [&]() -> int64_t {
        constexpr const char *fn = "nds_readv_batch";
        if (!RequireInit(fn)) {
            return -EPERM;
        }
        if (file.fd < 0) {
            LogError(fn, "invalid descriptor %d", file.fd);
            return -EBADF;
        }
        if (entries == nullptr || count < 1 || count > NDS_MAX_BATCH_ENTRIES || flags != 0 || fileOffset < 0) {
            LogError(fn, "invalid arguments: entries %p, count %d, flags %u, file offset %lld",
                     static_cast<const void *>(entries), count, flags, static_cast<long long>(fileOffset));
            return -EINVAL;
        }
        uint64_t total = 0;
        // Every entry is validated and summed before any byte is read, so a bad entry fails the
        // whole batch and nothing is written. Entries of length zero are skipped, so their
        // addresses are never checked.
        for (int32_t i = 0; i < count; ++i) {
            const uint64_t len = entries[i].len;
            if (len == 0) {
                continue;
            }
            const void *dst = reinterpret_cast<const void *>(static_cast<uintptr_t>(entries[i].addr));
            // This keeps the running total within INT64_MAX so the result fits in int64_t. The
            // check comes before the addition, so total itself never overflows.
            if (len > static_cast<uint64_t>(INT64_MAX) - total) {
                LogError(fn, "batch length overflows");
                return -EINVAL;
            }
            if (!State().Registry().Covers(file.fd, dst, len)) {
                LogError(fn, "entry %d (%p + %llu) is not registered memory of descriptor %d", i, dst,
                         static_cast<unsigned long long>(len), file.fd);
                return -EFAULT;
            }
            total += len;
        }
        // As in nds_read, an injected error is decided before the short-read rule, and only after
        // validation, so a rejected batch is never offered to either rule.
        if (State().Faults().ShouldFail(NDS_FAULT_READV_ERROR)) {
            LogError(fn, "injected I/O error");
            return -EIO;
        }
        // limit caps the bytes the plan covers. With entries of 3000 and 5000 bytes, a short
        // injection sets it to 4000, and a file ending 2500 bytes after fileOffset then lowers it
        // to 2500.
        uint64_t limit = total;
        if (State().Faults().ShouldFail(NDS_FAULT_READV_SHORT)) {
            limit = total / 2;
            LogWarn(fn, "injected short read: %llu of %llu bytes", static_cast<unsigned long long>(limit),
                    static_cast<unsigned long long>(total));
        }
        limit = ClampToFile(file.fd, fileOffset, limit);
        // Taking the reader once as a shared_ptr keeps this ring alive for the whole call, even if
        // nds_uninit or a re-init replaces it meanwhile. A null pointer selects plain positional
        // reads.
        std::shared_ptr<UringBatchReader> uring = State().Uring();
        // One plan per thread, rebuilt by every call: its storage is reused instead of allocated.
        thread_local ScatterPlan plan;
        // The segment size given to the plan depends on the reader that will run it.
        const int planned = plan.Build(entries, count, fileOffset, limit,
                                       uring != nullptr ? UringBatchReader::kSegmentBytes : kMaxDirectSegmentBytes);
        if (planned < 0) {
            LogError(fn, "cannot plan %d entries: out of memory", count);
            return planned;
        }
        // Only the io_uring path receives the counters that the test functions report.
        const int64_t n = uring != nullptr ? uring->Read(file.fd, plan, &State().Counters())
                                           : ReadPlanPositionally(file.fd, plan);
        if (n < 0) {
            LogError(fn, "batch of %d entries at %lld from descriptor %d failed: %s", count,
                     static_cast<long long>(fileOffset), file.fd, std::strerror(static_cast<int>(-n)));
        }
        return n;
    });
}

// These test hooks return nothing, so a catch-all replaces Guarded: it only logs, and keeps
// exceptions from crossing the C boundary.
void nds_test_inject(NdsFault fault, uint32_t nth, uint32_t times) {
    try {
        State().Faults().Inject(fault, nth, times);
    } catch (...) {
        LogError("nds_test_inject", "internal error");
    }
}

void nds_test_clear(void) {
    try {
        State().Faults().Clear();
    } catch (...) {
        LogError("nds_test_clear", "internal error");
    }
}

// Init resets these counters and Uninit leaves them alone, so they can still be read after
// nds_uninit.
uint64_t nds_test_uring_submissions(void) { return State().Counters().submissions.load(); }

uint64_t nds_test_uring_vectors(void) { return State().Counters().vectors.load(); }

}  // extern "C"
