// DeviceRuntime: the accelerator runtime as the store client uses it, opened at run time from
// $ASCEND_HOME_PATH/lib64/libascendcl.so. Absent (no ASCEND_HOME_PATH, no library, missing
// functions): every caller memory range is host memory, as without accelerators.
//
// Device memory is moved only by the runtime's own copies: each transfer queues its copies on a
// stream of the client's device and synchronises before it reports, so a copy the runtime fails
// (at once or while the stream runs it) is a failed transfer, never a success.
// Streams are kept for reuse (a stream is a thread in the runtime; creating one per transfer cost
// more than a small copy): a transfer takes an idle stream of its device or creates one, and gives
// it back after a clean synchronisation. A stream whose synchronisation failed is destroyed.
// Thread-safe: the opened library never changes once loaded; idleMutex_ guards the idle streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "dataplane/pieces.h"

namespace hoard::device {

class DeviceRuntime {
public:
    // The process's runtime, opened on first use; nullptr when there is none (logged once at INFO).
    static DeviceRuntime* Get();

    // True, with the owning device, when [address, address + size) lies in one device allocation.
    bool DeviceOf(uint64_t address, uint64_t size, int32_t& device) const;
    // Makes device current on the calling thread. HRD_OK, or HRD_ERR_DEVICE with an ERROR line.
    int32_t Bind(int32_t device) const;
    // Copies count pieces on one stream of device and waits for all of them: to_device true moves
    // host[i] into device memory dev[i], false device memory dev[i] into host[i]. HRD_OK, or
    // HRD_ERR_DEVICE with an ERROR line naming the failed runtime call and its code.
    int32_t Copy(int32_t device, bool to_device, const MutPiece* host, const MutPiece* dev,
                 size_t count) const;

    // Idle streams kept per device; more are destroyed when given back.
    static constexpr size_t kIdleStreamsPerDevice = 8;
    // Idle streams held now (for tests and leak checks).
    size_t IdleStreams() const;

    struct Functions;

private:
    explicit DeviceRuntime(const Functions* functions) : fn_(functions) {}
    // An idle stream of the calling thread's current device, or a new one; nullptr (ERROR logged)
    // when the runtime cannot create one.
    void* TakeStream(int32_t device) const;
    void GiveBack(int32_t device, void* stream, bool clean) const;

    const Functions* fn_;
    mutable std::mutex idleMutex_;
    mutable std::map<int32_t, std::vector<void*>> idle_;
};

}  // namespace hoard::device
