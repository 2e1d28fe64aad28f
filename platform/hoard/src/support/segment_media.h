// What memory a segment's data area lies in, and where a put's bytes come from: the codes of
// SegmentDescriptor.media and PutStartRequest.source_media (0 reads as host memory).
#pragma once

#include <cstdint>

namespace hoard {

inline constexpr uint32_t kSegmentMediaHost = 1;
inline constexpr uint32_t kSegmentMediaDevice = 2;

}  // namespace hoard
