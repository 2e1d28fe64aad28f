// Global addresses: which segment and where in its data area, in one 64-bit value.
// The segment id (a client id, never 0) sits above a 40-bit offset, so no object's address is 0.
#pragma once

#include <cstdint>

namespace hoard {

inline constexpr int kGvaOffsetBits = 40;
inline constexpr uint64_t kMaxSegmentBytes = uint64_t{1} << kGvaOffsetBits;

inline uint64_t MakeGva(uint32_t segment_id, uint64_t offset)
{
    return (static_cast<uint64_t>(segment_id) << kGvaOffsetBits) | offset;
}
inline uint32_t GvaSegment(uint64_t gva) { return static_cast<uint32_t>(gva >> kGvaOffsetBits); }
inline uint64_t GvaOffset(uint64_t gva) { return gva & (kMaxSegmentBytes - 1); }

}  // namespace hoard
