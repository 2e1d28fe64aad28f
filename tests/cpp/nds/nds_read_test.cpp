// Single reads: aligned and misaligned destinations, offsets and lengths; the end of the file;
// registration rules; injected faults.
#include <thread>

#include "nds_test_support.h"

namespace {

constexpr uint64_t kFile = kFileBytes;

// One single read: dstOffset is added to buffer_ to give the destination, count is what is asked
// for, and expected is below count only where the file ends first.
struct ReadCase {
    const char *name;
    uint64_t dstOffset;
    uint64_t fileOffset;
    uint64_t count;
    uint64_t expected;  // bytes the read must return
};

// Cases near the end use kFile = 12 MiB + 1234: a read of 20000 bytes at kFile - 5000 returns the
// 5000 left; a read from the last block boundary returns kFile % 4096 = 1234; a read at or past
// kFile returns 0.
const ReadCase kReadCases[] = {
    {"all_aligned", 0, 0, 1 << 20, 1 << 20},
    {"aligned_single_block", 8192, 4096, 4096, 4096},
    {"misaligned_destination", 4097, 8192, 65536, 65536},
    {"misaligned_file_offset", 4096, 12345, 65536, 65536},
    {"misaligned_length", 0, 4096, 65535, 65535},
    {"everything_misaligned", 333, 7777, 99999, 99999},
    {"one_byte", 1, 4095, 1, 1},
    {"tail_shorter_than_a_block", 4096, 8192, 4100, 4100},
    {"misaligned_larger_than_bounce_buffer", 17, 4099, (3 << 20) + 5, (3 << 20) + 5},
    {"aligned_larger_than_bounce_buffer", 0, 0, 5 << 20, 5 << 20},
    {"runs_into_end_of_file", 100, kFile - 5000, 20000, 5000},
    {"aligned_runs_into_end_of_file", 0, (kFile / 4096) * 4096, 8192, kFile % 4096},
    {"starts_at_end_of_file", 0, kFile, 4096, 0},
    {"starts_past_end_of_file", 3, kFile + 10000, 100, 0},
};

// Each test runs once per ReadMode; when the io_uring mode cannot start, Start returns false and
// the test is skipped.
class NdsReadTest : public NdsFixture, public ::testing::WithParamInterface<ReadMode> {
protected:
    void SetUp() override {
        if (!Start(GetParam())) {
            GTEST_SKIP() << "io_uring is not available in this environment (nds_init_async failed)";
        }
    }
};

TEST_P(NdsReadTest, ReadsExactlyTheWantedBytesWhateverTheAlignment) {
    for (const ReadCase &c : kReadCases) {
        SCOPED_TRACE(c.name);
        // The whole buffer is reset for each case, so StrayBytes sees only what this case wrote.
        std::memset(buffer_, kSentinel, kBufferBytes);
        // base + offset addressing: the base is the buffer, the offset selects the destination.
        const int64_t n = nds_read(file_, buffer_, static_cast<int64_t>(c.dstOffset), c.count,
                                   static_cast<int64_t>(c.fileOffset));
        ASSERT_EQ(n, static_cast<int64_t>(c.expected));
        EXPECT_EQ(FirstMismatch(buffer_ + c.dstOffset, c.expected, c.fileOffset), -1);
        // Only the expected range may differ from the sentinel; any byte written around it counts
        // as stray.
        EXPECT_EQ(StrayBytes({{buffer_ + c.dstOffset, c.expected}}), 0u) << "bytes outside the read were written";
    }
}

TEST_P(NdsReadTest, DestinationMustLieInsideOneRegistration) {
    std::vector<unsigned char> unregistered(8192, kSentinel);
    // The same buffer under a file id with another descriptor, for which it was never registered.
    NdsFileid other{fd_ + 1000, 0};
    EXPECT_EQ(nds_read(file_, unregistered.data(), 0, 4096, 0), -EFAULT);
    EXPECT_EQ(unregistered, std::vector<unsigned char>(8192, kSentinel));
    // Starts 100 bytes before the end of the registration and asks for 101, so one byte lies past
    // it.
    EXPECT_EQ(nds_read(file_, buffer_, kBufferBytes - 100, 101, 0), -EFAULT) << "straddles the end";
    EXPECT_EQ(nds_read(other, buffer_, 0, 4096, 0), -EFAULT) << "registered for another file only";
    EXPECT_EQ(StrayBytes(), 0u);

    // Two overlapping registrations do not merge: a read must fit inside one of them.
    std::vector<unsigned char> heap(3 * 4096);
    // Two registrations: [0, 8192) and [4096, 12288) of heap.
    ASSERT_EQ(nds_regmem(file_, heap.data(), 2 * 4096), 0);
    ASSERT_EQ(nds_regmem(file_, heap.data() + 4096, 2 * 4096), 0);
    // All 12288 bytes are covered only by the two together, so the read is refused; [4096, 12288)
    // on the next line is exactly the second registration and succeeds.
    EXPECT_EQ(nds_read(file_, heap.data(), 0, 3 * 4096, 0), -EFAULT);
    EXPECT_EQ(nds_read(file_, heap.data(), 4096, 2 * 4096, 0), 2 * 4096);
    // A duplicate registration is removed one unregistration at a time.
    ASSERT_EQ(nds_regmem(file_, heap.data(), 2 * 4096), 0);
    // With the range registered twice, one unregistration still leaves it readable; the second
    // removes it.
    ASSERT_EQ(nds_unregmem(file_, heap.data(), 2 * 4096), 0);
    EXPECT_EQ(nds_read(file_, heap.data(), 0, 100, 0), 100);
    ASSERT_EQ(nds_unregmem(file_, heap.data(), 2 * 4096), 0);
    EXPECT_EQ(nds_read(file_, heap.data(), 0, 100, 0), -EFAULT);
    EXPECT_EQ(nds_unregmem(file_, heap.data(), 2 * 4096), -ENOENT) << "no longer registered";
    // Unregistration must name a registered range exactly; a part of one gives -ENOENT.
    EXPECT_EQ(nds_unregmem(file_, heap.data() + 4096, 4096), -ENOENT) << "not the registered range";
    ASSERT_EQ(nds_unregmem(file_, heap.data() + 4096, 2 * 4096), 0);
}

// Each fault is armed on the nth call from its injection, for `times` calls, where 0 keeps it on
// for good; every case walks four reads and compares them with its hit pattern.
TEST_P(NdsReadTest, InjectedShortReadsAndErrorsHitTheChosenCalls) {
    struct FaultCase {
        const char *name;
        NdsFault fault;
        uint32_t nth;
        uint32_t times;
        std::vector<bool> hit;  // which of four calls are hit
    };
    const std::vector<FaultCase> cases = {
        {"short_second", NDS_FAULT_READ_SHORT, 2, 1, {false, true, false, false}},
        {"short_forever_from_third", NDS_FAULT_READ_SHORT, 3, 0, {false, false, true, true}},
        {"error_first_two", NDS_FAULT_READ_ERROR, 1, 2, {true, true, false, false}},
    };
    constexpr uint64_t kCount = 10000;
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        nds_test_inject(c.fault, c.nth, c.times);
        for (size_t call = 0; call < c.hit.size(); ++call) {
            std::memset(buffer_, kSentinel, kBufferBytes);
            // The file offset moves by 3 per call, so a call cannot pass by returning the bytes of
            // the one before.
            const uint64_t fileOffset = 1000 + call * 3;
            const int64_t n = nds_read(file_, buffer_, 5, kCount, static_cast<int64_t>(fileOffset));
            if (!c.hit[call]) {
                EXPECT_EQ(n, static_cast<int64_t>(kCount)) << "call " << call;
            } else if (c.fault == NDS_FAULT_READ_ERROR) {
                EXPECT_EQ(n, -EIO) << "call " << call;
                EXPECT_EQ(StrayBytes(), 0u);
            } else {
                // An injected short read returns half the request: 10000 / 2 = 5000 bytes.
                EXPECT_EQ(n, static_cast<int64_t>(kCount / 2)) << "call " << call;
            }
            // Even a short read must deliver correct bytes for what it reports, and nothing beyond
            // it.
            if (n > 0) {
                EXPECT_EQ(FirstMismatch(buffer_ + 5, static_cast<uint64_t>(n), fileOffset), -1);
                EXPECT_EQ(StrayBytes({{buffer_ + 5, static_cast<uint64_t>(n)}}), 0u);
            }
        }
        // After clearing, a full read proves no fault stays armed for the next case.
        nds_test_clear();
        EXPECT_EQ(nds_read(file_, buffer_, 0, kCount, 0), static_cast<int64_t>(kCount)) << "cleared";
    }
}

// Each thread reads into its own quarter of the buffer (4 MiB), so threads never share destination
// bytes.
TEST_P(NdsReadTest, ConcurrentReadersGetTheirOwnBytes) {
    constexpr int kThreads = 4;
    constexpr uint64_t kSlice = kBufferBytes / kThreads;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            unsigned char *mine = buffer_ + t * kSlice;
            for (uint64_t round = 0; round < 40; ++round) {
                // The largest count is 4096 * 30 + 2 * 11 = 122902 (round 29), below the 200000
                // kept free before the end of the file, so every read must return its full count;
                // with dst under 4096 it also stays inside the quarter.
                const uint64_t fileOffset = (round * 7919 + t * 104729) % (kFile - 200000);
                const uint64_t dst = (round * 13) % 4096;
                const uint64_t count = 4096 * (1 + round % 30) + (round % 3) * 11;
                if (nds_read(file_, mine, static_cast<int64_t>(dst), count, static_cast<int64_t>(fileOffset)) !=
                        static_cast<int64_t>(count) ||
                    FirstMismatch(mine + dst, count, fileOffset) != -1) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    // Failures are counted per thread and compared only after the join, so the worker threads make
    // no gtest assertions.
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

// The suite is named per mode through ModeName, as "positional" and "uring".
INSTANTIATE_TEST_SUITE_P(Modes, NdsReadTest, ::testing::Values(ReadMode::Positional, ReadMode::Uring),
                         ModeName);

}  // namespace
