#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "meta/offset_allocator.h"

namespace {

using hoard::meta::OffsetAllocator;

TEST(OffsetAllocator, FillsToCapacityThenRefuses)
{
    OffsetAllocator allocator(64 * 1024);
    std::vector<uint64_t> offsets;
    while (auto got = allocator.Allocate(4096)) {
        offsets.push_back(*got);
    }
    EXPECT_EQ(offsets.size(), 16u);
    EXPECT_EQ(allocator.used(), allocator.capacity());
    for (size_t i = 0; i < offsets.size(); ++i) {
        EXPECT_EQ(offsets[i] % OffsetAllocator::kAlignment, 0u);
        for (size_t j = i + 1; j < offsets.size(); ++j) {
            EXPECT_NE(offsets[i], offsets[j]);
        }
    }
}

TEST(OffsetAllocator, FreedNeighboursMergeIntoOneRange)
{
    OffsetAllocator allocator(4 * 4096);
    const uint64_t a = *allocator.Allocate(4096);
    const uint64_t b = *allocator.Allocate(4096);
    const uint64_t c = *allocator.Allocate(4096);
    const uint64_t d = *allocator.Allocate(4096);
    // Freed in an order that merges with the next range, the previous one, and both.
    allocator.Free(b, 4096);
    allocator.Free(a, 4096);
    allocator.Free(d, 4096);
    allocator.Free(c, 4096);
    EXPECT_EQ(allocator.used(), 0u);
    EXPECT_EQ(allocator.largest_free(), 4u * 4096);
    EXPECT_TRUE(allocator.Allocate(4 * 4096).has_value());
}

TEST(OffsetAllocator, BestFitKeepsLargeRangesWhole)
{
    OffsetAllocator allocator(10 * 4096);
    const uint64_t small = *allocator.Allocate(4096);
    const uint64_t guard1 = *allocator.Allocate(64);
    const uint64_t large = *allocator.Allocate(4 * 4096);
    (void)guard1;
    allocator.Free(small, 4096);
    allocator.Free(large, 4 * 4096);
    // A small request takes the small hole, so the large hole still fits a large object.
    EXPECT_EQ(*allocator.Allocate(4000), small);
    EXPECT_TRUE(allocator.Allocate(4 * 4096).has_value());
}

TEST(OffsetAllocator, RandomChurnNeverOverlapsAndReturnsAllSpace)
{
    OffsetAllocator allocator(1 << 20);
    std::mt19937 random(7);
    std::vector<std::pair<uint64_t, uint64_t>> live;
    for (int step = 0; step < 20000; ++step) {
        if (!live.empty() && (random() % 2 == 0)) {
            const size_t pick = random() % live.size();
            allocator.Free(live[pick].first, live[pick].second);
            live.erase(live.begin() + static_cast<long>(pick));
            continue;
        }
        const uint64_t size = 1 + random() % 20000;
        if (auto got = allocator.Allocate(size)) {
            for (const auto& [offset, other] : live) {
                const bool apart = *got + OffsetAllocator::Rounded(size) <= offset ||
                                   offset + OffsetAllocator::Rounded(other) <= *got;
                ASSERT_TRUE(apart) << "step " << step;
            }
            ASSERT_LE(*got + size, allocator.capacity());
            live.emplace_back(*got, size);
        }
    }
    for (const auto& [offset, size] : live) {
        allocator.Free(offset, size);
    }
    EXPECT_EQ(allocator.used(), 0u);
    EXPECT_EQ(allocator.largest_free(), allocator.capacity());
}

}  // namespace

namespace {

// A size too large to round up to the alignment must not round to nothing: that range would
// take no space and leave the free lists with an empty range where a real one was.
TEST(OffsetAllocator, SizeTooLargeToRoundUpIsRefused)
{
    for (const uint64_t size : {UINT64_MAX, UINT64_MAX - 62, UINT64_MAX - 63}) {
        SCOPED_TRACE(size);
        OffsetAllocator allocator(64 * 1024);
        EXPECT_FALSE(allocator.Allocate(size).has_value());
        EXPECT_FALSE(allocator.Reserve(0, size));
        EXPECT_EQ(allocator.used(), 0u);
        EXPECT_EQ(allocator.largest_free(), allocator.capacity());
    }
}

}  // namespace
