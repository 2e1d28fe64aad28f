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
// Repeated elements (keys, items, checks, ids; and fields the schema does not know) one request
// may hold in all, at every depth: what its parsed form costs grows with them (an empty key is 2
// bytes on the wire and about 60 in memory). A put's finish carries a check per replica per key.
inline constexpr size_t kMaxElementsPerCall = kMaxKeysPerCall * 10;
// Texts a client gives about itself and its segment.
inline constexpr size_t kMaxHostIdBytes = 255;     // host_id, backend_id
inline constexpr size_t kMaxShmPathBytes = 4095;   // a path the system can open
inline constexpr size_t kMaxEndpointBytes = 261;   // host:port, the host as long as DNS allows

}  // namespace hoard
