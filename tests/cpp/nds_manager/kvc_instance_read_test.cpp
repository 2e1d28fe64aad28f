// The device read path with the stand-in engine and the simulated accelerator: the direct path
// first, the engine path with its host-to-device copies when that is off or fails, and every
// failure of the engine, the stream, a copy or the synchronisation.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <latch>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acl_runtime.h"
#include "kvc/dl_acl_api.h"
#include "kvc/kv_operation.h"
#include "kvc/trove_kvc_instance.h"
#include "kvc/trove_kvc_operation.h"
#include "kvc/trove_kvc_stream_manager.h"
#include "nds/trove_nds_dl_api.h"
#include "nds/trove_nds_manager.h"
#include "nds_manager_test_support.h"

namespace trove_test {
namespace {

using vor::trove::ACLApi;
using vor::trove::KvcInstance;
using vor::trove::KvcStreamManager;

const int32_t UNTOUCHED = -77;

// The simulator's fault hooks, resolved from the runtime the binding opened.
struct AclFaults {
    decltype(&::aclsimInjectFault) inject = nullptr;
    decltype(&::aclsimClearFaults) clear = nullptr;
};

// Simulated device memory from the runtime's allocator, filled with a sentinel.
class DeviceBuffer {
public:
    static constexpr uint8_t SENTINEL = 0x5C;
    explicit DeviceBuffer(size_t bytes) : bytes_(bytes)
    {
        EXPECT_EQ(ACLApi::pAclrtMalloc(&data_, bytes, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
        std::memset(data_, SENTINEL, bytes);
    }
    ~DeviceBuffer() { ACLApi::pAclrtFree(data_); }
    DeviceBuffer(const DeviceBuffer &) = delete;
    DeviceBuffer &operator=(const DeviceBuffer &) = delete;
    uint8_t *Data() const { return static_cast<uint8_t *>(data_); }
    uint64_t Addr(size_t offset) const { return reinterpret_cast<uint64_t>(Data() + offset); }
    size_t Size() const { return bytes_; }

private:
    size_t bytes_;
    void *data_ = nullptr;
};

// The value stored under `key`: bytes that differ between keys and between positions.
std::vector<uint8_t> ValueOf(const std::string &key, size_t length)
{
    std::vector<uint8_t> value(length);
    const size_t seed = std::hash<std::string>{}(key);
    for (size_t i = 0; i < length; ++i) {
        value[i] = static_cast<uint8_t>((seed >> (i % 7)) + i * 131 + (i >> 12));
    }
    return value;
}

class KvcInstanceReadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_ = &BindFakeEngine();
        ASSERT_EQ(ACLApi::LoadLibrary(), 0);
        ASSERT_EQ(KvcStreamManager::InitAclStream(0), 0);
        ASSERT_EQ(Instance()->Initialize(0), 0);
        faults_.inject = reinterpret_cast<decltype(faults_.inject)>(dlsym(ACLApi::aclHandle, "aclsimInjectFault"));
        faults_.clear = reinterpret_cast<decltype(faults_.clear)>(dlsym(ACLApi::aclHandle, "aclsimClearFaults"));
        ASSERT_NE(faults_.inject, nullptr);
        ASSERT_NE(faults_.clear, nullptr);
    }
    void TearDown() override
    {
        faults_.clear();
        NdsManager::Instance()->UnInitialize();
        Instance()->UnInitialize();
        KvcStreamManager::DestroyAclStream();
        // Every engine buffer of every read went back exactly once.
        EXPECT_EQ(fake_->FakeCaskOutstandingBuffers(), 0u);
        EXPECT_EQ(LogCapture::Count("Kvc batch free dram failed"), 0u);
    }
    static KvcInstance *Instance() { return KvcInstance::Instance(); }

    void Put(const std::string &key, size_t length)
    {
        const std::vector<uint8_t> value = ValueOf(key, length);
        ASSERT_EQ(vor::trove::KvcPutData(key, value.data(), value.size(), 0), 0);
    }
    // Expects device memory at `offset` to hold `length` bytes of key's value from `valueOffset`.
    void ExpectBlock(const DeviceBuffer &device, size_t offset, const std::string &key, size_t valueLength,
                     size_t valueOffset, size_t length)
    {
        const std::vector<uint8_t> value = ValueOf(key, valueLength);
        EXPECT_EQ(std::memcmp(device.Data() + offset, value.data() + valueOffset, length), 0)
            << key << " block from value offset " << valueOffset;
    }
    void ExpectUntouched(const DeviceBuffer &device, size_t offset, size_t length)
    {
        for (size_t i = 0; i < length; ++i) {
            ASSERT_EQ(device.Data()[offset + i], DeviceBuffer::SENTINEL) << "offset " << offset + i;
        }
    }

    FakeCask *fake_ = nullptr;
    AclFaults faults_;
};

TEST_F(KvcInstanceReadTest, BlocksAreCopiedFromConsecutiveOffsetsOfTheValue)
{
    Put("blocks", 16384);
    Put("single", 4096);
    DeviceBuffer device(1 << 20);
    std::vector<std::string> keys = {"blocks", "single"};
    // Destinations out of order and apart, so a wrong source offset or destination shows.
    std::vector<std::vector<uint64_t>> destinations = {{device.Addr(65536), device.Addr(8192), device.Addr(200000)},
                                                       {device.Addr(300000)}};
    const std::vector<std::vector<uint64_t>> sizes = {{4096, 8192, 4096}, {4096}};
    std::vector<int32_t> results(2, UNTOUCHED);
    LogCapture logs;
    ASSERT_EQ(Instance()->Read(keys, destinations, sizes, results.data()), 0);
    EXPECT_EQ(results, (std::vector<int32_t>{0, 0}));
    ExpectBlock(device, 65536, "blocks", 16384, 0, 4096);
    ExpectBlock(device, 8192, "blocks", 16384, 4096, 8192);
    ExpectBlock(device, 200000, "blocks", 16384, 12288, 4096);
    ExpectBlock(device, 300000, "single", 4096, 0, 4096);
    ExpectUntouched(device, 0, 8192);
    // The direct path is off: the engine path starts without a warning.
    EXPECT_EQ(LogCapture::Count("nds read failed"), 0u);
    EXPECT_EQ(LogCapture::Size(), 0u) << LogCapture::All();
    EXPECT_EQ(fake_->FakeCaskCalls("CaskBatchGet"), 1u);
}

TEST_F(KvcInstanceReadTest, EngineFailuresOfOneKeyKeepItsCodeAndSkipItsCopies)
{
    Put("a", 4096);
    Put("b", 4096);
    Put("c", 8192);
    Put("d", 4096);
    fake_->FakeCaskSetKeyStatus("b", 5);
    DeviceBuffer device(65536);
    std::vector<std::string> keys = {"a", "b", "c", "d", "missing"};
    std::vector<std::vector<uint64_t>> destinations = {
        {device.Addr(0)}, {device.Addr(4096)}, {device.Addr(8192), device.Addr(12288)}, {}, {device.Addr(20480)}};
    const std::vector<std::vector<uint64_t>> sizes = {{4096}, {4096}, {4096, 4096}, {}, {4096}};
    std::vector<int32_t> results(5, UNTOUCHED);
    ASSERT_EQ(Instance()->Read(keys, destinations, sizes, results.data()), 0);
    EXPECT_EQ(results, (std::vector<int32_t>{0, 5, 0, 0, CASK_ERR_NOT_FOUND}));
    ExpectBlock(device, 0, "a", 4096, 0, 4096);
    ExpectUntouched(device, 4096, 4096);
    ExpectBlock(device, 8192, "c", 8192, 0, 8192);
    ExpectUntouched(device, 16384, 4096 + 4096);
}

TEST_F(KvcInstanceReadTest, WholeReadFailuresLeaveResultsAsTheyMustAndGiveBuffersBack)
{
    Put("x", 8192);
    Put("y", 4096);
    DeviceBuffer device(65536);
    const std::vector<std::string> keys = {"x", "y"};
    const std::vector<std::vector<uint64_t>> sizes = {{4096, 4096}, {4096}};
    struct Case {
        const char *name;
        std::function<void()> arrange;
        std::string message;
        std::vector<int32_t> results;
    };
    const std::vector<Case> cases = {
        {"engine batch fails", [this]() { fake_->FakeCaskSetStatus("CaskBatchGet", 3); },
         "Kv cache batch get data failed, ret:3", {UNTOUCHED, UNTOUCHED}},
        {"no stream", []() { KvcStreamManager::DestroyAclStream(); }, "Kv cache stream is nullptr, can not do memcpy",
         {UNTOUCHED, UNTOUCHED}},
        {"synchronisation fails", [this]() { faults_.inject(ACLSIM_FAULT_SYNCHRONIZE, 1, 1, ACL_ERROR_INJECTED); },
         "Aclrt synchronize stream failed, ret: 500001", {1, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        std::vector<std::vector<uint64_t>> destinations = {{device.Addr(0), device.Addr(4096)}, {device.Addr(8192)}};
        std::vector<int32_t> results(2, UNTOUCHED);
        LogCapture logs;
        EXPECT_EQ(Instance()->Read(keys, destinations, sizes, results.data()), 1);
        EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, c.message), 1u) << LogCapture::All();
        EXPECT_EQ(results, c.results);
        // Background releases are done once the pool has shut down.
        Instance()->UnInitialize();
        EXPECT_EQ(fake_->FakeCaskOutstandingBuffers(), 0u);
        ASSERT_EQ(Instance()->Initialize(0), 0);
        fake_->FakeCaskSetStatus("CaskBatchGet", 0);
        ASSERT_EQ(KvcStreamManager::InitAclStream(0), 0);
        faults_.clear();
    }
}

TEST_F(KvcInstanceReadTest, FailedSynchronisationKeepsEngineBuffersUntilTheStreamHasRunTheirCopies)
{
    Put("x", 8192);
    Put("y", 4096);
    DeviceBuffer device(65536);
    const std::vector<std::string> keys = {"x", "y"};
    const std::vector<std::vector<uint64_t>> sizes = {{4096, 4096}, {4096}};
    std::vector<std::vector<uint64_t>> destinations = {{device.Addr(0), device.Addr(4096)}, {device.Addr(8192)}};
    std::vector<int32_t> results(2, UNTOUCHED);
    // The synchronisation gives up (as on a timeout): the copies may still be queued and read the
    // engine buffers, so the read must not give them back yet, neither now nor in the background.
    faults_.inject(ACLSIM_FAULT_SYNCHRONIZE, 1, 1, ACL_ERROR_STREAM_SYNC_TIMEOUT);
    EXPECT_EQ(Instance()->Read(keys, destinations, sizes, results.data()), 1);
    EXPECT_EQ(results, (std::vector<int32_t>{1, 1})) << "no copied key counts as delivered";
    EXPECT_EQ(Instance()->PendingReleases(), 0u);
    EXPECT_EQ(fake_->FakeCaskFreedCount(), 0u);
    EXPECT_EQ(fake_->FakeCaskOutstandingBuffers(), 2u);
    EXPECT_EQ(Instance()->ParkedBuffers(), 2u);

    // The next read's successful synchronisation shows every earlier copy has run: the parked
    // buffers go back with its own.
    const std::vector<std::string> one = {"y"};
    std::vector<std::vector<uint64_t>> oneDestination = {{device.Addr(16384)}};
    const std::vector<std::vector<uint64_t>> oneSize = {{4096}};
    std::vector<int32_t> oneResult(1, UNTOUCHED);
    EXPECT_EQ(Instance()->Read(one, oneDestination, oneSize, oneResult.data()), 0);
    EXPECT_EQ(oneResult[0], 0);
    EXPECT_EQ(Instance()->ParkedBuffers(), 0u);
    Instance()->UnInitialize();
    EXPECT_EQ(fake_->FakeCaskFreedCount(), 3u);
    EXPECT_EQ(fake_->FakeCaskOutstandingBuffers(), 0u);
    ASSERT_EQ(Instance()->Initialize(0), 0);
}

TEST_F(KvcInstanceReadTest, ConcurrentReadsEachLearnTheOutcomeOfTheirOwnCopies)
{
    // Every round one copy of one of the readers fails on the stream. A reader whose read returns 0
    // must find every key it reports as delivered byte-exact in device memory, whichever thread's
    // synchronisation ran first.
    constexpr int THREADS = 4;
    constexpr int KEYS = 6;
    constexpr int ROUNDS = 40;
    constexpr size_t VALUE = 2 * 4096;
    for (int t = 0; t < THREADS; ++t) {
        for (int k = 0; k < KEYS; ++k) {
            Put("r" + std::to_string(t) + "k" + std::to_string(k), VALUE);
        }
    }
    DeviceBuffer device(THREADS * KEYS * VALUE);
    int phase = 0;  // touched only by the barrier's completion step
    std::barrier start(THREADS, [&]() noexcept {
        if (phase++ % 2 != 0) {
            return;  // the end of a round
        }
        std::memset(device.Data(), DeviceBuffer::SENTINEL, device.Size());
        // Copies per round: THREADS * KEYS * 2, all of which run; the failing one moves around.
        const auto nth = static_cast<uint32_t>(1 + (phase * 7) % (THREADS * KEYS * 2));
        faults_.clear();
        faults_.inject(ACLSIM_FAULT_COPY_EXEC, nth, 1, ACL_ERROR_INJECTED);
    });
    std::atomic<int> wrongBytes{0};
    std::atomic<int> reportedFailures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < THREADS; ++t) {
        readers.emplace_back([&, t]() {
            for (int r = 0; r < ROUNDS; ++r) {
                std::vector<std::string> keys;
                std::vector<std::vector<uint64_t>> destinations;
                std::vector<std::vector<uint64_t>> sizes;
                for (int k = 0; k < KEYS; ++k) {
                    keys.push_back("r" + std::to_string(t) + "k" + std::to_string(k));
                    const size_t base = static_cast<size_t>(t * KEYS + k) * VALUE;
                    destinations.push_back({device.Addr(base), device.Addr(base + 4096)});
                    sizes.push_back({4096, 4096});
                }
                start.arrive_and_wait();
                std::vector<int32_t> results(KEYS, UNTOUCHED);
                const int32_t ret = Instance()->Read(keys, destinations, sizes, results.data());
                for (int k = 0; k < KEYS; ++k) {
                    if (ret != 0 || results[k] != 0) {
                        reportedFailures.fetch_add(1);
                        continue;
                    }
                    const std::vector<uint8_t> value = ValueOf(keys[k], VALUE);
                    const size_t base = static_cast<size_t>(t * KEYS + k) * VALUE;
                    if (std::memcmp(device.Data() + base, value.data(), VALUE) != 0) {
                        wrongBytes.fetch_add(1);
                    }
                }
                start.arrive_and_wait();  // nobody resets device memory while others still check it
            }
        });
    }
    for (auto &reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrongBytes.load(), 0) << "keys reported delivered whose copy failed";
    EXPECT_GE(reportedFailures.load(), ROUNDS) << "each round's failed copy is reported";
}

TEST_F(KvcInstanceReadTest, RefusedCopyFailsOnlyItsKeyAndSkipsItsRemainingBlocks)
{
    Put("first", 12288);
    Put("second", 4096);
    DeviceBuffer device(65536);
    std::vector<std::string> keys = {"first", "second"};
    std::vector<std::vector<uint64_t>> destinations = {{device.Addr(0), device.Addr(4096), device.Addr(8192)},
                                                       {device.Addr(16384)}};
    const std::vector<std::vector<uint64_t>> sizes = {{4096, 4096, 4096}, {4096}};
    std::vector<int32_t> results(2, UNTOUCHED);
    // The second copy (first key, second block) is refused.
    faults_.inject(ACLSIM_FAULT_MEMCPY_ASYNC, 2, 1, ACL_ERROR_INJECTED);
    LogCapture logs;
    ASSERT_EQ(Instance()->Read(keys, destinations, sizes, results.data()), 0);
    EXPECT_EQ(results, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, "Aclrt memcpy async failed, ret: 500001"), 1u);
    ExpectBlock(device, 0, "first", 12288, 0, 4096);  // queued before the refusal: it lands
    ExpectUntouched(device, 4096, 8192);
    ExpectBlock(device, 16384, "second", 4096, 0, 4096);

    // A destination outside device memory is refused by the runtime itself.
    std::vector<uint8_t> host(4096, 0);
    destinations = {{reinterpret_cast<uint64_t>(host.data()), device.Addr(4096), device.Addr(8192)},
                    {device.Addr(20480)}};
    results.assign(2, UNTOUCHED);
    ASSERT_EQ(Instance()->Read(keys, destinations, sizes, results.data()), 0);
    EXPECT_EQ(results, (std::vector<int32_t>{1, 0}));
    ExpectBlock(device, 20480, "second", 4096, 0, 4096);
}

// A key whose destination and size lists differ in length is a bad request: its bytes have no
// defined place, so it fails with an ERROR line instead of being reported as delivered with only
// part of the value copied. The other keys of the call are served.
TEST_F(KvcInstanceReadTest, KeyWhoseDestinationsAndSizesDifferInCountFails)
{
    Put("bad", 8192);
    Put("good", 4096);
    DeviceBuffer device(65536);
    struct Case {
        const char *name;
        std::vector<uint64_t> destinations;
        std::vector<uint64_t> sizes;
    };
    const std::vector<Case> cases = {
        {"fewer destinations than sizes", {device.Addr(0)}, {4096, 4096}},
        {"more destinations than sizes", {device.Addr(0), device.Addr(4096)}, {8192}},
        {"sizes but no destination", {}, {8192}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(device.Data(), DeviceBuffer::SENTINEL, device.Size());
        std::vector<std::string> keys = {"bad", "good"};
        std::vector<std::vector<uint64_t>> destinations = {c.destinations, {device.Addr(16384)}};
        const std::vector<std::vector<uint64_t>> sizes = {c.sizes, {4096}};
        std::vector<int32_t> results(2, UNTOUCHED);
        LogCapture logs;
        Instance()->Read(keys, destinations, sizes, results.data());
        EXPECT_EQ(results, (std::vector<int32_t>{1, 0}));
        EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, "destination addresses and"), 1u) << LogCapture::All();
        ExpectUntouched(device, 0, 16384);
        ExpectBlock(device, 16384, "good", 4096, 0, 4096);
    }
}

// The engine takes keys as C strings: a key holding a NUL byte would reach it cut short and name
// another key, whose bytes a read would then deliver as its own. Such keys are refused, by the
// entry functions and by the device read path.
TEST_F(KvcInstanceReadTest, KeysHoldingANulByteAreRefusedAndNeverReadAnotherKey)
{
    Put("a", 4096);
    const std::string withNul("a\0b", 3);
    const std::vector<uint8_t> value = ValueOf(withNul, 4096);
    {
        LogCapture logs;
        EXPECT_NE(vor::trove::KvcPutData(withNul, value.data(), value.size(), 0), 0);
        EXPECT_GE(LogCapture::Count(TROVE_LOG_ERROR, "NUL byte"), 1u) << LogCapture::All();
    }
    std::vector<uint8_t> buffer(4096, 0);
    {
        LogCapture logs;
        EXPECT_NE(vor::trove::KvcGetData(withNul, buffer.data(), buffer.size(), 0), 0);
        EXPECT_GE(LogCapture::Count(TROVE_LOG_ERROR, "NUL byte"), 1u) << LogCapture::All();
    }
    DeviceBuffer device(8192);
    std::vector<std::string> keys = {withNul};
    std::vector<std::vector<uint64_t>> destinations = {{device.Addr(0)}};
    const std::vector<std::vector<uint64_t>> sizes = {{4096}};
    std::vector<int32_t> results(1, UNTOUCHED);
    LogCapture logs;
    Instance()->Read(keys, destinations, sizes, results.data());
    EXPECT_NE(results[0], 0);
    ExpectUntouched(device, 0, 4096);
    EXPECT_GE(LogCapture::Count(TROVE_LOG_ERROR, "NUL byte"), 1u) << LogCapture::All();
}

TEST_F(KvcInstanceReadTest, ConcurrentReadsShareTheStreamAndStayByteExact)
{
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 25;
    constexpr size_t VALUE = 3 * 4096;
    for (int t = 0; t < THREADS; ++t) {
        for (int k = 0; k < 4; ++k) {
            Put("t" + std::to_string(t) + "k" + std::to_string(k), VALUE);
        }
    }
    DeviceBuffer device(THREADS * 4 * VALUE);
    std::vector<std::thread> readers;
    std::atomic<int> failures{0};
    for (int t = 0; t < THREADS; ++t) {
        readers.emplace_back([&, t]() {
            for (int round = 0; round < ROUNDS; ++round) {
                std::vector<std::string> keys;
                std::vector<std::vector<uint64_t>> destinations;
                std::vector<std::vector<uint64_t>> sizes;
                for (int k = 0; k < 4; ++k) {
                    keys.push_back("t" + std::to_string(t) + "k" + std::to_string(k));
                    const size_t base = (t * 4 + k) * VALUE;
                    // Blocks in reverse order inside the key's area.
                    destinations.push_back({device.Addr(base + 8192), device.Addr(base + 4096), device.Addr(base)});
                    sizes.push_back({4096, 4096, 4096});
                }
                std::vector<int32_t> results(4, UNTOUCHED);
                if (Instance()->Read(keys, destinations, sizes, results.data()) != 0 ||
                    results != std::vector<int32_t>(4, 0)) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (auto &reader : readers) {
        reader.join();
    }
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < THREADS; ++t) {
        for (int k = 0; k < 4; ++k) {
            const std::string key = "t" + std::to_string(t) + "k" + std::to_string(k);
            const size_t base = (t * 4 + k) * VALUE;
            ExpectBlock(device, base + 8192, key, VALUE, 0, 4096);
            ExpectBlock(device, base + 4096, key, VALUE, 4096, 4096);
            ExpectBlock(device, base, key, VALUE, 8192, 4096);
        }
    }
}

// The direct path in front of the engine path: values whose bytes also lie in a disk file, so both
// paths can deliver them.
class KvcInstanceDirectReadTest : public KvcInstanceReadTest, public ::testing::WithParamInterface<bool> {
protected:
    static constexpr size_t VALUE = 3 * 4096;

    void SetUp() override
    {
        KvcInstanceReadTest::SetUp();
        disk_ = disks_.MakeFile("d", 1 << 20);
        disksEnv_.emplace("TROVE_CASK_DISKS", disk_);
        uringEnv_.emplace("TROVE_USE_IO_URING", GetParam() ? std::optional<std::string>("1") : std::nullopt);
        ASSERT_EQ(NdsManager::Instance()->Initialize(0), 0);
        device_.emplace(1 << 20);
        ASSERT_EQ(NdsManager::Instance()->RegisterMemory(device_->Data(), device_->Size()), 0);
        // Key i: stored in the engine, and on disk (in the engine's layout, regions of 64 KiB) as the
        // last 8192 bytes of region i followed by 4096 bytes one block into region 4 + i.
        EngineDiskFormat format(disk_, 65536, 1 << 20);
        for (size_t i = 0; i < 3; ++i) {
            keys_.push_back("direct-" + std::to_string(i));
            const uint64_t offset = format.RegionBase(i + 1) - 8192;
            const uint64_t second = format.RegionBase(4 + i) + 4096;
            std::vector<uint8_t> value(VALUE);
            for (size_t b = 0; b < VALUE; ++b) {
                value[b] = DiskByte(b < 8192 ? offset + b : second + (b - 8192));
            }
            ASSERT_EQ(vor::trove::KvcPutData(keys_.back(), value.data(), value.size(), 0), 0);
            format.Place(keys_.back(), {{offset, 8192}, {second, VALUE - 8192}});
            const KeyAddrInfo info = MakeKeyAddr(disk_, {{offset, 8192}, {second, VALUE - 8192}});
            fake_->FakeCaskSetKeyAddr(keys_.back().c_str(), &info);
            values_.push_back(std::move(value));
        }
    }
    void TearDown() override
    {
        NdsHooks::Get().clear();
        KvcInstanceReadTest::TearDown();
        device_.reset();
    }
    // Reads every key into its own area (blocks 4096, 8192) and checks the bytes.
    int32_t ReadAll(std::vector<int32_t> &results)
    {
        std::memset(device_->Data(), DeviceBuffer::SENTINEL, device_->Size());
        std::vector<std::vector<uint64_t>> destinations;
        std::vector<std::vector<uint64_t>> sizes;
        for (size_t i = 0; i < keys_.size(); ++i) {
            destinations.push_back({device_->Addr(i * 65536 + 32768), device_->Addr(i * 65536)});
            sizes.push_back({4096, 8192});
        }
        results.assign(keys_.size(), UNTOUCHED);
        const int32_t ret = Instance()->Read(keys_, destinations, sizes, results.data());
        for (size_t i = 0; i < keys_.size(); ++i) {
            EXPECT_EQ(std::memcmp(device_->Data() + i * 65536 + 32768, values_[i].data(), 4096), 0) << keys_[i];
            EXPECT_EQ(std::memcmp(device_->Data() + i * 65536, values_[i].data() + 4096, 8192), 0) << keys_[i];
        }
        return ret;
    }

    TempDisks disks_;
    std::string disk_;
    std::optional<ScopedEnv> disksEnv_;
    std::optional<ScopedEnv> uringEnv_;
    std::optional<DeviceBuffer> device_;
    std::vector<std::string> keys_;
    std::vector<std::vector<uint8_t>> values_;
};

INSTANTIATE_TEST_SUITE_P(Paths, KvcInstanceDirectReadTest, ::testing::Bool(),
                         [](const auto &param) { return param.param ? "IoUring" : "Pool"; });

TEST_P(KvcInstanceDirectReadTest, DirectReadDeliversWithoutTheEngine)
{
    std::vector<int32_t> results;
    LogCapture logs;
    EXPECT_EQ(ReadAll(results), 0);
    EXPECT_EQ(results, std::vector<int32_t>(3, 0));
    EXPECT_EQ(fake_->FakeCaskCalls("CaskBatchGet"), 0u);
    EXPECT_EQ(LogCapture::Count(TROVE_LOG_WARN, "nds read failed"), 0u);
}

TEST_P(KvcInstanceDirectReadTest, FailedDirectReadWarnsAndFallsBackToTheEngine)
{
    const std::vector<NdsFault> faults =
        GetParam() ? std::vector<NdsFault>{NDS_FAULT_READV_SHORT, NDS_FAULT_READV_ERROR}
                   : std::vector<NdsFault>{NDS_FAULT_READ_SHORT, NDS_FAULT_READ_ERROR};
    uint64_t engineReads = 0;
    for (NdsFault fault : faults) {
        SCOPED_TRACE(static_cast<int>(fault));
        NdsHooks::Get().inject(fault, 1, 1);
        std::vector<int32_t> results;
        LogCapture logs;
        EXPECT_EQ(ReadAll(results), 0);
        EXPECT_EQ(results, std::vector<int32_t>(3, 0));
        EXPECT_EQ(LogCapture::Count(TROVE_LOG_WARN, "nds read failed, ret: 1, try to read from disk"), 1u)
            << LogCapture::All();
        EXPECT_EQ(fake_->FakeCaskCalls("CaskBatchGet"), ++engineReads);
        NdsHooks::Get().clear();
    }
    // A key the engine cannot place on disk also sends the whole read to the engine path.
    KeyAddrInfo absent = MakeKeyAddr(disk_, {});
    absent.status = CASK_ERR_NOT_FOUND;
    fake_->FakeCaskSetKeyAddr("direct-1", &absent);
    std::vector<int32_t> results;
    LogCapture logs;
    EXPECT_EQ(ReadAll(results), 0);
    EXPECT_EQ(LogCapture::Count(TROVE_LOG_WARN, "nds read failed, ret: 1, try to read from disk"), 1u);
    EXPECT_EQ(fake_->FakeCaskCalls("CaskBatchGet"), engineReads + 1);
}

// The direct path refuses a key whose batch put was left inside the engine, as the engine path
// does: the record the engine points the read at may hold bytes that put read from a buffer its
// caller had already reused.
std::shared_ptr<std::latch> gHeldPut;

void HoldPutUntilReleased(const char *)
{
    if (gHeldPut != nullptr) {
        gHeldPut->wait();
    }
}

TEST_P(KvcInstanceDirectReadTest, KeyOfABatchPutLeftInsideTheEngineIsRefused)
{
    using vor::trove::KvOperation;
    KvOperation *operation = KvOperation::Instance();
    ASSERT_EQ(operation->InitKvExecutor(), 0);
    operation->SetTaskStallLimit(std::chrono::milliseconds(20));
    gHeldPut = std::make_shared<std::latch>(1);
    fake_->FakeCaskSetHook(&HoldPutUntilReleased);
    std::vector<uint8_t> reused(VALUE, 0x3C);
    std::vector<int32_t> putResults(1, -1);
    EXPECT_EQ(vor::trove::KvcBatchPutData({keys_[1]}, {reused.data()}, {VALUE}, putResults, 0), 1);

    std::vector<int32_t> results;
    EXPECT_EQ(ReadAll(results), 0);
    EXPECT_EQ(results, std::vector<int32_t>({0, 1, 0}));
    EXPECT_EQ(fake_->FakeCaskCalls("CaskBatchGet"), 0u) << "the direct path served the read";

    gHeldPut->count_down();
    // Every worker meets in one task: the put left behind has ended by then.
    auto meet = std::make_shared<std::latch>(KvOperation::EXECUTOR_THREADS + 1);
    for (uint32_t i = 0; i < KvOperation::EXECUTOR_THREADS; ++i) {
        ASSERT_TRUE(operation->Executor()->Execute([meet] { meet->arrive_and_wait(); }));
    }
    meet->arrive_and_wait();
    fake_->FakeCaskSetHook(nullptr);
    gHeldPut.reset();
    operation->SetTaskStallLimit(KvOperation::DEFAULT_TASK_STALL);
    EXPECT_TRUE(operation->ReleaseExecutor());
}

// A direct read that gives up while a piece is still inside the device: that piece may land in the
// destination later, on top of whatever the engine path would copy there, so the read fails as a
// whole instead of falling back (and reporting bytes that can still change).
std::shared_ptr<std::latch> gHeldRelease;

int64_t HeldDeviceRead(NdsFileid file, void *base, int64_t offset, uint64_t count, int64_t fileOffset)
{
    gHeldRelease->wait();
    return NdsHooks::Get().read(file, base, offset, count, fileOffset);
}

TEST_P(KvcInstanceDirectReadTest, ReadWhoseDirectPieceIsStuckFailsWithoutFallingBack)
{
    if (GetParam()) {
        GTEST_SKIP() << "the io_uring path reads on the calling thread";
    }
    NdsManager *manager = NdsManager::Instance();
    manager->SetReadStallLimit(std::chrono::milliseconds(20));
    gHeldRelease = std::make_shared<std::latch>(1);
    const auto realRead = vor::trove::NdsApi::pNdsRead;
    vor::trove::NdsApi::pNdsRead = &HeldDeviceRead;
    std::vector<std::vector<uint64_t>> destinations;
    std::vector<std::vector<uint64_t>> sizes;
    for (size_t i = 0; i < keys_.size(); ++i) {
        destinations.push_back({device_->Addr(i * 65536)});
        sizes.push_back({VALUE});
    }
    std::vector<int32_t> results(keys_.size(), UNTOUCHED);
    LogCapture logs;
    auto done = std::make_shared<std::latch>(1);
    auto ret = std::make_shared<std::atomic<int32_t>>(-100);
    std::thread reader([&, done, ret] {
        ret->store(Instance()->Read(keys_, destinations, sizes, results.data()));
        done->count_down();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done->try_wait() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    const bool bounded = done->try_wait();
    gHeldRelease->count_down();
    reader.join();
    ASSERT_TRUE(bounded) << "the read waited for a piece held in the device";
    EXPECT_EQ(ret->load(), 1);
    EXPECT_EQ(results, std::vector<int32_t>(keys_.size(), 1));
    EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, "may still be written by a direct read that gave up"), 1u)
        << LogCapture::All();
    EXPECT_EQ(fake_->FakeCaskCalls("CaskBatchGet"), 0u) << "no fallback into memory a late piece can still write";
    // Once the held pieces have ended (every worker meets in one task), the same read succeeds.
    vor::trove::ExecutorService *pool = manager->ReadPool();
    auto meet = std::make_shared<std::latch>(pool->ThreadCount() + 1);
    for (uint16_t i = 0; i < pool->ThreadCount(); ++i) {
        ASSERT_TRUE(pool->Execute([meet] { meet->arrive_and_wait(); }));
    }
    meet->arrive_and_wait();
    vor::trove::NdsApi::pNdsRead = realRead;
    manager->SetReadStallLimit(NdsManager::DEFAULT_READ_STALL);
    EXPECT_FALSE(manager->MayStillBeWritten(destinations, sizes));
    EXPECT_EQ(Instance()->Read(keys_, destinations, sizes, results.data()), 0);
    EXPECT_EQ(results, std::vector<int32_t>(keys_.size(), 0));
}

}  // namespace
}  // namespace trove_test
