// The runtime's C functions. Each one checks its arguments, logs and returns an error code on any
// failure, and never lets an exception escape into the caller.
#include "acl_runtime.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "allocation_table.h"
#include "copy_rules.h"
#include "device_context.h"
#include "fault_injector.h"
#include "sim_log.h"
#include "sim_stream.h"
#include "stream_registry.h"

namespace {

using namespace aclsim;

// Runs one entry point's body and turns any exception into an error code. std::bad_alloc becomes
// ACL_ERROR_BAD_ALLOC and every other exception becomes ACL_ERROR_INVALID_PARAM, each logged under
// the caller's function name. Being noexcept, it is the boundary that keeps exceptions away from
// the C callers.
template <typename Body>
aclError Guarded(const char *function, Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        LogError(function, "out of memory");
        return ACL_ERROR_BAD_ALLOC;
    } catch (const std::exception &error) {
        LogError(function, "internal error: %s", error.what());
        return ACL_ERROR_INVALID_PARAM;
    } catch (...) {
        LogError(function, "internal error");
        return ACL_ERROR_INVALID_PARAM;
    }
}

// True when the fault registry says this call must fail, with *error holding the code to return.
// The failure is logged, so injected errors show in the log like real ones.
bool Injected(aclsimFault fault, const char *function, aclError *error) {
    if (!Faults().ShouldFail(fault, error)) {
        return false;
    }
    LogError(function, "injected failure %d", *error);
    return true;
}

// Shared by both stream creators. The null check comes before fault injection, so a bad argument
// is reported as such even while a fault is armed. The stream is tied to the calling thread's
// current device. *stream is written only after Start succeeds and the registry has taken the
// stream; on a failed start nothing is registered and *stream is untouched.
aclError CreateStream(const char *function, aclrtStream *stream, uint32_t priority, uint32_t flag) {
    if (stream == nullptr) {
        LogError(function, "null stream pointer");
        return ACL_ERROR_INVALID_PARAM;
    }
    aclError injected = ACL_SUCCESS;
    if (Injected(ACLSIM_FAULT_CREATE_STREAM, function, &injected)) {
        return injected;
    }
    int32_t device = -1;
    if (!CurrentDevice(&device)) {
        LogError(function, "no current device on this thread; call aclrtSetDevice first");
        return ACL_ERROR_CONTEXT_NULL;
    }
    auto created = std::make_shared<SimStream>(device, priority, flag);
    const aclError started = created->Start();
    if (started != ACL_SUCCESS) {
        return started;
    }
    *stream = Streams().Add(std::move(created));
    return ACL_SUCCESS;
}

// Turns a handle into its live stream, or nullptr with a log line; a null handle is refused
// without asking the registry. The returned shared_ptr keeps the stream object alive while the
// caller uses it, even if it is removed from the registry meanwhile.
std::shared_ptr<SimStream> FindStream(const char *function, aclrtStream stream) {
    std::shared_ptr<SimStream> found = stream == nullptr ? nullptr : Streams().Find(stream);
    if (found == nullptr) {
        LogError(function, "%p is not a live stream", stream);
    }
    return found;
}

// Validates a copy now and queues it on the stream; the queued copy may still be failed by an
// injected fault or by its device memory being freed before it runs.
aclError QueueCopy(const char *function, const CopyRequest &request, size_t destMax, aclrtStream stream) {
    // Checks run in this order: armed fault, then live stream, then the copy itself, so an
    // injected failure wins over every argument error.
    aclError injected = ACL_SUCCESS;
    if (Injected(ACLSIM_FAULT_MEMCPY_ASYNC, function, &injected)) {
        return injected;
    }
    std::shared_ptr<SimStream> target = FindStream(function, stream);
    if (target == nullptr) {
        return ACL_ERROR_STREAM_INVALID;
    }
    const aclError valid = ValidateCopy(function, request, destMax);
    if (valid != ACL_SUCCESS) {
        return valid;
    }
    // The request is captured by value, so the queued copy does not depend on the caller's
    // temporary; function comes from __func__, which has static storage. Whatever Enqueue returns
    // is the call's result.
    return target->Enqueue([request, function]() -> aclError {
        aclError failure = ACL_SUCCESS;
        if (Injected(ACLSIM_FAULT_COPY_EXEC, function, &failure)) {
            return failure;
        }
        return ExecuteCopy(function, request);
    });
}

// Each row moves width bytes, so width may exceed neither pitch. Example: width 100 with
// destination pitch 128 and source pitch 96 is refused, since 100 > 96.
aclError CheckPitches(const char *function, size_t dpitch, size_t spitch, size_t width) {
    if (width > dpitch || width > spitch) {
        LogError(function, "width %zu exceeds a pitch (destination %zu, source %zu)", width, dpitch, spitch);
        return ACL_ERROR_INVALID_PARAM;
    }
    return ACL_SUCCESS;
}

}  // namespace

extern "C" {

aclError aclrtGetDevice(int32_t *deviceId) {
    const char *const fn = __func__;
    return Guarded(fn, [&]() -> aclError {
        // Null is refused before CurrentDevice is handed the pointer.
        if (deviceId == nullptr) {
            LogError(fn, "null device pointer");
            return ACL_ERROR_INVALID_PARAM;
        }
        if (!CurrentDevice(deviceId)) {
            // A normal answer, not a fault: callers ask before they choose a device.
            return ACL_ERROR_CONTEXT_NULL;
        }
        return ACL_SUCCESS;
    });
}

aclError aclrtSetDevice(int32_t deviceId) {
    const char *const fn = __func__;
    return Guarded(fn, [&]() -> aclError {
        aclError injected = ACL_SUCCESS;
        // The fault check comes before the range check, so an armed fault fails valid and
        // out-of-range ids alike.
        if (Injected(ACLSIM_FAULT_SET_DEVICE, fn, &injected)) {
            return injected;
        }
        // Valid ids run from 0 to DeviceCount() - 1: with 2 devices, 0 and 1 pass while 2 and -1
        // fail.
        if (deviceId < 0 || deviceId >= DeviceCount()) {
            LogError(fn, "device %d out of range (%d devices, ACLSIM_DEVICE_COUNT)", deviceId,
                     DeviceCount());
            return ACL_ERROR_INVALID_DEVICE;
        }
        // The choice belongs to the calling thread; CreateStream, aclrtMalloc and the import path
        // read it back through CurrentDevice.
        SetCurrentDevice(deviceId);
        return ACL_SUCCESS;
    });
}

aclError aclrtCreateStream(aclrtStream *stream) {
    const char *const fn = __func__;
    // Priority and flag default to 0.
    return Guarded(fn, [&] { return CreateStream(fn, stream, 0, 0); });
}

aclError aclrtCreateStreamWithConfig(aclrtStream *stream, uint32_t priority, uint32_t flag) {
    const char *const fn = __func__;
    return Guarded(fn, [&] { return CreateStream(fn, stream, priority, flag); });
}

aclError aclrtDestroyStream(aclrtStream stream) {
    const char *const fn = __func__;
    return Guarded(fn, [&]() -> aclError {
        // Remove both finds and unregisters the stream, so no later call can reach the handle; a
        // null handle is refused without a lookup.
        std::shared_ptr<SimStream> removed = stream == nullptr ? nullptr : Streams().Remove(stream);
        if (removed == nullptr) {
            LogError(fn, "%p is not a live stream", stream);
            return ACL_ERROR_STREAM_INVALID;
        }
        // Shutdown reports a queued failure that no synchronisation collected. Destroying still
        // succeeds and the failure only becomes a warning, since the handle is already gone from
        // the registry.
        const aclError unreported = removed->Shutdown();
        if (unreported != ACL_SUCCESS) {
            LogWarn(fn, "stream destroyed with an unsynchronised failure %d", unreported);
        }
        return ACL_SUCCESS;
    });
}

aclError aclrtSynchronizeStream(aclrtStream stream) {
    const char *const fn = __func__;
    return Guarded(fn, [&]() -> aclError {
        std::shared_ptr<SimStream> target = FindStream(fn, stream);
        if (target == nullptr) {
            return ACL_ERROR_STREAM_INVALID;
        }
        // Wait first even when a failure is injected: callers free their sources after a failed
        // synchronisation, and no queued copy may still be reading them then.
        const aclError result = target->Synchronize(std::chrono::milliseconds(SyncTimeoutMs()));
        aclError injected = ACL_SUCCESS;
        if (Injected(ACLSIM_FAULT_SYNCHRONIZE, fn, &injected)) {
            return injected;
        }
        if (result != ACL_SUCCESS) {
            LogError(fn, "a queued operation failed with %d", result);
        }
        return result;
    });
}

aclError aclrtMalloc(void **devPtr, size_t size, aclrtMemMallocPolicy policy) {
    const char *const fn = __func__;
    return Guarded(fn, [&]() -> aclError {
        // One check covers both bad arguments; the log message names which one it was, testing for
        // the null pointer first.
        if (devPtr == nullptr || size == 0) {
            LogError(fn, "%s", devPtr == nullptr ? "null pointer" : "zero size");
            return ACL_ERROR_INVALID_PARAM;
        }
        // Policies are accepted by range, so every value from ACL_MEM_MALLOC_HUGE_FIRST through
        // ACL_MEM_MALLOC_NORMAL_ONLY passes.
        if (policy < ACL_MEM_MALLOC_HUGE_FIRST || policy > ACL_MEM_MALLOC_NORMAL_ONLY) {
            LogError(fn, "unknown allocation policy %d", static_cast<int>(policy));
            return ACL_ERROR_INVALID_PARAM;
        }
        // Memory is charged to the thread's current device, or to device 0 before any is chosen.
        int32_t device = 0;
        CurrentDevice(&device);
        // DeviceMemoryBytes() is the capacity of each device; Allocate refuses a block that would
        // push that device's charged bytes past it.
        return DeviceMemory().Allocate(size, device, DeviceMemoryBytes(), devPtr);
    });
}

aclError aclrtFree(void *devPtr) {
    const char *const fn = __func__;
    return Guarded(fn, [&]() -> aclError {
        if (devPtr == nullptr) {
            LogError(fn, "null pointer");
            return ACL_ERROR_INVALID_PARAM;
        }
        // Release accepts only blocks handed out by Allocate; imported memory and unknown pointers
        // are refused there.
        return DeviceMemory().Release(devPtr);
    });
}

aclError aclrtMallocHost(void **hostPtr, size_t size) {
    const char *const fn = __func__;
    return Guarded(fn, [&]() -> aclError {
        if (hostPtr == nullptr || size == 0) {
            LogError(fn, "%s", hostPtr == nullptr ? "null pointer" : "zero size");
            return ACL_ERROR_INVALID_PARAM;
        }
        // Pinned host memory is charged to device -1 with no byte limit, so only a failed host
        // mapping can refuse it.
        return PinnedHostMemory().Allocate(size, -1, UINT64_MAX, hostPtr);
    });
}

aclError aclrtFreeHost(void *hostPtr) {
    const char *const fn = __func__;
    return Guarded(fn, [&]() -> aclError {
        if (hostPtr == nullptr) {
            LogError(fn, "null pointer");
            return ACL_ERROR_INVALID_PARAM;
        }
        return PinnedHostMemory().Release(hostPtr);
    });
}

aclError aclrtMemcpy(void *dst, size_t destMax, const void *src, size_t count, aclrtMemcpyKind kind) {
    const char *const fn = __func__;
    return Guarded(fn, [&]() -> aclError {
        // A synchronous copy: validated against destMax, then executed on the calling thread
        // before returning.
        const CopyRequest request = CopyRequest::Linear(dst, src, count, kind);
        const aclError valid = ValidateCopy(fn, request, destMax);
        return valid != ACL_SUCCESS ? valid : ExecuteCopy(fn, request);
    });
}

aclError aclrtMemcpyBatch(void **dsts, const size_t *destMaxs, void **srcs, const size_t *sizes,
                          size_t count, aclrtMemcpyKind kind, size_t *failIndex) {
    const char *const fn = __func__;
    return Guarded(fn, [&]() -> aclError {
        // A count of zero is refused as an empty batch even when every array is non-null.
        if (dsts == nullptr || destMaxs == nullptr || srcs == nullptr || sizes == nullptr || count == 0) {
            LogError(fn, "%s", count == 0 ? "empty batch" : "null array");
            return ACL_ERROR_INVALID_PARAM;
        }
        // Every copy is checked before the first one runs, so a refused batch changes nothing.
        for (size_t i = 0; i < count; ++i) {
            const aclError valid =
                ValidateCopy(fn, CopyRequest::Linear(dsts[i], srcs[i], sizes[i], kind), destMaxs[i]);
            if (valid != ACL_SUCCESS) {
                LogError(fn, "copy %zu of %zu refused", i, count);
                if (failIndex != nullptr) {
                    *failIndex = i;
                }
                return valid;
            }
        }
        // Copies run in order and stop at the first failure, whose index goes to failIndex; the
        // earlier copies have already landed. Example: with 3 copies and copy 1 failing, failIndex
        // is 1, copy 0 is done and copy 2 never runs.
        for (size_t i = 0; i < count; ++i) {
            const aclError done = ExecuteCopy(fn, CopyRequest::Linear(dsts[i], srcs[i], sizes[i], kind));
            if (done != ACL_SUCCESS) {
                if (failIndex != nullptr) {
                    *failIndex = i;
                }
                return done;
            }
        }
        return ACL_SUCCESS;
    });
}

aclError aclrtMemcpyAsync(void *dst, size_t destMax, const void *src, size_t count, aclrtMemcpyKind kind,
                          aclrtStream stream) {
    const char *const fn = __func__;
    return Guarded(fn, [&] {
        return QueueCopy(fn, CopyRequest::Linear(dst, src, count, kind), destMax, stream);
    });
}

aclError aclrtMemcpy2d(void *dst, size_t dpitch, const void *src, size_t spitch, size_t width,
                       size_t height, aclrtMemcpyKind kind) {
    const char *const fn = __func__;
    return Guarded(fn, [&]() -> aclError {
        // Pitches are checked before the request is built, so ValidateCopy only sees rows that fit
        // both pitches.
        const aclError pitches = CheckPitches(fn, dpitch, spitch, width);
        if (pitches != ACL_SUCCESS) {
            return pitches;
        }
        const CopyRequest request{dst, src, width, height, dpitch, spitch, kind};
        // The 2D form has no capacity argument, so SIZE_MAX puts no capacity limit on the
        // destination; any other bound comes from ValidateCopy.
        const aclError valid = ValidateCopy(fn, request, SIZE_MAX);
        return valid != ACL_SUCCESS ? valid : ExecuteCopy(fn, request);
    });
}

aclError aclrtMemcpy2dAsync(void *dst, size_t dpitch, const void *src, size_t spitch, size_t width,
                            size_t height, aclrtMemcpyKind kind, aclrtStream stream) {
    const char *const fn = __func__;
    return Guarded(fn, [&]() -> aclError {
        const aclError pitches = CheckPitches(fn, dpitch, spitch, width);
        if (pitches != ACL_SUCCESS) {
            return pitches;
        }
        return QueueCopy(fn, CopyRequest{dst, src, width, height, dpitch, spitch, kind}, SIZE_MAX,
                         stream);
    });
}

aclError aclrtMemset(void *devPtr, size_t maxCount, int32_t value, size_t count) {
    const char *const fn = __func__;
    return Guarded(fn, [&]() -> aclError {
        if (devPtr == nullptr) {
            LogError(fn, "null pointer");
            return ACL_ERROR_INVALID_PARAM;
        }
        // The count is held to the caller's stated capacity before the table is consulted.
        if (count > maxCount) {
            LogError(fn, "count %zu exceeds capacity %zu", count, maxCount);
            return ACL_ERROR_INVALID_PARAM;
        }
        // A zero count succeeds without checking that devPtr is device memory.
        if (count == 0) {
            return ACL_SUCCESS;
        }
        const AllocationTable &table = DeviceMemory();
        // The shared hold spans both the range check and the memset. Release takes the lock
        // exclusively, so it cannot unmap the block between them.
        auto hold = table.HoldShared();
        if (!table.ContainsHeld(devPtr, count)) {
            LogError(fn, "range [%p, +%zu) is not inside one device allocation", devPtr, count);
            return ACL_ERROR_INVALID_PARAM;
        }
        // memset writes value converted to unsigned char, so a value of 0x1FF fills with 0xFF.
        std::memset(devPtr, value, count);
        return ACL_SUCCESS;
    });
}

rtError_t rtGetDeviceInfo(uint32_t deviceId, int32_t moduleType, int32_t infoType, int64_t *value) {
    const char *const fn = __func__;
    return Guarded(fn, [&]() -> aclError {
        if (value == nullptr) {
            LogError(fn, "null value pointer");
            return ACL_ERROR_INVALID_PARAM;
        }
        // deviceId is unsigned, so this one comparison bounds it on both sides.
        if (deviceId >= static_cast<uint32_t>(DeviceCount())) {
            LogError(fn, "device %u out of range (%d devices)", deviceId, DeviceCount());
            return ACL_ERROR_INVALID_DEVICE;
        }
        // Only module 0 is known: info 0 asks for the device's total bytes and info 1 for the
        // bytes not yet charged to it.
        if (moduleType != 0 || (infoType != 0 && infoType != 1)) {
            LogError(fn, "unknown module %d / info %d", moduleType, infoType);
            return ACL_ERROR_INVALID_PARAM;
        }
        const uint64_t total = DeviceMemoryBytes();
        const uint64_t used = DeviceMemory().BytesOnDevice(static_cast<int32_t>(deviceId));
        *value = static_cast<int64_t>(infoType == 0 ? total : total - used);
        return ACL_SUCCESS;
    });
}

// Returns nothing, so a failure to arm a fault shows only in the log.
void aclsimInjectFault(aclsimFault fault, uint32_t nth, uint32_t times, aclError error) {
    try {
        Faults().Inject(fault, nth, times, error);
    } catch (...) {
        LogError(__func__, "internal error");
    }
}

void aclsimClearFaults(void) {
    try {
        Faults().Clear();
    } catch (...) {
        LogError(__func__, "internal error");
    }
}

aclError aclsimDeviceOfPointer(const void *ptr, size_t length, int32_t *deviceId) {
    const char *const fn = __func__;
    return Guarded(fn, [&]() -> aclError {
        if (deviceId == nullptr) {
            LogError(fn, "null device id pointer");
            return ACL_ERROR_INVALID_PARAM;
        }
        int32_t device = -1;
        // A null pointer and a range outside every device allocation both give
        // ACL_ERROR_INVALID_PARAM with no log line. Pinned host memory does not count as device
        // memory here.
        if (ptr == nullptr || !DeviceMemory().DeviceOf(ptr, length, &device)) {
            return ACL_ERROR_INVALID_PARAM;
        }
        *deviceId = device;
        return ACL_SUCCESS;
    });
}

aclError aclrtIpcMemGetExportKey(void *devPtr, size_t size, char *key, size_t len) {
    const char *const fn = __func__;
    // Every argument check lives in Export, which logs under this entry point's name.
    return Guarded(fn, [&] { return DeviceMemory().Export(devPtr, size, key, len); });
}

aclError aclrtIpcMemImportByKey(void **devPtr, const char *key) {
    const char *const fn = __func__;
    return Guarded(fn, [&] {
        int32_t device = 0;
        // As in aclrtMalloc, device 0 is used when none is chosen. A key that is already imported
        // keeps the device of its first import.
        CurrentDevice(&device);
        return DeviceMemory().Import(key, device, devPtr);
    });
}

aclError aclrtIpcMemClose(const char *key) {
    const char *const fn = __func__;
    return Guarded(fn, [&] { return DeviceMemory().CloseImport(key); });
}

// On an internal error these counters return 0, which looks the same as an empty table.
size_t aclsimLiveImports(void) {
    try {
        return DeviceMemory().LiveImports();
    } catch (...) {
        return 0;
    }
}

size_t aclsimLiveAllocations(void) {
    try {
        return DeviceMemory().LiveCount();
    } catch (...) {
        return 0;
    }
}

size_t aclsimLiveStreams(void) {
    try {
        return Streams().Count();
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
