// Batched scatter reads on both paths: byte-exact results for batches larger than one kernel
// request, mixed alignment, the end of the file, argument checks and injected faults.
#include <algorithm>
#include <thread>

#include "nds_test_support.h"

namespace {

constexpr uint64_t kFile = kFileBytes;

class NdsBatchTest : public NdsFixture, public ::testing::WithParamInterface<ReadMode> {
protected:
    void SetUp() override {
        if (!Start(GetParam())) {
            GTEST_SKIP() << "io_uring is not available in this environment (nds_init_async failed)";
        }
    }

    // Scatter entries into the buffer in a shuffled order of slots, so that consecutive file bytes
    // land far apart; returns the entries.
    std::vector<NdsIoVec> Scatter(const std::vector<uint64_t> &lengths, uint64_t slot) {
        std::vector<NdsIoVec> entries;
        const size_t slots = kBufferBytes / slot;
        for (size_t i = 0; i < lengths.size(); ++i) {
            const size_t where = (i * 7919) % slots;  // 7919 is prime, coprime with the slot count
            entries.push_back(NdsIoVec{reinterpret_cast<uint64_t>(buffer_ + where * slot), lengths[i]});
        }
        return entries;
    }

    // The destination ranges of the first `bytes` bytes of the batch.
    static std::vector<Range> Written(const std::vector<NdsIoVec> &entries, uint64_t bytes) {
        std::vector<Range> ranges;
        for (const NdsIoVec &e : entries) {
            const uint64_t n = std::min(e.len, bytes);
            ranges.emplace_back(reinterpret_cast<const unsigned char *>(e.addr), n);
            bytes -= n;
        }
        return ranges;
    }

    // Checks each entry against consecutive file bytes from fileOffset; returns entries that differ.
    int Mismatches(const std::vector<NdsIoVec> &entries, uint64_t fileOffset, uint64_t bytes) {
        int bad = 0;
        uint64_t position = fileOffset;
        for (const NdsIoVec &e : entries) {
            const uint64_t valid = std::min<uint64_t>(e.len, bytes - std::min(bytes, position - fileOffset));
            bad += FirstMismatch(reinterpret_cast<unsigned char *>(e.addr), valid, position) != -1;
            position += e.len;
        }
        return bad;
    }
};

TEST_P(NdsBatchTest, LargeMixedBatchIsByteExact) {
    // 1100 aligned blocks (more than one request of 1024 vectors), then entries of odd sizes that
    // throw the file offset off alignment and back, then aligned blocks again.
    std::vector<uint64_t> lengths(1100, 4096);
    for (int i = 0; i < 1200; ++i) {
        lengths.push_back(i % 5 == 0 ? 100 + i : (i % 5 == 1 ? 4096 - 100 - (i - 1) : 4096));
    }
    lengths.insert(lengths.end(), 600, 4096);
    ASSERT_LE(lengths.size(), static_cast<size_t>(NDS_MAX_BATCH_ENTRIES));
    const std::vector<NdsIoVec> entries = Scatter(lengths, 4096);
    uint64_t total = 0;
    for (uint64_t len : lengths) {
        total += len;
    }
    ASSERT_LT(total, kFile);
    const uint64_t before = nds_test_uring_submissions();
    for (const uint64_t fileOffset : {uint64_t{0}, uint64_t{12345}}) {
        SCOPED_TRACE(fileOffset);
        std::memset(buffer_, kSentinel, kBufferBytes);
        ASSERT_EQ(nds_readv_batch(file_, entries.data(), static_cast<int32_t>(entries.size()),
                                  static_cast<int64_t>(fileOffset), 0), static_cast<int64_t>(total));
        EXPECT_EQ(Mismatches(entries, fileOffset, total), 0);
        EXPECT_EQ(StrayBytes(Written(entries, total)), 0u);
    }
    if (GetParam() == ReadMode::Uring) {
        // Two requests for the 1100 aligned blocks alone at offset 0, more for the rest; at offset 0
        // every aligned entry is a vector of its own.
        EXPECT_GE(nds_test_uring_submissions() - before, 4u);
        EXPECT_GE(nds_test_uring_vectors(), 1700u);
    } else {
        EXPECT_EQ(nds_test_uring_submissions(), 0u) << "the positional path must not touch io_uring";
    }
}

TEST_P(NdsBatchTest, MisalignedDestinationsAndLengths) {
    std::vector<uint64_t> lengths;
    for (int i = 0; i < 2000; ++i) {
        lengths.push_back(1 + (i * 37) % 5000);
    }
    std::vector<NdsIoVec> entries = Scatter(lengths, 8192);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].addr += (i * 3) % 64;  // most destinations off a block boundary
    }
    uint64_t total = 0;
    for (uint64_t len : lengths) {
        total += len;
    }
    ASSERT_EQ(nds_readv_batch(file_, entries.data(), static_cast<int32_t>(entries.size()), 777, 0),
              static_cast<int64_t>(total));
    EXPECT_EQ(Mismatches(entries, 777, total), 0);
    EXPECT_EQ(StrayBytes(Written(entries, total)), 0u);
}

TEST_P(NdsBatchTest, BatchRunningIntoEndOfFileIsShort) {
    std::vector<uint64_t> lengths(1100, 4096);
    const std::vector<NdsIoVec> entries = Scatter(lengths, 4096);
    // Start so that the file ends in the middle of the batch, and of an entry.
    const uint64_t fileOffset = kFile - 700 * 4096 - 1000;
    const uint64_t expected = kFile - fileOffset;
    ASSERT_EQ(nds_readv_batch(file_, entries.data(), static_cast<int32_t>(entries.size()),
                              static_cast<int64_t>(fileOffset), 0), static_cast<int64_t>(expected));
    EXPECT_EQ(Mismatches(entries, fileOffset, expected), 0);
    EXPECT_EQ(StrayBytes(Written(entries, expected)), 0u);
}

// Long runs of aligned bytes are cut into several requests that are in flight together on
// io_uring; the pieces must land byte-exact, whatever the request edges and the end of the file.
TEST_P(NdsBatchTest, LongAlignedRunsSplitIntoSeveralRequests) {
    struct Case {
        const char *name;
        std::vector<uint64_t> lengths;
        uint64_t fileOffset;
        uint64_t minRequests;  // on io_uring
    };
    const std::vector<Case> cases = {
        {"one long aligned entry", {3ULL << 20}, 0, 2},
        {"entries across request edges, then off alignment", {(1ULL << 20) + 4096, 700ULL << 10, 5000, 2ULL << 20},
         4096, 3},
        {"long entry running past the end of the file", {4ULL << 20}, kFile - (1536ULL << 10) - 1000, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<NdsIoVec> entries = Scatter(c.lengths, 4ULL << 20);
        uint64_t total = 0;
        for (uint64_t len : c.lengths) {
            total += len;
        }
        const uint64_t expected = std::min(total, kFile - c.fileOffset);
        std::memset(buffer_, kSentinel, kBufferBytes);
        const uint64_t before = nds_test_uring_submissions();
        ASSERT_EQ(nds_readv_batch(file_, entries.data(), static_cast<int32_t>(entries.size()),
                                  static_cast<int64_t>(c.fileOffset), 0), static_cast<int64_t>(expected));
        EXPECT_EQ(Mismatches(entries, c.fileOffset, expected), 0);
        EXPECT_EQ(StrayBytes(Written(entries, expected)), 0u);
        const uint64_t requests = nds_test_uring_submissions() - before;
        if (GetParam() == ReadMode::Uring) {
            EXPECT_GE(requests, c.minRequests) << "a long aligned run must not stay one request";
        } else {
            EXPECT_EQ(requests, 0u);
        }
    }
}

TEST_P(NdsBatchTest, RefusedBatchesReadNothing) {
    std::vector<NdsIoVec> entries = Scatter(std::vector<uint64_t>(10, 4096), 4096);
    EXPECT_EQ(nds_readv_batch(file_, entries.data(), 0, 0, 0), -EINVAL);
    EXPECT_EQ(nds_readv_batch(file_, entries.data(), NDS_MAX_BATCH_ENTRIES + 1, 0, 0), -EINVAL);
    EXPECT_EQ(nds_readv_batch(file_, entries.data(), 10, 0, 1), -EINVAL) << "flags must be 0";
    EXPECT_EQ(nds_readv_batch(file_, entries.data(), 10, -1, 0), -EINVAL);
    EXPECT_EQ(nds_readv_batch(file_, nullptr, 10, 0, 0), -EINVAL);
    std::vector<unsigned char> unregistered(4096, kSentinel);
    entries[9].addr = reinterpret_cast<uint64_t>(unregistered.data());
    EXPECT_EQ(nds_readv_batch(file_, entries.data(), 10, 0, 0), -EFAULT);
    EXPECT_EQ(StrayBytes(), 0u) << "a batch with one bad entry must read nothing";
    EXPECT_EQ(unregistered, std::vector<unsigned char>(4096, kSentinel));
}

TEST_P(NdsBatchTest, InjectedShortBatchAndError) {
    const std::vector<NdsIoVec> entries = Scatter(std::vector<uint64_t>(1200, 4096), 4096);
    const int64_t total = 1200 * 4096;
    nds_test_inject(NDS_FAULT_READV_ERROR, 2, 1);
    EXPECT_EQ(nds_readv_batch(file_, entries.data(), 1200, 0, 0), total);
    std::memset(buffer_, kSentinel, kBufferBytes);
    EXPECT_EQ(nds_readv_batch(file_, entries.data(), 1200, 0, 0), -EIO);
    EXPECT_EQ(StrayBytes(), 0u);
    EXPECT_EQ(nds_readv_batch(file_, entries.data(), 1200, 0, 0), total);

    nds_test_inject(NDS_FAULT_READV_SHORT, 1, 1);
    std::memset(buffer_, kSentinel, kBufferBytes);
    const int64_t n = nds_readv_batch(file_, entries.data(), 1200, 4096, 0);
    ASSERT_GT(n, 0);
    EXPECT_LT(n, total);
    EXPECT_EQ(Mismatches(entries, 4096, static_cast<uint64_t>(n)), 0) << "the bytes reported must be right";
    EXPECT_EQ(StrayBytes(Written(entries, static_cast<uint64_t>(n))), 0u);
    EXPECT_EQ(nds_readv_batch(file_, entries.data(), 1200, 0, 0), total);
}

TEST_P(NdsBatchTest, ConcurrentBatchesFromSeveralThreads) {
    constexpr int kThreads = 3;
    constexpr uint64_t kSlice = kBufferBytes / kThreads;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                std::vector<NdsIoVec> entries;
                uint64_t total = 0;
                for (uint64_t i = 0; i < 300; ++i) {
                    const uint64_t len = (i + round) % 4 == 0 ? 1000 + i : 4096;
                    entries.push_back(NdsIoVec{reinterpret_cast<uint64_t>(buffer_ + t * kSlice + i * 8192), len});
                    total += len;
                }
                const uint64_t fileOffset = static_cast<uint64_t>(round) * 40960 + t * 4096;
                if (nds_readv_batch(file_, entries.data(), 300, static_cast<int64_t>(fileOffset), 0) !=
                        static_cast<int64_t>(total) ||
                    Mismatches(entries, fileOffset, total) != 0) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

INSTANTIATE_TEST_SUITE_P(Modes, NdsBatchTest, ::testing::Values(ReadMode::Positional, ReadMode::Uring),
                         ModeName);

}  // namespace
