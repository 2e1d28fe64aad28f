/*
 * Loads the accelerator runtime's functions once per process and moves host and device memory
 * through them. Get opens the library on first use and wraps a table of resolved function pointers
 * that stays valid for the life of the process. Copy first binds the device to the calling thread.
 * It then takes a stream from a per-device pool guarded by idleMutex_, or creates one, and queues
 * each non-empty piece on it. Finally it synchronises and gives the stream back; the stream is
 * pooled only when synchronisation succeeded.
 */
#include "device/device_runtime.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "acl_runtime.h"
#include "hoard/hrd_records.h"
#include "support/log.h"

namespace hoard::device {
namespace {

// The runtime's own declarations give the function types: the library is opened at run time,
// never linked, and a call through a pointer of another type (an int for an enum) is undefined.
using AclError = aclError;
using AclStream = aclrtStream;
constexpr AclError kAclSuccess = ACL_SUCCESS;
constexpr aclrtMemcpyKind kHostToDevice = ACL_MEMCPY_HOST_TO_DEVICE;
constexpr aclrtMemcpyKind kDeviceToHost = ACL_MEMCPY_DEVICE_TO_HOST;

}  // namespace

// Holds one pointer per runtime entry point, each typed from the runtime's own declaration so that
// calls match the real signature.
struct DeviceRuntime::Functions {
    decltype(&::aclrtSetDevice) set_device;
    decltype(&::aclrtCreateStream) create_stream;
    decltype(&::aclrtDestroyStream) destroy_stream;
    decltype(&::aclrtSynchronizeStream) synchronize;
    decltype(&::aclrtMemcpyAsync) copy_async;
    decltype(&::aclsimDeviceOfPointer) device_of;
};

namespace {

template <typename F>
bool Resolve(void* handle, const char* name, F& out)
{
    // dlsym yields null for a missing symbol. Every name is required, so a single failure means
    // Get reports no runtime.
    out = reinterpret_cast<F>(dlsym(handle, name));
    if (out == nullptr) {
        HLOG_WARN("accelerator runtime lacks %s: device memory is not supported", name);
        return false;
    }
    return true;
}

DeviceRuntime::Functions* Open()
{
    const char* home = std::getenv("ASCEND_HOME_PATH");
    if (home == nullptr || *home == '\0') {
        HLOG_INFO("ASCEND_HOME_PATH is not set: caller memory is host memory only");
        return nullptr;
    }
    const std::string path = std::string(home) + "/lib64/libascendcl.so";
    // Kept open for the life of the process: copies may run on any thread at any time.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = dlerror();
        HLOG_WARN("cannot open the accelerator runtime %s (%s): caller memory is host memory only",
                  path.c_str(), error != nullptr ? error : "");
        return nullptr;
    }
    // Static, so the table outlives this call; Open runs only once, from Get's one-time
    // initialiser.
    static DeviceRuntime::Functions functions{};
    if (!Resolve(handle, "aclrtSetDevice", functions.set_device) ||
        !Resolve(handle, "aclrtCreateStream", functions.create_stream) ||
        !Resolve(handle, "aclrtDestroyStream", functions.destroy_stream) ||
        !Resolve(handle, "aclrtSynchronizeStream", functions.synchronize) ||
        !Resolve(handle, "aclrtMemcpyAsync", functions.copy_async) ||
        !Resolve(handle, "aclsimDeviceOfPointer", functions.device_of)) {
        return nullptr;
    }
    return &functions;
}

}  // namespace

DeviceRuntime* DeviceRuntime::Get()
{
    // A function-local static is initialised once even under concurrent first calls. So the
    // library is opened, and its log lines written, a single time, and the object is never
    // deleted.
    static DeviceRuntime* runtime = [] {
        const Functions* functions = Open();
        return functions != nullptr ? new DeviceRuntime(functions) : nullptr;
    }();
    return runtime;
}

bool DeviceRuntime::DeviceOf(uint64_t address, uint64_t size, int32_t& device) const
{
    int32_t found = -1;
    // Address 0 is refused without asking the runtime. device is written only on success, so the
    // caller's value survives a false result.
    if (address == 0 || fn_->device_of(reinterpret_cast<const void*>(address), size, &found) != kAclSuccess) {
        return false;
    }
    device = found;
    return true;
}

int32_t DeviceRuntime::Bind(int32_t device) const
{
    const AclError error = fn_->set_device(device);
    if (error != kAclSuccess) {
        HLOG_ERROR("accelerator runtime refused device %d (aclrtSetDevice error %d)", device, error);
        return HRD_ERR_DEVICE;
    }
    return HRD_OK;
}

void* DeviceRuntime::TakeStream(int32_t device) const
{
    {
        std::lock_guard lock(idleMutex_);
        // operator[] creates an empty list the first time a device is seen. The most recently
        // returned stream is handed out first.
        std::vector<void*>& idle = idle_[device];
        if (!idle.empty()) {
            void* stream = idle.back();
            idle.pop_back();
            return stream;
        }
    }
    // The stream is created outside the lock, so a slow creation does not hold up other threads.
    // It belongs to the thread's current device, which is why Copy calls Bind before TakeStream.
    AclStream stream = nullptr;
    const AclError error = fn_->create_stream(&stream);
    if (error != kAclSuccess) {
        HLOG_ERROR("cannot create a stream on device %d (aclrtCreateStream error %d)", device, error);
        return nullptr;
    }
    return stream;
}

void DeviceRuntime::GiveBack(int32_t device, void* stream, bool clean) const
{
    if (clean) {
        std::lock_guard lock(idleMutex_);
        std::vector<void*>& idle = idle_[device];
        // At most kIdleStreamsPerDevice streams wait per device. A clean stream beyond that, and
        // every unclean one, is destroyed below.
        if (idle.size() < kIdleStreamsPerDevice) {
            idle.push_back(stream);
            return;
        }
    }
    const AclError error = fn_->destroy_stream(stream);
    if (error != kAclSuccess) {
        HLOG_WARN("aclrtDestroyStream error %d on device %d", error, device);
    }
}

size_t DeviceRuntime::IdleStreams() const
{
    std::lock_guard lock(idleMutex_);
    size_t count = 0;
    for (const auto& [device, idle] : idle_) {
        count += idle.size();
    }
    return count;
}

int32_t DeviceRuntime::Copy(int32_t device, bool to_device, const MutPiece* host, const MutPiece* dev,
                            size_t count) const
{
    int32_t status = Bind(device);
    if (status != HRD_OK) {
        return status;
    }
    AclStream stream = TakeStream(device);
    if (stream == nullptr) {
        return HRD_ERR_DEVICE;
    }
    // Queuing stops at the first refused copy, but the stream is still synchronised so that copies
    // already queued finish first. Example: with three pieces and the second refused, the third is
    // never queued and the result is HRD_ERR_DEVICE.
    for (size_t i = 0; i < count && status == HRD_OK; ++i) {
        if (dev[i].size == 0) {
            continue;
        }
        const AclError error =
            to_device ? fn_->copy_async(dev[i].data, dev[i].size, host[i].data, dev[i].size, kHostToDevice, stream)
                      : fn_->copy_async(host[i].data, host[i].size, dev[i].data, dev[i].size, kDeviceToHost, stream);
        if (error != kAclSuccess) {
            HLOG_ERROR("device copy of %llu bytes %s %p refused (aclrtMemcpyAsync error %d)",
                       static_cast<unsigned long long>(dev[i].size), to_device ? "into" : "from", dev[i].data, error);
            status = HRD_ERR_DEVICE;
        }
    }
    // Whatever was queued has run (or failed) once the stream is synchronised; the host buffers may
    // go only after that.
    const AclError error = fn_->synchronize(stream);
    // A synchronisation error after an earlier refusal is not logged again, since the status
    // already reports failure.
    if (error != kAclSuccess && status == HRD_OK) {
        HLOG_ERROR("device copies %s device %d failed (aclrtSynchronizeStream error %d)",
                   to_device ? "into" : "from", device, error);
        status = HRD_ERR_DEVICE;
    }
    // A stream whose synchronisation failed may still hold work (a timeout): it is not reused.
    GiveBack(device, stream, error == kAclSuccess);
    return status;
}

}  // namespace hoard::device
