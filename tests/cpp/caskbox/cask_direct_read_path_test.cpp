// Whole-value batch gets of every shape stay on the direct path. A value that fails its check after
// a direct read is read again through the page cache, so a fault in how the direct path checksums
// its pieces would not show as wrong bytes, only as every such value silently read twice; here
// the page-cache reads (preadv, which this program replaces to count) must stay at zero.
#include <dlfcn.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "cask_test_util.h"

using namespace casktest;

namespace {

std::atomic<uint64_t> gPositionalReads{0};

}  // namespace

extern "C" ssize_t preadv(int fd, const struct iovec *iov, int count, off_t offset) {
    using Fn = ssize_t (*)(int, const struct iovec *, int, off_t);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "preadv"));
    gPositionalReads.fetch_add(1);
    return real(fd, iov, count, offset);
}

namespace {

class DirectReadPathTest : public CaskTest {
protected:
    void TearDown() override {
        CaskTest::TearDown();
        unsetenv("CASKBOX_DIRECT_READS");
    }
};

}  // namespace

TEST_F(DirectReadPathTest, EveryValueShapeIsServedWithoutAPageCacheRead) {
    // Around the block, the 512-byte sector and the 512 KiB piece; 2 MiB regions, so that about a
    // third of the values continue in a second region (and their pieces are cut there too).
    const size_t sizes[] = {24,     511,     513,     4095,    4097,    524287,  524288,
                            524289, 777777,  1048575, 1048577, 1500001, 1900000, 2000000};
    const size_t skews[] = {0, 1, 8, 512, 4095};  // caller buffers this far past a 4096 boundary
    for (const char *verify : {"1", "0"}) {
        SCOPED_TRACE(std::string("verify reads ") + verify);
        setenv("CASKBOX_DIRECT_READS", "1", 1);
        EngineSettings s;
        s.region = "2M";
        s.capacity = "64M";
        s.verify = verify;
        StartWith(s);
        std::vector<std::string> keys;
        std::vector<uint64_t> lengths;
        for (int copy = 0; copy < 3; copy++) {
            for (size_t size : sizes) {
                keys.push_back("shape/" + std::to_string(copy) + "/" + std::to_string(size));
                lengths.push_back(size);
                ASSERT_EQ(Put(keys.back(), MakeValue(keys.back(), 1, size)), CASK_OK);
            }
        }
        std::vector<const char *> ptrs;
        for (const std::string &k : keys) ptrs.push_back(k.c_str());
        const auto n = static_cast<uint32_t>(keys.size());
        std::vector<KeyAddrInfo> infos(n);
        ASSERT_EQ(CaskBatchGetKeyDiskAddr(1, ptrs.data(), nullptr, n, infos.data()), CASK_OK);
        int spanning = 0;
        for (const KeyAddrInfo &info : infos) spanning += info.extentCount == 2 ? 1 : 0;
        EXPECT_GT(spanning, 0);
        for (size_t skew : skews) {
            SCOPED_TRACE("skew " + std::to_string(skew));
            std::vector<std::vector<char>> memory(n);
            std::vector<void *> buffers(n, nullptr);
            for (uint32_t i = 0; i < n; i++) {
                if (i % 5 == 4) continue;  // into an engine buffer
                memory[i].resize(lengths[i] + 2 * 4096);
                const uintptr_t base = reinterpret_cast<uintptr_t>(memory[i].data());
                buffers[i] = reinterpret_cast<void *>((base + 4095) / 4096 * 4096 + skew);
            }
            std::vector<uint64_t> reads(n, 0);
            std::vector<int32_t> results(n, -1);
            const uint64_t before = gPositionalReads.load();
            ASSERT_EQ(CaskBatchGet(1, ptrs.data(), n, nullptr, lengths.data(), nullptr, buffers.data(), reads.data(),
                                   results.data()),
                      CASK_OK);
            EXPECT_EQ(gPositionalReads.load() - before, 0u) << "values were read again through the page cache";
            for (uint32_t i = 0; i < n; i++) {
                ASSERT_EQ(results[i], CASK_OK) << keys[i];
                EXPECT_EQ(reads[i], lengths[i]) << keys[i];
                EXPECT_EQ(CheckValue(keys[i], static_cast<char *>(buffers[i]), lengths[i]), 1) << keys[i];
                if (i % 5 == 4) {
                    ASSERT_EQ(CaskBatchGetFree(1, &buffers[i], 1), CASK_OK);
                }
            }
        }
        ASSERT_EQ(CaskExit(), CASK_OK);
    }
}
