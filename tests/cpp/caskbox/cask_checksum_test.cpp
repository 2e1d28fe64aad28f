// The record checksum: pieces checksummed separately, in any order, combine into the checksum of
// the whole value.
#include <gtest/gtest.h>

#include <algorithm>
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


// The copy that checksums in the same pass: the same checksum as a separate pass, every byte
// copied, and nothing written outside the destination, for destinations at every distance from a
// 64-byte line (the bulk is stored line by line after a ragged head) and sources at any other.
TEST(Crc32cCopy, CopiesEveryByteAndChecksumsLikeASeparatePass)
{
    struct Case {
        size_t length;
        size_t srcSkew;
        size_t destSkew;  // from a 64-byte boundary
        uint32_t start;   // the checksum extended
    };
    std::vector<Case> cases = {
        {0, 0, 0, 0},         {1, 3, 0, 0},          {255, 0, 1, 0},          {1023, 5, 7, 0},
        {1024, 0, 0, 0},      {1300, 1, 63, 0x1234}, {4096 + 7, 64, 16, 0},   {65536, 0, 0, 0},
        {65536 + 13, 7, 3, 0xdeadbeef},             {512u << 10, 0, 16, 0}, {300001, 33, 0, 0},
    };
    for (size_t destSkew = 0; destSkew < 64; destSkew++) {
        for (size_t length : {size_t(1024), size_t(1024 + 63), size_t(4096 + 300)}) {
            cases.push_back({length, (destSkew * 7) % 64, destSkew, static_cast<uint32_t>(destSkew)});
        }
    }
    constexpr unsigned char kGuard = 0xa5;
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "length " << c.length << " skews " << c.srcSkew << "/" << c.destSkew);
        const std::vector<unsigned char> source = Bytes(c.length + c.srcSkew, static_cast<uint32_t>(c.length + 1));
        std::vector<unsigned char> memory(c.length + c.destSkew + 256 + 64, kGuard);
        const size_t base = (64 - reinterpret_cast<uintptr_t>(memory.data()) % 64) % 64;
        unsigned char *dest = memory.data() + base + c.destSkew;
        const unsigned char *src = source.data() + c.srcSkew;
        const uint32_t got = caskbox::Crc32cCopy(c.start, dest, src, c.length);
        EXPECT_EQ(got, Crc32c(c.start, src, c.length));
        EXPECT_TRUE(std::equal(src, src + c.length, dest));
        for (const unsigned char *p = memory.data(); p < dest; p++) {
            ASSERT_EQ(*p, kGuard) << "before the destination, at " << (dest - p);
        }
        for (const unsigned char *p = dest + c.length; p < memory.data() + memory.size(); p++) {
            ASSERT_EQ(*p, kGuard) << "past the destination, at " << (p - dest);
        }
    }
}

}  // namespace
