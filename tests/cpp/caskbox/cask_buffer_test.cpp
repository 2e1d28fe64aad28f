// Engine-owned buffers of CaskBatchGet: handed out for null entries, aligned, tracked until
// CaskBatchGetFree; unknown or double frees are errors, not crashes; CaskExit frees the rest.
#include "cask_test_util.h"

using namespace casktest;

TEST_F(CaskTest, BatchGetWithNullBuffersHandsOutTrackedAlignedBuffers) {
    StartWith({});
    const int n = 40;
    std::vector<std::string> keys;
    std::vector<const char *> ptrs;
    std::vector<uint64_t> lengths;
    for (int i = 0; i < n; i++) {
        keys.push_back("buf" + std::to_string(i));
        lengths.push_back(100 + i * 3000);
        if (i != 7) {
            ASSERT_EQ(Put(keys.back(), MakeValue(keys.back(), 1, lengths.back())), CASK_OK);
        }
    }
    for (auto &k : keys) ptrs.push_back(k.c_str());
    std::vector<void *> bufs(n, nullptr);
    std::vector<uint64_t> offsets(n, 0), reads(n, 0);
    std::vector<int32_t> results(n, 1);
    std::vector<char> mine(lengths[3]);
    bufs[3] = mine.data();  // a caller buffer among engine ones
    ASSERT_EQ(CaskBatchGet(1, ptrs.data(), n, offsets.data(), lengths.data(), nullptr, bufs.data(), reads.data(),
                           results.data()),
              CASK_OK);
    for (int i = 0; i < n; i++) {
        if (i == 7) {
            EXPECT_EQ(results[i], CASK_ERR_NOT_FOUND);
            EXPECT_EQ(bufs[i], nullptr);
            continue;
        }
        ASSERT_EQ(results[i], CASK_OK) << i;
        EXPECT_EQ(reads[i], lengths[i]);
        ASSERT_NE(bufs[i], nullptr);
        if (i != 3) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(bufs[i]) % 4096, 0u);
        }
        EXPECT_EQ(CheckValue(keys[i], static_cast<char *>(bufs[i]), lengths[i]), 1) << i;
    }
    // Give back the engine buffers (null and the missing key's entry are skipped).
    std::vector<void *> engine = bufs;
    engine[3] = nullptr;
    EXPECT_EQ(CaskBatchGetFree(1, engine.data(), n), CASK_OK);
    // Freed twice: every address is unknown now.
    EXPECT_EQ(CaskBatchGetFree(1, engine.data(), n), CASK_ERR_UNKNOWN_ADDRESS);
    // Never handed out.
    int local = 0;
    void *bogus[3] = {&local, nullptr, mine.data()};
    EXPECT_EQ(CaskBatchGetFree(1, bogus, 3), CASK_ERR_UNKNOWN_ADDRESS);
    EXPECT_EQ(CaskBatchGetFree(1, nullptr, 0), CASK_OK);
    EXPECT_EQ(CaskBatchGetFree(1, nullptr, 2), CASK_ERR_INVALID_ARG);
}

TEST_F(CaskTest, FreeWithKnownAndUnknownAddressesStillFreesTheKnownOnes) {
    StartWith({});
    ASSERT_EQ(Put("one", MakeValue("one", 1, 5000)), CASK_OK);
    const char *k = "one";
    void *buf = nullptr;
    int32_t result = 1;
    uint64_t len = 5000;
    ASSERT_EQ(CaskBatchGet(1, &k, 1, nullptr, &len, nullptr, &buf, nullptr, &result), CASK_OK);
    ASSERT_EQ(result, CASK_OK);
    int local = 0;
    void *mixed[2] = {&local, buf};
    EXPECT_EQ(CaskBatchGetFree(1, mixed, 2), CASK_ERR_UNKNOWN_ADDRESS);
    void *again[1] = {buf};
    EXPECT_EQ(CaskBatchGetFree(1, again, 1), CASK_ERR_UNKNOWN_ADDRESS);  // was freed above
}

TEST_F(CaskTest, BuffersStillOutstandingAtExitAreFreedByIt) {
    StartWith({});
    ASSERT_EQ(Put("leak", MakeValue("leak", 1, 70000)), CASK_OK);
    const char *keys[2] = {"leak", "leak"};
    void *bufs[2] = {nullptr, nullptr};
    int32_t results[2] = {1, 1};
    uint64_t lengths[2] = {0, 0};  // 0: the whole value
    ASSERT_EQ(CaskBatchGet(1, keys, 2, nullptr, lengths, nullptr, bufs, nullptr, results), CASK_OK);
    EXPECT_EQ(results[0], CASK_OK);
    EXPECT_EQ(results[1], CASK_OK);
    EXPECT_NE(bufs[0], bufs[1]);
    // Not given back: CaskExit frees them (the sanitizer build checks for leaks).
    ASSERT_EQ(CaskExit(), CASK_OK);
    ASSERT_EQ(StartEngine(), CASK_OK);
    EXPECT_EQ(CaskBatchGetFree(1, bufs, 2), CASK_ERR_UNKNOWN_ADDRESS);
}
