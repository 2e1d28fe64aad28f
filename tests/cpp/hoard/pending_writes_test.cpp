// A client's records of its unfinished two-phase writes.
#include <gtest/gtest.h>

#include <string>
#include <cstdint>
#include <utility>
#include <vector>

#include "client/pending_writes.h"
#include "crc32c.h"
#include "hoard/hrd_records.h"

namespace {

using hoard::client::PendingWrites;

// A finish as done needs every byte copied, and gives the checksum of the whole object, put
// together from the checksums of its copies.
TEST(PendingWrites, FinishAsDoneNeedsEveryByteCopiedOnce)
{
    using Copies = std::vector<std::pair<uint64_t, uint64_t>>;  // (offset, size) in the allocation
    struct Case {
        const char* name;
        uint64_t size;
        Copies copies;
        int32_t status;
    };
    const Case cases[] = {
        {"nothing copied", 1000, {}, HRD_ERR_INVALID_ARGUMENT},
        {"whole", 1000, {{0, 1000}}, HRD_OK},
        {"in layers, out of order", 1000, {{600, 400}, {0, 300}, {300, 300}}, HRD_OK},
        {"overlapping pieces that leave a gap", 1000, {{0, 500}, {100, 300}, {600, 400}},
         HRD_ERR_INVALID_ARGUMENT},
        {"the same piece twice", 1000, {{0, 500}, {0, 500}}, HRD_ERR_INVALID_ARGUMENT},
        {"a piece copied again", 1000, {{0, 500}, {500, 500}, {0, 500}}, HRD_OK},
        {"overlaps that cover it", 1000, {{0, 600}, {400, 600}}, HRD_ERR_INVALID_ARGUMENT},
        {"empty object", 0, {}, HRD_OK},
    };
    constexpr uint64_t kGva = 1ull << 40;
    for (const Case& test : cases) {
        std::vector<uint8_t> object(test.size);
        for (size_t j = 0; j < object.size(); ++j) {
            object[j] = static_cast<uint8_t>(j * 13 + 5);
        }
        PendingWrites pending;
        pending.Add("k", 7, kGva, test.size, UINT64_MAX);
        for (const auto& [offset, size] : test.copies) {
            pending.Copied(7, kGva + offset, size, caskbox::Crc32c(0, object.data() + offset, size));
        }
        uint64_t write_id = 0;
        uint32_t crc = 0;
        EXPECT_EQ(pending.Take("k", 0, write_id, crc), test.status) << test.name;
        if (test.status == HRD_OK) {
            EXPECT_EQ(write_id, 7u) << test.name;
            EXPECT_EQ(crc, caskbox::Crc32c(0, object.data(), object.size())) << test.name;
        } else {
            EXPECT_EQ(pending.Take("k", 1, write_id, crc), HRD_OK) << test.name << ": the record stays for a failed finish";
        }
    }
}

TEST(PendingWrites, OlderRecordsNeverCloseTheRangesOfNewerOnes)
{
    PendingWrites pending;
    PendingWrites::Range range;
    // "a" expired; the service handed its space to "b".
    pending.Add("a", 1, 4096, 100, 0);
    pending.Add("b", 2, 4096, 100, UINT64_MAX);
    uint64_t write_id = 0;
    uint32_t crc = 0;
    EXPECT_EQ(pending.Take("a", 1, write_id, crc), HRD_OK);
    EXPECT_EQ(write_id, 1u);
    ASSERT_TRUE(pending.Find(4096, 100, range)) << "b's range is open";
    EXPECT_EQ(range.write_id, 2u);

    // A newer allocation of the same key replaces the older one and closes its range.
    pending.Add("c", 3, 8192, 100, UINT64_MAX);
    pending.Add("c", 4, 16384, 100, UINT64_MAX);
    EXPECT_FALSE(pending.Find(8192, 100, range));
    ASSERT_TRUE(pending.Find(16384 + 10, 90, range));
    EXPECT_EQ(range.write_id, 4u);
    EXPECT_FALSE(pending.Find(16384 + 10, 91, range)) << "past the end";
    // A copy counted against a replaced write does not count for the new one.
    pending.Copied(3, 16384, 100, 0);
    EXPECT_EQ(pending.Take("c", 0, write_id, crc), HRD_ERR_INVALID_ARGUMENT);
    pending.Copied(4, 16384, 100, 0);
    EXPECT_EQ(pending.Take("c", 0, write_id, crc), HRD_OK);
    EXPECT_EQ(write_id, 4u);
    EXPECT_EQ(pending.Take("c", 0, write_id, crc), HRD_ERR_NOT_FOUND);
}

}  // namespace
