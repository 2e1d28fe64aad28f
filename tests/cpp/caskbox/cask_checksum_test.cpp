// The record checksum: pieces checksummed separately, in any order, combine into the checksum of
// the whole value.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "crc32c.h"

namespace {

using caskbox::Crc32c;
using caskbox::Crc32cShift;

std::vector<unsigned char> Bytes(size_t n, uint32_t seed)
{
    std::vector<unsigned char> bytes(n);
    std::mt19937 random(seed);
    for (unsigned char &b : bytes) {
        b = static_cast<unsigned char>(random());
    }
    return bytes;
}

TEST(Crc32cShift, PiecesCombineIntoTheWholeInAnyOrder)
{
    struct Case {
        const char *label;
        size_t length;
        std::vector<size_t> cuts;  // piece boundaries inside the value
    };
    const Case cases[] = {
        {"one piece", 4096, {}},
        {"two halves", 8192, {4096}},
        {"odd cuts", 100000, {1, 777, 4096, 65537, 99999}},
        {"512 KiB pieces of 2 MiB", 2u << 20, {512u << 10, 1u << 20, 3u << 19}},
        {"empty piece", 5000, {2500, 2500}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<unsigned char> value = Bytes(c.length, static_cast<uint32_t>(c.length));
        std::vector<size_t> bounds = {0};
        bounds.insert(bounds.end(), c.cuts.begin(), c.cuts.end());
        bounds.push_back(c.length);
        // Last piece first: the order must not matter.
        uint32_t combined = 0;
        for (size_t i = bounds.size() - 1; i-- > 0;) {
            const uint32_t piece = Crc32c(0, value.data() + bounds[i], bounds[i + 1] - bounds[i]);
            combined ^= Crc32cShift(piece, c.length - bounds[i + 1]);
        }
        EXPECT_EQ(combined, Crc32c(0, value.data(), value.size()));
    }
}

TEST(Crc32cShift, KnownAnswerAndIdentity)
{
    // "123456789" as "1234" and "56789".
    const char *text = "123456789";
    EXPECT_EQ(Crc32cShift(Crc32c(0, text, 4), 5) ^ Crc32c(0, text + 4, 5), 0xE3069283u);
    EXPECT_EQ(Crc32cShift(0xDEADBEEFu, 0), 0xDEADBEEFu);
    EXPECT_NE(Crc32cShift(0xDEADBEEFu, 1), 0xDEADBEEFu);
}

}  // namespace
