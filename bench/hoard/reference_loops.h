// The reference runs of the hoard benchmark, measured in the same run as the store.
#pragma once

#include <cstdint>

namespace hoard_bench {

// memcpy of `size`-byte chunks between warm buffers, `count` chunks: bytes per second.
double MemcpyBytesPerSecond(uint64_t size, uint32_t count);
// A plain blocking send/receive loop over loopback TCP between two threads, `count` messages of
// `size` bytes: bytes per second. distinct: each message from and into its own chunk (as the
// store moves distinct objects between distinct memory) instead of one cache-warm buffer.
double SocketLoopBytesPerSecond(uint64_t size, uint32_t count, bool distinct);

}  // namespace hoard_bench
