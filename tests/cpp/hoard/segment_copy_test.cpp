// CopyIntoSegment: byte-exact for every size and alignment of either end, and nothing written
// outside the destination range (the streaming path copies a head, whole lines and a tail).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dataplane/segment_copy.h"

namespace {

TEST(SegmentCopy, ExactBytesAndNothingAround)
{
    const size_t sizes[] = {0, 1, 63, 64, 4096, (64 << 10) - 1, 64 << 10, (64 << 10) + 17, (1 << 20) + 100};
    const size_t offsets[] = {0, 1, 15, 16, 63};
    constexpr uint8_t kFence = 0xA5;
    for (size_t size : sizes) {
        for (size_t to_offset : offsets) {
            for (size_t from_offset : {size_t{0}, size_t{7}}) {
                SCOPED_TRACE(testing::Message() << "size " << size << " to+" << to_offset << " from+" << from_offset);
                std::vector<uint8_t> from(size + from_offset);
                for (size_t i = 0; i < from.size(); ++i) {
                    from[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
                }
                // 64 bytes of fence on both sides of the destination.
                std::vector<uint8_t> to(size + to_offset + 128, kFence);
                hoard::CopyIntoSegment(to.data() + 64 + to_offset, from.data() + from_offset, size);
                size_t wrong = 0;
                for (size_t i = 0; i < to.size(); ++i) {
                    const bool inside = i >= 64 + to_offset && i < 64 + to_offset + size;
                    const uint8_t want = inside ? from[i - 64 - to_offset + from_offset] : kFence;
                    wrong += to[i] != want ? 1 : 0;
                }
                EXPECT_EQ(wrong, 0u);
            }
        }
    }
}

}  // namespace
