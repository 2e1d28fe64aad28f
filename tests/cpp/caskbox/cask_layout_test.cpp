// Disk addresses: values of one and two extents, 4096-aligned extents that O_DIRECT reads return
// byte-exact, right after the put returned (the data is in the file, not in an engine buffer).
#include "cask_test_util.h"

using namespace casktest;

namespace {

std::vector<char> ReadExtents(const KeyAddrInfo &info) {
    std::vector<char> all;
    for (int i = 0; i < info.extentCount; i++) {
        auto part = DirectRead(info.path, info.offset[i], info.length[i]);
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

}  // namespace

TEST_F(CaskTest, ValuesSpanningTwoRegionsHaveTwoAlignedExtents) {
    EngineSettings s;
    s.region = "64K";
    s.capacity = "1M";
    StartWith(s);
    // Each 40000-byte value takes ~40 KiB of a 64 KiB region, so every second one continues into
    // the next region.
    std::vector<std::string> keys;
    for (int i = 0; i < 8; i++) {
        keys.push_back("span" + std::to_string(i));
        ASSERT_EQ(Put(keys.back(), MakeValue(keys.back(), 1, 40000)), CASK_OK);
    }
    std::vector<const char *> ptrs;
    for (auto &k : keys) ptrs.push_back(k.c_str());
    std::vector<KeyAddrInfo> infos(keys.size());
    ASSERT_EQ(CaskBatchGetKeyDiskAddr(1, ptrs.data(), nullptr, static_cast<uint32_t>(keys.size()), infos.data()),
              CASK_OK);
    int twoExtents = 0;
    for (size_t i = 0; i < keys.size(); i++) {
        const KeyAddrInfo &info = infos[i];
        ASSERT_EQ(info.status, CASK_OK) << keys[i];
        EXPECT_STREQ(info.path, disks_[0].c_str());
        ASSERT_TRUE(info.extentCount == 1 || info.extentCount == 2);
        uint64_t total = 0;
        for (int e = 0; e < info.extentCount; e++) {
            EXPECT_EQ(info.offset[e] % 4096, 0u) << keys[i] << " extent " << e;
            EXPECT_GT(info.length[e], 0u);
            total += info.length[e];
        }
        EXPECT_EQ(total, 40000u);
        if (info.extentCount == 2) {
            ++twoExtents;
            // The second extent starts a region of the same file (after its first block).
            EXPECT_EQ((info.offset[1] - 4096) % (64 * 1024), 4096u);
            CaskStatInfo stat {};
            ASSERT_EQ(CaskStat(1, keys[i].c_str(), Loc(keys[i]), &stat), CASK_OK);
            EXPECT_EQ(stat.extentCount, 2u);
        }
        auto direct = ReadExtents(info);
        EXPECT_EQ(CheckValue(keys[i], direct.data(), direct.size()), 1) << keys[i];
        int32_t rc;
        auto viaGet = Get(keys[i], &rc);
        ASSERT_EQ(rc, CASK_OK);
        EXPECT_EQ(CheckValue(keys[i], viaGet.data(), viaGet.size()), 1);
    }
    EXPECT_GE(twoExtents, 3);
    // Unknown and deleted keys report their status per key.
    ASSERT_EQ(CaskDelete(1, "span0", Loc("span0")), CASK_OK);
    const char *probe[2] = {"span0", "never"};
    KeyAddrInfo two[2];
    ASSERT_EQ(CaskBatchGetKeyDiskAddr(1, probe, nullptr, 2, two), CASK_OK);
    EXPECT_EQ(two[0].status, CASK_ERR_NOT_FOUND);
    EXPECT_EQ(two[1].status, CASK_ERR_NOT_FOUND);
}

TEST_F(CaskTest, DirectReadsMatchForManySizesAcrossDisks) {
    EngineSettings s;
    s.disks = 2;
    s.region = "256K";
    s.capacity = "4M";
    StartWith(s);
    const uint64_t sizes[] = {1, 100, 4095, 4096, 4097, 12345, 65536, 200000, 252 * 1024};
    std::vector<std::string> keys;
    for (int round = 0; round < 3; round++) {
        for (uint64_t size : sizes) {
            // Appended piece by piece: "literal" + std::string trips GCC 12's -Wrestrict at -O2.
            std::string key = "d";
            key += std::to_string(round);
            key += '-';
            key += std::to_string(size);
            std::vector<char> v(size);
            for (uint64_t i = 0; i < size; i++) v[i] = static_cast<char>(i * 7 + size + round);
            ASSERT_EQ(Put(key, v), CASK_OK);
            KeyAddrInfo info;
            const char *k = key.c_str();
            ASSERT_EQ(CaskBatchGetKeyDiskAddr(1, &k, nullptr, 1, &info), CASK_OK);
            ASSERT_EQ(info.status, CASK_OK);
            EXPECT_TRUE(std::string(info.path) == disks_[0] || std::string(info.path) == disks_[1]);
            EXPECT_EQ(ReadExtents(info), v) << key;
        }
    }
}
