// The pieces of a direct read (which bytes go straight into the destination, which through a
// bounce buffer or a tail block) and the pool of pre-faulted aligned buffers. These two are pure
// parts of the engine and are compiled into this test directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "aligned_buffer_pool.h"
#include "direct_read_plan.h"

using caskbox::AlignedBufferPool;
using caskbox::DirectReadItem;
using caskbox::DirectReadPiece;
using caskbox::PlanDirectRead;

namespace {

constexpr uint64_t K = 1024;

struct PlanCase {
    const char *name;
    uintptr_t destAddress;  // only its alignment matters; never written
    uint64_t capacity;
    bool withHeader;
    std::vector<std::pair<uint64_t, uint64_t>> extents;  // file offset, length
    uint64_t maxPiece;
    uint64_t memAlign;
    // Expected pieces: file offset, read length, header, bounced, dest offset, value bytes,
    // direct length, tail bytes.
    std::vector<DirectReadPiece> pieces;
    bool engineMemory = true;  // false: a caller's buffer, which the kernel must never write into
};

DirectReadPiece P(uint64_t fileOffset, uint64_t readLength, bool header, bool bounced, uint64_t destOffset,
                  uint64_t valueBytes, uint64_t directLength, uint64_t tailBytes) {
    DirectReadPiece p;
    p.fileOffset = fileOffset;
    p.readLength = readLength;
    p.header = header;
    p.bounced = bounced;
    p.destOffset = destOffset;
    p.valueBytes = valueBytes;
    p.directLength = directLength;
    p.tailBytes = tailBytes;
    return p;
}

TEST(DirectReadPlan, CutsValuesIntoAlignedPieces) {
    // 0x100000 is a multiple of 4096, so a destination is misaligned only where a case adds 16 or
    // 512 to it.
    const uintptr_t aligned = 0x100000;
    // A worked case is the partial last block through the tail block. 5000 bytes at 8192 are read
    // as one 8192-byte request. The first 4096 bytes go straight into the 5000-byte buffer, and
    // the other 904 (5000 - 4096) come through the tail block, since a second direct block would
    // overrun the buffer. With a capacity of 8192 the whole request lands directly. With a header,
    // the read starts one block earlier: 64 KiB at 8192 becomes 68 KiB from 4096.
    const std::vector<PlanCase> cases = {
        {"whole blocks into an aligned buffer", aligned, 64 * K, true, {{8192, 64 * K}}, 512 * K, 4096,
         {P(4096, 68 * K, true, false, 0, 64 * K, 64 * K, 0)}},
        {"no header when not asked for", aligned, 64 * K, false, {{8192, 64 * K}}, 512 * K, 4096,
         {P(8192, 64 * K, false, false, 0, 64 * K, 64 * K, 0)}},
        {"partial last block through the tail block", aligned, 5000, false, {{8192, 5000}}, 512 * K, 4096,
         {P(8192, 8192, false, false, 0, 5000, 4096, 904)}},
        {"partial last block straight in when the buffer has room", aligned, 8192, false, {{8192, 5000}}, 512 * K,
         4096, {P(8192, 8192, false, false, 0, 5000, 8192, 0)}},
        {"value shorter than a block, no room: bounced", aligned, 100, false, {{8192, 100}}, 512 * K, 4096,
         {P(8192, 4096, false, true, 0, 100, 0, 0)}},
        {"misaligned buffer: bounced", aligned + 16, 64 * K, true, {{8192, 64 * K}}, 512 * K, 4096,
         {P(4096, 68 * K, true, true, 0, 64 * K, 0, 0)}},
        {"512-byte aligned buffer where 512 is enough", aligned + 512, 64 * K, false, {{8192, 64 * K}}, 512 * K, 512,
         {P(8192, 64 * K, false, false, 0, 64 * K, 64 * K, 0)}},
        {"512-byte aligned buffer where 4096 is needed", aligned + 512, 64 * K, false, {{8192, 64 * K}}, 512 * K,
         4096, {P(8192, 64 * K, false, true, 0, 64 * K, 0, 0)}},
        {"long extent cut at the piece size", aligned, 1100 * K, false, {{8192, 1100 * K}}, 512 * K, 4096,
         {P(8192, 512 * K, false, false, 0, 512 * K, 512 * K, 0),
          P(8192 + 512 * K, 512 * K, false, false, 512 * K, 512 * K, 512 * K, 0),
          P(8192 + 1024 * K, 76 * K, false, false, 1024 * K, 76 * K, 76 * K, 0)}},
        {"value spanning two regions", aligned, 40 * K + 10, true, {{1024 * K - 24 * K, 24 * K}, {2048 * K, 16 * K + 10}},
         512 * K, 4096,
         {P(1024 * K - 28 * K, 28 * K, true, false, 0, 24 * K, 24 * K, 0),
          P(2048 * K, 20 * K, false, false, 24 * K, 16 * K + 10, 16 * K, 10)}},
        {"second extent lands misaligned: bounced there only", aligned, 8 * K, false, {{8192, 4096 + 512}, {65536, 3584}},
         512 * K, 4096,
         {P(8192, 8192, false, false, 0, 4608, 4096, 512), P(65536, 4096, false, true, 4608, 3584, 0, 0)}},
        {"caller memory, however aligned: bounced", aligned, 64 * K, true, {{8192, 64 * K}}, 512 * K, 4096,
         {P(4096, 68 * K, true, true, 0, 64 * K, 0, 0)}, false},
        {"caller memory with room for the whole last block: bounced", aligned, 8192, false, {{8192, 5000}}, 512 * K,
         512, {P(8192, 8192, false, true, 0, 5000, 0, 0)}, false},
        {"caller memory, long value: every piece bounced", aligned, 600 * K, false, {{8192, 600 * K}}, 512 * K, 512,
         {P(8192, 512 * K, false, true, 0, 512 * K, 0, 0), P(8192 + 512 * K, 88 * K, false, true, 512 * K, 88 * K, 0, 0)},
         false},
    };
    for (const PlanCase &c : cases) {
        DirectReadItem item;
        item.fd = 3;
        item.dest = reinterpret_cast<char *>(c.destAddress);
        item.destCapacity = c.capacity;
        item.withHeader = c.withHeader;
        item.engineMemory = c.engineMemory;
        // The cases hold at most two extents, so narrowing the count to uint8_t loses nothing.
        item.extentCount = static_cast<uint8_t>(c.extents.size());
        for (size_t e = 0; e < c.extents.size(); e++) {
            item.extentOffset[e] = c.extents[e].first;
            item.extentLength[e] = c.extents[e].second;
        }
        std::vector<DirectReadPiece> out;
        // The item index 7 is arbitrary; every piece must carry it back in its item field, as
        // checked below.
        ASSERT_TRUE(PlanDirectRead(item, 7, c.maxPiece, c.memAlign, &out)) << c.name;
        ASSERT_EQ(out.size(), c.pieces.size()) << c.name;
        uint64_t delivered = 0;
        for (size_t i = 0; i < out.size(); i++) {
            const DirectReadPiece &got = out[i];
            const DirectReadPiece &want = c.pieces[i];
            EXPECT_EQ(got.item, 7u) << c.name;
            EXPECT_EQ(got.fileOffset, want.fileOffset) << c.name << " piece " << i;
            EXPECT_EQ(got.readLength, want.readLength) << c.name << " piece " << i;
            EXPECT_EQ(got.header, want.header) << c.name << " piece " << i;
            EXPECT_EQ(got.bounced, want.bounced) << c.name << " piece " << i;
            EXPECT_EQ(got.destOffset, want.destOffset) << c.name << " piece " << i;
            EXPECT_EQ(got.valueBytes, want.valueBytes) << c.name << " piece " << i;
            EXPECT_EQ(got.directLength, want.directLength) << c.name << " piece " << i;
            EXPECT_EQ(got.tailBytes, want.tailBytes) << c.name << " piece " << i;
            // Every request is block-aligned, and never writes past the buffer.
            EXPECT_EQ(got.fileOffset % 4096, 0u) << c.name;
            EXPECT_EQ(got.readLength % 4096, 0u) << c.name;
            // Only unbounced pieces write into the destination itself, so only they must end
            // within its capacity. Bounced pieces land in a separate buffer first.
            if (!got.bounced) {
                EXPECT_LE(got.destOffset + got.directLength, c.capacity) << c.name;
            }
            // Header and padding bytes count in readLength but not in valueBytes. So across all
            // pieces the valueBytes must add up to exactly the value's length, summed over its
            // extents.
            delivered += got.valueBytes;
        }
        uint64_t total = 0;
        for (auto &e : c.extents) total += e.second;
        EXPECT_EQ(delivered, total) << c.name;
    }
}

// For every bad layout the planner must return false and leave the output empty, not hand back
// partial pieces.
TEST(DirectReadPlan, RefusesWhatDirectIoCannotRead) {
    struct Bad {
        const char *name;
        uint64_t offset;
        uint64_t length;
        uint8_t extents;
    };
    const std::vector<Bad> cases = {
        {"misaligned extent", 8192 + 512, 4096, 1},
        {"header block before the file start", 0, 4096, 1},
        {"empty extent", 8192, 0, 1},
        {"no extent", 8192, 4096, 0},
    };
    for (const Bad &c : cases) {
        DirectReadItem item;
        // The destination is 4096-aligned and 1 MiB long, so only the extent fields can make a
        // case unreadable.
        item.dest = reinterpret_cast<char *>(0x100000);
        item.destCapacity = 1 << 20;
        // In the "no extent" case the offset and length are still filled in, but a count of zero
        // must make them irrelevant.
        item.extentCount = c.extents;
        item.extentOffset[0] = c.offset;
        item.extentLength[0] = c.length;
        std::vector<DirectReadPiece> out;
        EXPECT_FALSE(PlanDirectRead(item, 0, 512 * K, 4096, &out)) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

// Each request size rounds up to its class. Even 0 and 1 get a 4096-byte class. Above 64 KiB the
// steps widen: 65 KiB becomes 80 KiB, 513 KiB becomes 640 KiB and 2049 KiB becomes 2560 KiB.
TEST(AlignedBufferPool, SizeClasses) {
    const std::vector<std::pair<uint64_t, uint64_t>> cases = {
        {0, 4096},          {1, 4096},          {4096, 4096},        {4097, 8192},
        {60 * K, 64 * K},   {64 * K, 64 * K},   {65 * K, 80 * K},    {512 * K, 512 * K},
        {513 * K, 640 * K}, {2048 * K, 2048 * K}, {2049 * K, 2560 * K},
    };
    for (auto [size, cls] : cases) EXPECT_EQ(AlignedBufferPool::ClassSize(size), cls) << size;
}

TEST(AlignedBufferPool, ReusesGivenBackBuffersUpToItsBound) {
    // The bound is in bytes: three 64 KiB buffers fill it.
    AlignedBufferPool pool(3 * 64 * K);
    std::vector<void *> taken;
    for (int i = 0; i < 4; i++) {
        // The pool starts empty, so all four buffers come fresh. Each must still be 4096-aligned
        // for direct reads.
        void *b = pool.Take(64 * K);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 4096, 0u);
        static_cast<char *>(b)[64 * K - 1] = 1;  // the whole capacity is usable
        taken.push_back(b);
    }
    // Giving back in order caches taken[0..2]. The fourth would pass the bound, so it is released
    // rather than cached.
    for (void *b : taken) pool.Give(b, 64 * K);
    EXPECT_EQ(pool.CachedBytes(), 3 * 64 * K);  // the fourth went back to the system
    // Taken again: the cached ones come back; another size class does not take them.
    void *other = pool.Take(128 * K);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(pool.CachedBytes(), 3 * 64 * K);
    int reused = 0;
    std::vector<void *> again;
    for (int i = 0; i < 3; i++) {
        // 50 KiB falls in the 64 KiB class, so each take is served from the cache. That is why all
        // three cached buffers, taken[0..2], are expected back, and the cache ends empty.
        void *b = pool.Take(50 * K);
        for (int j = 0; j < 3; j++) reused += b == taken[j] ? 1 : 0;
        again.push_back(b);
    }
    EXPECT_EQ(reused, 3);
    EXPECT_EQ(pool.CachedBytes(), 0u);
    // Buffers are given back with their class size, 64 KiB, not with the 50 KiB asked for.
    for (void *b : again) pool.Give(b, 64 * K);
    pool.Give(other, 128 * K);
    // Returning 3 x 64 KiB plus 128 KiB is 320 KiB against a 192 KiB bound, so something must be
    // released. Only the bound itself is asserted.
    EXPECT_LE(pool.CachedBytes(), pool.MaxCachedBytes());
}

}  // namespace
