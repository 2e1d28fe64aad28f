// What one meta service call may carry. The service refuses more (HRD_ERR_INVALID_ARGUMENT, or
// gRPC RESOURCE_EXHAUSTED for a message over the size), so that one call costs bounded memory;
// the client splits larger batches into calls within both limits itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hoard {

// Keys (or items, or segment ids) in one request.
inline constexpr size_t kMaxKeysPerCall = 4096;
// Bytes of one request or reply message.
inline constexpr int kMaxCallMessageBytes = 4 << 20;
// Key bytes the client puts into one call: room is left for the rest of each item.
inline constexpr size_t kMaxKeyBytesPerCall = 2 << 20;

}  // namespace hoard
