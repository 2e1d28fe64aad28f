// End to end on the real engine: values put through the library's exported functions are read back
// by the device read path into simulated device memory, once straight from the engine's disk files
// (on the pool and on io_uring) and once through the engine and the stream. Small regions make
// some values continue into a second region, so two-extent values are read too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "acl_runtime.h"
#include "kvc/dl_acl_api.h"
#include "kvc/dl_casksdk_api.h"
#include "kvc/trove_kvc_instance.h"
#include "nds/trove_nds_dl_api.h"
#include "nds/trove_nds_manager.h"
#include "nds_manager_test_support.h"
#include "trove_kvc.h"

namespace trove_test {
namespace {

using vor::trove::ACLApi;
using vor::trove::DlCaskSdkApi;
using vor::trove::KvcInstance;

enum class Mode { DirectPool, DirectIoUring, EngineOnly };

const char *ModeName(Mode mode)
{
    switch (mode) {
        case Mode::DirectPool:
            return "DirectPool";
        case Mode::DirectIoUring:
            return "DirectIoUring";
        default:
            return "EngineOnly";
    }
}

std::vector<uint8_t> ValueOf(size_t index, size_t length)
{
    std::vector<uint8_t> value(length);
    for (size_t i = 0; i < length; ++i) {
        value[i] = static_cast<uint8_t>(index * 37 + i * 11 + (i >> 9));
    }
    return value;
}

class EndToEndTest : public ::testing::TestWithParam<Mode> {
protected:
    static constexpr size_t KEYS = 60;
    static constexpr size_t SLOT = 64 * 1024;  // device memory per key

    void SetUp() override
    {
        const std::string disks = disks_.Path("d0") + "," + disks_.Path("d1");
        env_.emplace_back("CASKBOX_DISKS", std::nullopt);
        env_.emplace_back("TROVE_CASK_DISKS", disks);
        env_.emplace_back("CASKBOX_FILE_CAPACITY", "4M");
        env_.emplace_back("CASKBOX_REGION_SIZE", "64K");
        env_.emplace_back("CASKBOX_LOG_DIR", disks_.Path("log"));
        // Handed-out disk addresses get no grace period: a slow direct read may outlive its region.
        env_.emplace_back("CASKBOX_ADDR_GRACE_MS", "0");
        env_.emplace_back("TROVE_USE_IO_URING",
                          GetParam() == Mode::DirectIoUring ? std::optional<std::string>("1") : std::nullopt);
        // The engine by full path: sanitizer builds intercept dlopen, which hides our run-time path.
        DlCaskSdkApi::gCaskSdkLibName = std::string(TROVE_BUILD_DIR) + "/lib/libcask_sdk.so";
        ASSERT_EQ(TroveKvCacheInit(0), 0);
        PutValues();
        ASSERT_EQ(ACLApi::pAclrtMalloc(&device_, KEYS * SLOT, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
        if (GetParam() != Mode::EngineOnly) {
            LogCapture logs;
            ASSERT_EQ(NdsManager::Instance()->Initialize(0), 0);
            // Found beside libtrove_kvc through its run-time path.
            loadedBesideLibrary_ =
                LogCapture::Count(TROVE_LOG_INFO, "Successfully loaded libnds_file.so from: libnds_file.so") +
                    LogCapture::Count(TROVE_LOG_INFO, std::string("Successfully loaded libnds_file.so from: ") +
                                                                      TROVE_BUILD_DIR + "/lib/libnds_file.so") ==
                1;
            ASSERT_EQ(NdsManager::Instance()->RegisterMemory(device_, KEYS * SLOT), 0);
        }
    }
    void TearDown() override
    {
        NdsHooks::Get().clear();
        NdsManager::Instance()->UnInitialize();
        if (device_ != nullptr) {
            ACLApi::pAclrtFree(device_);
        }
        TroveKvCacheExit();
    }

    // Key i has 1 to 4 layers of one size; half are put one by one, half in one batch.
    void PutValues()
    {
        std::vector<const char *> batchKeys;
        std::vector<void *> batchValues;
        std::vector<uint64_t> batchLengths;
        for (size_t i = 0; i < KEYS; ++i) {
            keys_.push_back("e2e/layer-key-" + std::to_string(i));
            const uint64_t layers = 1 + i % 4;
            const uint64_t layerSize = 3000 + 2048 * (i % 5);
            sizes_.push_back(std::vector<uint64_t>(layers, layerSize));
            values_.push_back(ValueOf(i, layers * layerSize));
        }
        for (size_t i = 0; i < KEYS; ++i) {
            if (i % 2 == 0) {
                ASSERT_EQ(TroveKvCachePut(keys_[i].c_str(), values_[i].data(), values_[i].size(), 0), 0) << keys_[i];
            } else {
                batchKeys.push_back(keys_[i].c_str());
                batchValues.push_back(values_[i].data());
                batchLengths.push_back(values_[i].size());
            }
        }
        std::vector<int32_t> results(batchKeys.size(), -1);
        ASSERT_EQ(TroveKvCacheBatchPut(batchKeys.data(), static_cast<uint32_t>(batchKeys.size()), batchValues.data(),
                                       batchLengths.data(), results.data(), 0),
                  0);
        EXPECT_EQ(results, std::vector<int32_t>(batchKeys.size(), 0));
    }

    // Where the engine keeps each key.
    std::vector<KeyAddrInfo> DiskAddresses()
    {
        std::vector<ObjLocation> locations(KEYS);
        std::vector<const char *> pointers;
        for (size_t i = 0; i < KEYS; ++i) {
            EXPECT_EQ(DlCaskSdkApi::pCaskCalcLocation(1, std::hash<std::string>{}(keys_[i]), &locations[i]), 0);
            pointers.push_back(keys_[i].c_str());
        }
        std::vector<KeyAddrInfo> infos(KEYS);
        EXPECT_EQ(DlCaskSdkApi::pCaskBatchGetKeyDiskAddr(1, pointers.data(), locations.data(), KEYS, infos.data()), 0);
        return infos;
    }

    // Reads every key, its layers in reverse order inside its slot, and checks every byte.
    void ReadAndCheck()
    {
        std::memset(device_, 0xEE, KEYS * SLOT);
        std::vector<std::vector<uint64_t>> destinations;
        for (size_t i = 0; i < KEYS; ++i) {
            std::vector<uint64_t> layers;
            const size_t count = sizes_[i].size();
            for (size_t j = 0; j < count; ++j) {
                layers.push_back(Addr(i * SLOT + (count - 1 - j) * sizes_[i][j]));
            }
            destinations.push_back(layers);
        }
        std::vector<int32_t> results(KEYS, -1);
        ASSERT_EQ(KvcInstance::Instance()->Read(keys_, destinations, sizes_, results.data()), 0);
        EXPECT_EQ(results, std::vector<int32_t>(KEYS, 0));
        for (size_t i = 0; i < KEYS; ++i) {
            const size_t count = sizes_[i].size();
            for (size_t j = 0; j < count; ++j) {
                const size_t layer = sizes_[i][j];
                EXPECT_EQ(std::memcmp(Bytes() + i * SLOT + (count - 1 - j) * layer, values_[i].data() + j * layer, layer),
                          0)
                    << keys_[i] << " layer " << j;
            }
        }
    }

    uint8_t *Bytes() const { return static_cast<uint8_t *>(device_); }
    uint64_t Addr(size_t offset) const { return reinterpret_cast<uint64_t>(Bytes() + offset); }

    TempDisks disks_;
    std::deque<ScopedEnv> env_;  // never moves its elements
    std::vector<std::string> keys_;
    std::vector<std::vector<uint64_t>> sizes_;
    std::vector<std::vector<uint8_t>> values_;
    void *device_ = nullptr;
    bool loadedBesideLibrary_ = false;
};

INSTANTIATE_TEST_SUITE_P(Modes, EndToEndTest,
                         ::testing::Values(Mode::DirectPool, Mode::DirectIoUring, Mode::EngineOnly),
                         [](const auto &param) { return ModeName(param.param); });

TEST_P(EndToEndTest, StoredValuesReachDeviceMemoryByteExact)
{
    const std::vector<KeyAddrInfo> infos = DiskAddresses();
    size_t twoExtents = 0;
    for (size_t i = 0; i < KEYS; ++i) {
        ASSERT_EQ(infos[i].status, 0) << keys_[i];
        EXPECT_EQ(infos[i].length[0] + (infos[i].extentCount == 2 ? infos[i].length[1] : 0), values_[i].size());
        twoExtents += infos[i].extentCount == 2 ? 1 : 0;
    }
    EXPECT_GE(twoExtents, 1u) << "no value continues into a second region";

    const uint64_t submissionsBefore = NdsHooks::Get().uringSubmissions();
    LogCapture logs;
    ReadAndCheck();
    // The direct path delivered on its own: no fallback warning.
    EXPECT_EQ(LogCapture::Count(TROVE_LOG_WARN, "nds read failed"), 0u) << LogCapture::All();
    EXPECT_EQ(NdsManager::Instance()->Initialized(), GetParam() != Mode::EngineOnly);
    EXPECT_EQ(loadedBesideLibrary_, GetParam() != Mode::EngineOnly);
    if (GetParam() == Mode::DirectIoUring) {
        EXPECT_GT(NdsHooks::Get().uringSubmissions(), submissionsBefore);
    }
}

class EndToEndFallbackTest : public EndToEndTest {};

INSTANTIATE_TEST_SUITE_P(DirectModes, EndToEndFallbackTest, ::testing::Values(Mode::DirectPool, Mode::DirectIoUring),
                         [](const auto &param) { return ModeName(param.param); });

TEST_P(EndToEndFallbackTest, FailingDirectReadsFallBackToTheEngine)
{
    // Every direct read fails from now on.
    NdsHooks::Get().inject(GetParam() == Mode::DirectIoUring ? NDS_FAULT_READV_ERROR : NDS_FAULT_READ_SHORT, 1, 0);
    LogCapture logs;
    ReadAndCheck();
    EXPECT_EQ(LogCapture::Count(TROVE_LOG_WARN, "nds read failed, ret: 1, try to read from disk"), 1u);
}

// Runs `Churn` inside the first direct read after arming, before the read itself: as if the read
// were slow and the engine reclaimed and rewrote the space meanwhile.
struct SlowFirstRead {
    static inline std::atomic<bool> armed{false};
    static inline std::function<void()> churn;
    static inline vor::trove::NdsApi::NdsReadFn read = nullptr;
    static inline vor::trove::NdsApi::NdsReadvBatchFn readvBatch = nullptr;

    static void Delay()
    {
        if (armed.exchange(false)) {
            churn();
        }
    }
    static int64_t Read(NdsFileid file, void *base, int64_t offset, uint64_t count, int64_t fileOffset)
    {
        Delay();
        return read(file, base, offset, count, fileOffset);
    }
    static int64_t ReadvBatch(NdsFileid file, const NdsIoVec *entries, int32_t count, int64_t fileOffset,
                              uint32_t flags)
    {
        Delay();
        return readvBatch(file, entries, count, fileOffset, flags);
    }
};

TEST_P(EndToEndFallbackTest, ReadsOutlivingTheirRegionAreNotServed)
{
    using vor::trove::NdsApi;
    const size_t victim = 0;
    const KeyAddrInfo before = DiskAddresses()[victim];
    ASSERT_EQ(before.status, 0);
    // Enough new values to reclaim and rewrite every region of both files twice.
    SlowFirstRead::churn = [&] {
        const std::vector<uint8_t> filler(60000, 0x5A);
        for (int i = 0; i < 300; ++i) {
            const std::string key = "e2e/churn-" + std::to_string(i);
            EXPECT_EQ(TroveKvCachePut(key.c_str(), filler.data(), filler.size(), 0), 0);
        }
    };
    SlowFirstRead::read = NdsApi::pNdsRead;
    SlowFirstRead::readvBatch = NdsApi::pNdsReadvBatch;
    NdsApi::pNdsRead = &SlowFirstRead::Read;
    NdsApi::pNdsReadvBatch = &SlowFirstRead::ReadvBatch;
    SlowFirstRead::armed = true;
    std::vector<uint64_t> layers;
    for (size_t j = 0; j < sizes_[victim].size(); ++j) {
        layers.push_back(Addr(j * sizes_[victim][j]));
    }
    LogCapture logs;
    const int32_t ret = NdsManager::Instance()->BatchDirectRead({keys_[victim]}, {layers}, {sizes_[victim]});
    NdsApi::pNdsRead = SlowFirstRead::read;
    NdsApi::pNdsReadvBatch = SlowFirstRead::readvBatch;
    EXPECT_FALSE(SlowFirstRead::armed.load()) << "the read never reached the disk";
    // The key is gone from the engine, and its old space holds other bytes now.
    EXPECT_NE(DiskAddresses()[victim].status, 0);
    EXPECT_NE(std::memcmp(Bytes(), values_[victim].data(), values_[victim].size()), 0);
    EXPECT_EQ(ret, 1) << "bytes read from a rewritten region were reported as the value";
    EXPECT_GE(LogCapture::Count(TROVE_LOG_ERROR, "Nds read of key@" + keys_[victim] + " is not served"), 1u)
        << LogCapture::All();
}

}  // namespace
}  // namespace trove_test
