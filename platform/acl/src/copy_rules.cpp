/*
 * Checks and carries out memory copies described by a CopyRequest, where a 1-D copy is one row and
 * a 2-D copy is height rows at separate destination and source pitches. ValidateCopy rejects bad
 * arguments in a fixed order, computes the byte span each side covers, and checks the device sides
 * against the allocation table while holding it shared. ExecuteCopy repeats the span and
 * device-side checks under the same kind of hold before moving bytes, so a request validated
 * earlier is refused if its device memory is gone by then. Both return ACL_SUCCESS without
 * consulting the table when the span is zero.
 */
#include "copy_rules.h"

#include <cstdint>
#include <cstring>

#include "allocation_table.h"
#include "sim_log.h"

namespace aclsim {
namespace {

bool DestinationIsDevice(int kind) {
    return kind == ACL_MEMCPY_HOST_TO_DEVICE || kind == ACL_MEMCPY_DEVICE_TO_DEVICE;
}

bool SourceIsDevice(int kind) {
    return kind == ACL_MEMCPY_DEVICE_TO_HOST || kind == ACL_MEMCPY_DEVICE_TO_DEVICE;
}

// Bytes from the first byte of the first row to the last byte of the last row; false on overflow.
bool Span(size_t width, size_t height, size_t pitch, size_t *span) {
    // A copy with no rows or no bytes per row covers nothing, whatever the pitch.
    if (height == 0 || width == 0) {
        *span = 0;
        return true;
    }
    const size_t rows = height - 1;
    // Tests rows * pitch + width <= SIZE_MAX without computing the product. Example: width 100,
    // height 3, pitch 128 gives rows 2 and a span of 2 * 128 + 100 = 356.
    if (rows != 0 && pitch > (SIZE_MAX - width) / rows) {
        return false;
    }
    *span = rows * pitch + width;
    return true;
}

bool Spans(const CopyRequest &request, size_t *dstSpan, size_t *srcSpan) {
    return Span(request.width, request.height, request.dpitch, dstSpan) &&
           Span(request.width, request.height, request.spitch, srcSpan);
}

struct OutsideRange {
    const char *side = "";
    const void *ptr = nullptr;
    size_t span = 0;
};

// Only the device sides named by the kind are checked: host-to-host checks neither, and
// device-to-device checks the destination first, so the destination is reported when both sides
// are outside.
bool DeviceSidesInside(const AllocationTable &table, const CopyRequest &request, size_t dstSpan,
                       size_t srcSpan, OutsideRange *outside) {
    if (DestinationIsDevice(request.kind) && !table.ContainsHeld(request.dst, dstSpan)) {
        *outside = OutsideRange{"destination", request.dst, dstSpan};
        return false;
    }
    if (SourceIsDevice(request.kind) && !table.ContainsHeld(request.src, srcSpan)) {
        *outside = OutsideRange{"source", request.src, srcSpan};
        return false;
    }
    return true;
}

}  // namespace

bool IsValidCopyKind(int kind) {
    return kind >= ACL_MEMCPY_HOST_TO_HOST && kind <= ACL_MEMCPY_DEVICE_TO_DEVICE;
}

aclError ValidateCopy(const char *function, const CopyRequest &request, size_t destMax) {
    if (request.dst == nullptr || request.src == nullptr) {
        LogError(function, "null %s pointer", request.dst == nullptr ? "destination" : "source");
        return ACL_ERROR_INVALID_PARAM;
    }
    if (!IsValidCopyKind(request.kind)) {
        LogError(function, "invalid copy kind %d", request.kind);
        return ACL_ERROR_INVALID_PARAM;
    }
    // For a 1-D copy width is the whole byte count, so it is compared with the caller's
    // destination capacity; 2-D copies are bounded by the pitches instead.
    if (request.height == 1 && request.width > destMax) {
        LogError(function, "count %zu exceeds destination capacity %zu", request.width, destMax);
        return ACL_ERROR_INVALID_PARAM;
    }
    if (request.height > 1 && (request.width > request.dpitch || request.width > request.spitch)) {
        LogError(function, "width %zu exceeds a pitch (destination %zu, source %zu)", request.width,
                 request.dpitch, request.spitch);
        return ACL_ERROR_INVALID_PARAM;
    }
    size_t dstSpan = 0;
    size_t srcSpan = 0;
    if (!Spans(request, &dstSpan, &srcSpan)) {
        LogError(function, "copy of %zu rows of %zu bytes overflows the address space", request.height,
                 request.width);
        return ACL_ERROR_INVALID_PARAM;
    }
    // Both spans are zero exactly when width or height is zero, so an empty copy succeeds without
    // taking the table.
    if (dstSpan == 0) {
        return ACL_SUCCESS;
    }
    const AllocationTable &table = DeviceMemory();
    // The hold lives until return, so it covers both range checks.
    auto hold = table.HoldShared();
    OutsideRange outside;
    if (!DeviceSidesInside(table, request, dstSpan, srcSpan, &outside)) {
        LogError(function, "%s range [%p, +%zu) is not inside one device allocation", outside.side,
                 outside.ptr, outside.span);
        return ACL_ERROR_INVALID_PARAM;
    }
    return ACL_SUCCESS;
}

aclError ExecuteCopy(const char *function, const CopyRequest &request) {
    size_t dstSpan = 0;
    size_t srcSpan = 0;
    if (!Spans(request, &dstSpan, &srcSpan)) {
        LogError(function, "copy overflows the address space");
        return ACL_ERROR_INVALID_PARAM;
    }
    if (dstSpan == 0) {
        return ACL_SUCCESS;
    }
    const AllocationTable &table = DeviceMemory();
    auto hold = table.HoldShared();
    OutsideRange outside;
    if (!DeviceSidesInside(table, request, dstSpan, srcSpan, &outside)) {
        LogError(function, "%s device memory at %p was freed before the copy ran", outside.side,
                 outside.ptr);
        return ACL_ERROR_INVALID_PARAM;
    }
    auto *dst = static_cast<unsigned char *>(request.dst);
    const auto *src = static_cast<const unsigned char *>(request.src);
    if (request.height == 1) {
        // Device-to-device copies may overlap inside one allocation.
        std::memmove(dst, src, request.width);
        return ACL_SUCCESS;
    }
    for (size_t row = 0; row < request.height; ++row) {
        // Span already proved row * pitch + width fits for every row, so these offsets cannot
        // overflow; for example row 2 with dpitch 128 writes at dst + 256.
        std::memmove(dst + row * request.dpitch, src + row * request.spitch, request.width);
    }
    return ACL_SUCCESS;
}

}  // namespace aclsim
