// DeviceRuntime: the accelerator runtime as the store client uses it, opened at run time from
// $ASCEND_HOME_PATH/lib64/libascendcl.so. Absent (no ASCEND_HOME_PATH, no library, missing
// functions): every caller memory range is host memory, as without accelerators.
//
// Device memory is moved only by the runtime's own copies: each transfer queues its copies on a
// stream of the client's device and synchronises before it reports, so a copy the runtime fails
// (at once or while the stream runs it) is a failed transfer, never a success.
// Thread-safe: the opened library never changes once loaded.
#pragma once

#include <cstddef>
#include <cstdint>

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

    struct Functions;

private:
    explicit DeviceRuntime(const Functions* functions) : fn_(functions) {}
    const Functions* fn_;
};

}  // namespace hoard::device
