// What makes a copy legal, and the copy itself.
//
// A request describes a 1-D copy (one row) or a 2-D copy (height rows of width bytes with their own
// pitches). The device side of a copy (destination of host-to-device and device-to-device, source of
// device-to-host and device-to-device) must lie inside one live device allocation; the host side
// cannot be checked and is trusted. Validate runs when the call is made; Execute checks the device
// side again while holding the allocation table, because a queued copy runs later and its
// allocation may have been freed in between.
#pragma once

#include <cstddef>

#include "acl_runtime.h"

namespace aclsim {

struct CopyRequest {
    void *dst = nullptr;
    const void *src = nullptr;
    size_t width = 0;    // bytes per row (the whole count for a 1-D copy)
    size_t height = 1;   // rows
    size_t dpitch = 0;   // distance between destination rows
    size_t spitch = 0;   // distance between source rows
    int kind = ACL_MEMCPY_HOST_TO_HOST;

    static CopyRequest Linear(void *dst, const void *src, size_t count, int kind) {
        return CopyRequest{dst, src, count, 1, count, count, kind};
    }
};

bool IsValidCopyKind(int kind);
// Checks the arguments and the device-side ranges; destMax is the destination capacity of a 1-D
// copy (pass SIZE_MAX for 2-D copies, whose capacity is given by the pitches). Logs and returns
// ACL_ERROR_INVALID_PARAM on any violation.
aclError ValidateCopy(const char *function, const CopyRequest &request, size_t destMax);
// Performs a validated copy, re-checking the device side under the allocation table's lock.
aclError ExecuteCopy(const char *function, const CopyRequest &request);

}  // namespace aclsim
