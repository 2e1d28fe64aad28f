// Direct reads against a real disk file of known bytes: the stand-in engine scripts where each key's
// extents lie, the direct-storage library reads them into registered memory, and every call into
// that library is recorded so the cutting into pieces is checked exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <tuple>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvc/dl_casksdk_api.h"
#include "kvc/engine_call_gate.h"
#include "nds/trove_nds_dl_api.h"
#include "nds/trove_nds_manager.h"
#include "nds_manager_test_support.h"
#include "trove_kvc.h"

namespace trove_test {
namespace {

using vor::trove::NdsApi;
using vor::trove::nds::TaskResults;

struct SingleCall {
    uint64_t base;
    int64_t offset;
    uint64_t count;
    int64_t fileOffset;
    bool operator==(const SingleCall &) const = default;
};

struct BatchCall {
    std::vector<std::pair<uint64_t, uint64_t>> entries;
    int64_t fileOffset;
    bool operator==(const BatchCall &) const = default;
};

// Every call the manager makes into the direct-storage library, forwarded to the real functions.
struct Recorder {
    std::mutex mutex;
    std::vector<SingleCall> singles;
    std::vector<BatchCall> batches;

    static Recorder &Get()
    {
        static Recorder recorder;
        return recorder;
    }
    static int64_t Read(NdsFileid file, void *base, int64_t offset, uint64_t count, int64_t fileOffset)
    {
        {
            std::lock_guard<std::mutex> guard(Get().mutex);
            Get().singles.push_back({reinterpret_cast<uint64_t>(base), offset, count, fileOffset});
        }
        return NdsHooks::Get().read(file, base, offset, count, fileOffset);
    }
    static int64_t ReadvBatch(NdsFileid file, const NdsIoVec *entries, int32_t count, int64_t fileOffset,
                              uint32_t flags)
    {
        BatchCall call{{}, fileOffset};
        for (int32_t i = 0; i < count; ++i) {
            call.entries.emplace_back(entries[i].addr, entries[i].len);
        }
        {
            std::lock_guard<std::mutex> guard(Get().mutex);
            Get().batches.push_back(std::move(call));
        }
        return NdsHooks::Get().readvBatch(file, entries, count, fileOffset, flags);
    }
    // Pool pieces run on several workers: compare them in a fixed order.
    std::vector<SingleCall> SortedSingles()
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<SingleCall> sorted = singles;
        std::sort(sorted.begin(), sorted.end(), [](const SingleCall &a, const SingleCall &b) {
            return std::tie(a.fileOffset, a.base, a.offset) < std::tie(b.fileOffset, b.base, b.offset);
        });
        return sorted;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(mutex);
        singles.clear();
        batches.clear();
    }
};

enum class Path { Pool, IoUring };

// A started manager over one temporary disk file, the stand-in engine bound, 8 MiB registered.
class DirectReadTest : public ::testing::TestWithParam<Path> {
protected:
    static constexpr uint64_t DISK_BYTES = 8ULL << 20;
    static constexpr size_t MEMORY_BYTES = 8ULL << 20;

    void SetUp() override
    {
        disk_ = disks_.MakeFile("d", DISK_BYTES);
        disksEnv_.emplace("TROVE_CASK_DISKS", disk_);
        uringEnv_.emplace("TROVE_USE_IO_URING",
                          GetParam() == Path::IoUring ? std::optional<std::string>("1") : std::nullopt);
        threadsEnv_.emplace("TROVE_NDS_READ_THREAD", "4");
        fake_ = &BindFakeEngine();
        ASSERT_NE(NdsHooks::Get().read, nullptr);
        ASSERT_EQ(Manager()->Initialize(0), 0);
        ASSERT_EQ(Manager()->RegisterMemory(memory_.Data(), memory_.Size()), 0);
        NdsApi::pNdsRead = &Recorder::Read;
        NdsApi::pNdsReadvBatch = &Recorder::ReadvBatch;
        Recorder::Get().Clear();
        NdsHooks::Get().clear();
    }
    void TearDown() override
    {
        NdsHooks::Get().clear();
        Manager()->UnInitialize();
    }
    static NdsManager *Manager() { return NdsManager::Instance(); }
    // The stand-in engine places `key` at the extents, and the disk file holds the engine's headers
    // for it there (reads are verified against them). The first call fixes the region size.
    void Script(const std::string &key, std::initializer_list<std::pair<uint64_t, uint64_t>> extents)
    {
        if (!format_) {
            format_.emplace(disk_, regionSize_, DISK_BYTES);
        }
        format_->Place(key, extents);
        const KeyAddrInfo info = MakeKeyAddr(disk_, extents);
        fake_->FakeCaskSetKeyAddr(key.c_str(), &info);
    }
    // Expects memory at `memoryOffset` to hold the disk bytes at `fileOffset`.
    void ExpectDiskBytes(size_t memoryOffset, uint64_t length, uint64_t fileOffset)
    {
        EXPECT_EQ(FirstDiskMismatch(memory_.Data() + memoryOffset, length, fileOffset), -1)
            << "memory offset " << memoryOffset << ", file offset " << fileOffset;
    }
    bool Uring() const { return GetParam() == Path::IoUring; }

    TempDisks disks_;
    std::string disk_;
    std::optional<ScopedEnv> disksEnv_;
    std::optional<ScopedEnv> uringEnv_;
    std::optional<ScopedEnv> threadsEnv_;
    FakeCask *fake_ = nullptr;
    AlignedBuffer memory_{MEMORY_BYTES};
    uint64_t regionSize_ = 65536;  // region i at 4096 + i * 65536; a value starts at 8192 at the earliest
    std::optional<EngineDiskFormat> format_;
};

INSTANTIATE_TEST_SUITE_P(Paths, DirectReadTest, ::testing::Values(Path::Pool, Path::IoUring),
                         [](const auto &param) { return param.param == Path::Pool ? "Pool" : "IoUring"; });

TEST_P(DirectReadTest, OneExtentTwoLayersGiveTwoPiecesAtConsecutiveFileOffsets)
{
    Script("k1", {{8192, 8192}});
    const uint64_t layer0 = memory_.Addr(0);
    const uint64_t layer1 = memory_.Addr(65536);
    // DirectRead always cuts pieces for the pool, whatever the batch path is.
    ASSERT_EQ(Manager()->DirectRead("k1", {layer0, layer1}, {4096, 4096}), 0);
    EXPECT_EQ(Recorder::Get().SortedSingles(),
              (std::vector<SingleCall>{{layer0, 0, 4096, 8192}, {layer1, 0, 4096, 12288}}));
    EXPECT_TRUE(Recorder::Get().batches.empty());
    ExpectDiskBytes(0, 4096, 8192);
    ExpectDiskBytes(65536, 4096, 12288);
    EXPECT_EQ(memory_.Data()[4096], AlignedBuffer::SENTINEL);
}

TEST_P(DirectReadTest, TwoExtentsAreCutAtTheExtentBoundaryInsideTheSecondLayer)
{
    // 8192 bytes at the end of region 0 (which ends at 69632), 2048 one block into region 1.
    Script("k2", {{61440, 8192}, {73728, 2048}});
    const uint64_t layer0 = memory_.Addr(4096);
    const uint64_t layer1 = memory_.Addr(131072);
    ASSERT_EQ(Manager()->BatchDirectRead({"k2"}, {{layer0, layer1}}, {{6144, 4096}}), 0) << LogCapture::All();
    if (Uring()) {
        EXPECT_TRUE(Recorder::Get().singles.empty());
        const std::vector<BatchCall> expected = {
            {{{layer0, 6144}, {layer1, 2048}}, 61440},
            {{{layer1 + 2048, 2048}}, 73728},
        };
        EXPECT_EQ(Recorder::Get().batches, expected);
    } else {
        EXPECT_TRUE(Recorder::Get().batches.empty());
        EXPECT_EQ(Recorder::Get().SortedSingles(),
                  (std::vector<SingleCall>{{layer0, 0, 6144, 61440}, {layer1, 0, 2048, 67584}, {layer1, 2048, 2048, 73728}}));
    }
    ExpectDiskBytes(4096, 6144, 61440);
    ExpectDiskBytes(131072, 2048, 67584);
    ExpectDiskBytes(131072 + 2048, 2048, 73728);
}

// On the pool a long piece is cut further, so that one call's reads spread over the workers.
TEST_P(DirectReadTest, LongPiecesAreCutForThePool)
{
    constexpr uint64_t LENGTH = (3 << 20) + 5000;
    regionSize_ = 4 << 20;
    Script("long", {{8192, LENGTH}});
    const uint64_t layer = memory_.Addr(0);
    const uint64_t piece = NdsManager::PoolPieceBytes(LENGTH, Manager()->ReadPool()->ThreadCount());
    ASSERT_LT(piece, LENGTH);
    std::vector<SingleCall> expected;
    for (uint64_t done = 0; done < LENGTH; done += piece) {
        expected.push_back({layer, static_cast<int64_t>(done), std::min(piece, LENGTH - done), static_cast<int64_t>(8192 + done)});
    }
    ASSERT_EQ(Manager()->DirectRead("long", {layer}, {LENGTH}), 0);
    EXPECT_EQ(Recorder::Get().SortedSingles(), expected);
    ExpectDiskBytes(0, LENGTH, 8192);
    EXPECT_EQ(memory_.Data()[LENGTH], AlignedBuffer::SENTINEL);
}

// Pieces are as long as it takes to give every worker one, within fixed bounds.
TEST(PoolPieceBytes, SpreadsACallOverTheWorkersWithinBounds)
{
    constexpr uint64_t KiB = 1024;
    constexpr uint64_t MiB = 1024 * KiB;
    struct Case {
        uint64_t callBytes;
        uint32_t workers;
        uint64_t piece;
    };
    const Case cases[] = {
        {64 * KiB, 32, NdsManager::POOL_PIECE_BYTES},       // small calls keep the shortest pieces
        {16 * 256 * KiB, 32, NdsManager::POOL_PIECE_BYTES},
        {16 * 512 * KiB, 32, 256 * KiB},
        {16 * 768 * KiB, 32, 384 * KiB},                    // one piece per worker
        {16 * 768 * KiB + 1, 32, 448 * KiB},                // rounded up to whole 64 KiB
        {16 * 2 * MiB, 32, NdsManager::POOL_MAX_PIECE_BYTES},  // never longer than the bound
        {8 * MiB, 0, NdsManager::POOL_PIECE_BYTES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.callBytes) + " bytes, " + std::to_string(c.workers) + " workers");
        EXPECT_EQ(NdsManager::PoolPieceBytes(c.callBytes, c.workers), c.piece);
    }
}

TEST_P(DirectReadTest, ManyKeysOfSeveralLayersLandByteExact)
{
    // 48 keys of three layers (12 KiB + 5000 + 3192 = 20480 bytes), key i in region i; every third
    // key's value ends its region and continues in a second extent (in region 64 + i), cut at a
    // point that mostly falls inside a layer.
    constexpr uint64_t VALUE = 20480;
    const std::vector<uint64_t> layerSizes = {12288, 5000, 3192};
    std::vector<std::string> keys;
    std::vector<std::vector<uint64_t>> addresses;
    std::vector<std::vector<uint64_t>> sizes;
    std::vector<std::pair<uint64_t, uint64_t>> firstExtents;
    for (uint64_t i = 0; i < 48; ++i) {
        const std::string key = "key-" + std::to_string(i);
        const uint64_t first = i % 3 == 0 ? 4096 * (1 + i % 4) : VALUE;
        const uint64_t fileOffset = i % 3 == 0 ? 4096 + (i + 1) * 65536 - first : 4096 + i * 65536 + 4096;
        const uint64_t second = 4096 + (64 + i) * 65536 + 4096;
        if (i % 3 == 0) {
            Script(key, {{fileOffset, first}, {second, VALUE - first}});
        } else {
            Script(key, {{fileOffset, VALUE}});
        }
        keys.push_back(key);
        const uint64_t base = i * 65536;
        addresses.push_back({memory_.Addr(base), memory_.Addr(base + 16384), memory_.Addr(base + 24576)});
        sizes.push_back(layerSizes);
    }
    ASSERT_EQ(Manager()->BatchDirectRead(keys, addresses, sizes), 0) << LogCapture::All();
    for (uint64_t i = 0; i < 48; ++i) {
        SCOPED_TRACE(keys[i]);
        const uint64_t first = i % 3 == 0 ? 4096 * (1 + i % 4) : VALUE;
        const uint64_t fileOffset = i % 3 == 0 ? 4096 + (i + 1) * 65536 - first : 4096 + i * 65536 + 4096;
        const uint64_t second = 4096 + (64 + i) * 65536 + 4096;
        // The value's bytes as the engine would return them, in order.
        std::vector<uint8_t> value;
        for (uint64_t b = 0; b < VALUE; ++b) {
            value.push_back(DiskByte(b < first ? fileOffset + b : second + (b - first)));
        }
        const uint64_t base = i * 65536;
        EXPECT_EQ(std::memcmp(memory_.Data() + base, value.data(), 12288), 0);
        EXPECT_EQ(std::memcmp(memory_.Data() + base + 16384, value.data() + 12288, 5000), 0);
        EXPECT_EQ(std::memcmp(memory_.Data() + base + 24576, value.data() + 17288, 3192), 0);
        EXPECT_EQ(memory_.Data()[base + 12288], AlignedBuffer::SENTINEL);
        EXPECT_EQ(memory_.Data()[base + 16384 + 5000], AlignedBuffer::SENTINEL);
    }
}

TEST_P(DirectReadTest, LayersAskingForMoreThanTheExtentsHoldFail)
{
    Script("short1", {{8192, 4096}});
    Script("short2", {{131072, 4096}, {139264, 1024}});  // the end of region 1, then region 2
    LogCapture logs;
    EXPECT_EQ(Manager()->DirectRead("short1", {memory_.Addr(0), memory_.Addr(8192)}, {4096, 4096}), 1);
    EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, "Nds read key@short1 failed, device: 0"), 1u);
    EXPECT_EQ(Manager()->BatchDirectRead({"short2"}, {{memory_.Addr(0)}}, {{8192}}), 1);
    EXPECT_EQ(Manager()->BatchDirectRead({"short1", "short2"}, {{memory_.Addr(0)}, {memory_.Addr(16384)}},
                                         {{4097}, {5120}}),
              1);
    EXPECT_GE(LogCapture::Count(TROVE_LOG_ERROR, "Layer sizes exceed the stored value"), 3u);
    // Reading exactly what is stored works.
    EXPECT_EQ(Manager()->BatchDirectRead({"short2"}, {{memory_.Addr(0), memory_.Addr(8192)}}, {{4096, 1024}}), 0);
    ExpectDiskBytes(8192, 1024, 139264);
}

TEST_P(DirectReadTest, ZeroSizedLayersAreSkipped)
{
    Script("z", {{8192, 4096}});
    ASSERT_EQ(Manager()->BatchDirectRead({"z"}, {{memory_.Addr(0), memory_.Addr(8192), memory_.Addr(16384)}},
                                         {{0, 4096, 0}}),
              0);
    ExpectDiskBytes(8192, 4096, 8192);
    EXPECT_EQ(memory_.Data()[0], AlignedBuffer::SENTINEL);
    EXPECT_EQ(memory_.Data()[16384], AlignedBuffer::SENTINEL);
}

struct FaultCase {
    const char *name;
    NdsFault fault;
    bool batch;  // through BatchDirectRead (else DirectRead)
    const char *message;
};

TEST_P(DirectReadTest, ShortReadsAndInjectedErrorsFailTheRead)
{
    Script("f", {{8192, 8192}});
    std::vector<FaultCase> cases = {
        {"short piece", NDS_FAULT_READ_SHORT, false, "Nds batch read failed."},
        {"failed piece", NDS_FAULT_READ_ERROR, false, "Nds batch read failed."},
    };
    if (Uring()) {
        cases.push_back({"short batch", NDS_FAULT_READV_SHORT, true, "Nds batch read returned"});
        cases.push_back({"failed batch", NDS_FAULT_READV_ERROR, true, "Assert readRet >= 0"});
    } else {
        cases.push_back({"short piece in a batch", NDS_FAULT_READ_SHORT, true, "Nds batch read failed."});
        cases.push_back({"failed piece in a batch", NDS_FAULT_READ_ERROR, true, "Nds batch read failed."});
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        NdsHooks::Get().inject(c.fault, 1, 1);
        const int32_t ret = c.batch
                                ? Manager()->BatchDirectRead({"f"}, {{memory_.Addr(0), memory_.Addr(4096)}}, {{4096, 4096}})
                                : Manager()->DirectRead("f", {memory_.Addr(0), memory_.Addr(4096)}, {4096, 4096});
        EXPECT_EQ(ret, 1);
        EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, c.message), 1u) << LogCapture::All();
        NdsHooks::Get().clear();
        // The fault was one call only: the next read works.
        EXPECT_EQ(Manager()->DirectRead("f", {memory_.Addr(0), memory_.Addr(4096)}, {4096, 4096}), 0);
        ExpectDiskBytes(0, 8192, 8192);
    }
}

TEST_P(DirectReadTest, DestinationOutsideRegisteredMemoryFails)
{
    Script("u", {{8192, 4096}});
    AlignedBuffer unregistered(4096);
    EXPECT_EQ(Manager()->DirectRead("u", {unregistered.Addr()}, {4096}), 1);
    EXPECT_EQ(Manager()->BatchDirectRead({"u"}, {{unregistered.Addr()}}, {{4096}}), 1);
    EXPECT_EQ(unregistered.Data()[0], AlignedBuffer::SENTINEL);
}

struct RejectCase {
    const char *name;
    std::vector<std::string> keys;
    std::vector<std::vector<uint64_t>> addresses;
    std::vector<std::vector<uint64_t>> sizes;
    bool direct;  // single-key DirectRead with keys[0], addresses[0], sizes[0]
    std::string message;
};

TEST_P(DirectReadTest, RequestsOutsideTheLimitsAreRejectedBeforeAnyRead)
{
    Script("ok", {{8192, 16}});
    Script("wide", {{16384, 255 * 16}});
    const uint64_t a = memory_.Addr(0);
    std::vector<RejectCase> cases = {
        {"empty key", {""}, {{a}}, {{4096}}, true, "Invalid param, key's len (0) is not between 1 and 256"},
        {"key of 257 bytes", {std::string(257, 'k')}, {{a}}, {{4096}}, true,
         "Invalid param, key's len (257) is not between 1 and 256"},
        {"no layer", {"ok"}, {{}}, {{}}, true, "Layer number is 0 or exceeds the limit of 255"},
        {"256 layers", {"ok"}, {std::vector<uint64_t>(256, a)}, {std::vector<uint64_t>(256, 16)}, true,
         "Layer number is 0 or exceeds the limit of 255"},
        {"sizes list shorter", {"ok"}, {{a, a}}, {{4096}}, true, "Unmatched number of layers, offsets and sizes"},
        {"no key", {}, {}, {}, false, "Batch size is 0 or exceeds the limit of 512"},
        {"513 keys", std::vector<std::string>(513, "ok"), std::vector<std::vector<uint64_t>>(513, {a}),
         std::vector<std::vector<uint64_t>>(513, {16}), false, "Batch size is 0 or exceeds the limit of 512"},
        {"key lists of different lengths", {"ok"}, {{a, a}}, {{16}}, false,
         "Unmatched number of layers, offsets and sizes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        const int32_t ret = c.direct ? Manager()->DirectRead(c.keys[0], c.addresses[0], c.sizes[0])
                                     : Manager()->BatchDirectRead(c.keys, c.addresses, c.sizes);
        EXPECT_EQ(ret, 1);
        EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, c.message), 1u) << LogCapture::All();
    }
    EXPECT_EQ(fake_->FakeCaskCalls("CaskBatchGetKeyDiskAddr"), 0u);
    EXPECT_TRUE(Recorder::Get().singles.empty());
    EXPECT_TRUE(Recorder::Get().batches.empty());
    // 512 keys and 255 layers are inside the limits.
    std::vector<std::vector<uint64_t>> separate;
    for (uint64_t i = 0; i < 512; ++i) {
        separate.push_back({memory_.Addr(65536 + 16 * i)});
    }
    EXPECT_EQ(Manager()->BatchDirectRead(std::vector<std::string>(512, "ok"), separate,
                                         std::vector<std::vector<uint64_t>>(512, {16})),
              0);
    ExpectDiskBytes(65536 + 16 * 511, 16, 8192);
    std::vector<uint64_t> layers;
    for (uint64_t i = 0; i < 255; ++i) {
        layers.push_back(memory_.Addr(16 * i));
    }
    EXPECT_EQ(Manager()->DirectRead("wide", layers, std::vector<uint64_t>(255, 16)), 0);
    ExpectDiskBytes(0, 4080, 16384);
}

TEST_P(DirectReadTest, EngineAnswersThatForbidAReadFailIt)
{
    Script("good", {{8192, 4096}});
    KeyAddrInfo elsewhere = MakeKeyAddr("/not/a/configured/disk", {{0, 4096}});
    fake_->FakeCaskSetKeyAddr("elsewhere", &elsewhere);
    const uint64_t a = memory_.Addr(0);
    {
        LogCapture logs;
        EXPECT_EQ(Manager()->DirectRead("absent", {a}, {4096}), 1);
        EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, "Cask get disk addr info failed, key@absent, ret: 0"), 1u);
        EXPECT_EQ(Manager()->BatchDirectRead({"good", "absent"}, {{a}, {a}}, {{4096}, {4096}}), 1);
        EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, "Cask get keyAddrInfo failed, ret: 2"), 1u);
        EXPECT_EQ(Manager()->BatchDirectRead({"elsewhere"}, {{a}}, {{4096}}), 1);
        EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, "Cask get invalid disk path: /not/a/configured/disk, env "
                                                     "TROVE_CASK_DISKS may not be set correctly."),
                  1u);
    }
    {
        LogCapture logs;
        fake_->FakeCaskFailCalcLocationAt(2, 9);
        EXPECT_EQ(Manager()->BatchDirectRead({"good", "good"}, {{a}, {a}}, {{4096}, {4096}}), 1);
        EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, "CalcLocation failed with returned status 9"), 1u);
        fake_->FakeCaskFailCalcLocationAt(1, 11);
        EXPECT_EQ(Manager()->DirectRead("good", {a}, {4096}), 1);
        EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, "CalcLocation failed with returned status 11"), 1u);
    }
    {
        LogCapture logs;
        fake_->FakeCaskSetStatus("CaskBatchGetKeyDiskAddr", 3);
        EXPECT_EQ(Manager()->BatchDirectRead({"good"}, {{a}}, {{4096}}), 1);
        EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, "Cask get key disk addr info failed, ret: 3"), 1u);
        EXPECT_EQ(Manager()->DirectRead("good", {a}, {4096}), 1);
        EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, "Cask get disk addr info failed, key@good, ret: 3"), 1u);
        fake_->FakeCaskSetStatus("CaskBatchGetKeyDiskAddr", 0);
    }
    // A failing key does not stop the others: their bytes arrive.
    std::memset(memory_.Data(), 0, 8192);
    EXPECT_EQ(Manager()->BatchDirectRead({"absent", "good"}, {{a}, {memory_.Addr(4096)}}, {{4096}, {4096}}), 1);
    ExpectDiskBytes(4096, 4096, 8192);
}

// Whatever happened on disk between the engine handing out an address and the read ending, the read
// is checked against the record there: a region reclaimed, or reused for another key, or bytes
// corrupted on disk are never reported as the value.
TEST_P(DirectReadTest, ReadsThatNoLongerMatchTheirRecordAreNotServed)
{
    struct Change {
        const char *name;
        std::function<void(uint32_t region, uint64_t value)> apply;
    };
    auto flip = [&](uint64_t offset) {
        const int fd = open(disk_.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        uint8_t byte = 0;
        ASSERT_EQ(pread(fd, &byte, 1, static_cast<off_t>(offset)), 1);
        byte ^= 0x40;
        ASSERT_EQ(pwrite(fd, &byte, 1, static_cast<off_t>(offset)), 1);
        close(fd);
    };
    const std::vector<Change> changes = {
        {"region reclaimed",
         [&](uint32_t region, uint64_t) {
             const std::vector<uint8_t> zero(64, 0);
             const int fd = open(disk_.c_str(), O_RDWR);
             ASSERT_GE(fd, 0);
             EXPECT_EQ(pwrite(fd, zero.data(), zero.size(), static_cast<off_t>(format_->RegionBase(region))), 64);
             close(fd);
         }},
        {"region reused for another key",
         [&](uint32_t region, uint64_t value) {
             format_->Reuse(region);
             format_->Place("newcomer-" + std::to_string(region), {{value, 8192}});
         }},
        {"value corrupted on disk", [&](uint32_t, uint64_t value) { flip(value + 5000); }},
        {"record header corrupted on disk", [&](uint32_t, uint64_t value) { flip(value - 512 + 70); }},
    };
    Script("steady", {{8192, 8192}});
    for (uint32_t c = 0; c < changes.size(); ++c) {
        SCOPED_TRACE(changes[c].name);
        const uint32_t region = c + 1;
        const uint64_t value = format_->RegionBase(region) + 4096;
        const std::string key = "victim-" + std::to_string(c);
        Script(key, {{value, 8192}});
        ASSERT_EQ(Manager()->DirectRead(key, {memory_.Addr(0)}, {8192}), 0) << LogCapture::All();
        changes[c].apply(region, value);
        LogCapture logs;
        EXPECT_EQ(Manager()->DirectRead(key, {memory_.Addr(0)}, {8192}), 1);
        EXPECT_EQ(Manager()->BatchDirectRead({"steady", key}, {{memory_.Addr(16384)}, {memory_.Addr(0)}}, {{8192}, {8192}}),
                  1);
        EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, "Nds read of key@" + key + " is not served"), 2u)
            << LogCapture::All();
        // The other key of the batch is unaffected.
        EXPECT_EQ(Manager()->BatchDirectRead({"steady"}, {{memory_.Addr(16384)}}, {{8192}}), 0);
        ExpectDiskBytes(16384, 8192, 8192);
    }
}

// Long layer lists: the io_uring path cuts them into consecutive submissions of at most 4095
// entries; the pool path queues one piece per layer.
TEST_P(DirectReadTest, LongLayerListsAreCutIntoBoundedSubmissions)
{
    constexpr size_t LAYERS = 5000;
    constexpr uint64_t LAYER = 512;
    const KeyAddrInfo info = MakeKeyAddr(disk_, {{4096, LAYERS * LAYER}});
    std::vector<uint64_t> addresses;
    for (size_t i = 0; i < LAYERS; ++i) {
        addresses.push_back(memory_.Addr(i * 1024));
    }
    const std::vector<uint64_t> sizes(LAYERS, LAYER);
    if (Uring()) {
        EXPECT_EQ(Manager()->IOURingSingleRead(info, addresses, sizes), static_cast<int64_t>(LAYERS * LAYER));
        ASSERT_EQ(Recorder::Get().batches.size(), 2u);
        EXPECT_EQ(Recorder::Get().batches[0].entries.size(), 4095u);
        EXPECT_EQ(Recorder::Get().batches[0].fileOffset, 4096);
        EXPECT_EQ(Recorder::Get().batches[1].entries.size(), LAYERS - 4095);
        EXPECT_EQ(Recorder::Get().batches[1].fileOffset, static_cast<int64_t>(4096 + 4095 * LAYER));
    } else {
        auto results = std::make_shared<TaskResults>();
        EXPECT_EQ(Manager()->SingleRead(info, addresses, sizes, results), static_cast<int64_t>(LAYERS * LAYER));
        EXPECT_EQ(results->tasks, LAYERS);
        EXPECT_TRUE(results->Wait(std::chrono::seconds(60), nullptr));
        EXPECT_EQ(results->failed.load(), 0u);
        EXPECT_EQ(Recorder::Get().SortedSingles().size(), LAYERS);
    }
    for (size_t i = 0; i < LAYERS; ++i) {
        ASSERT_EQ(FirstDiskMismatch(memory_.Data() + i * 1024, LAYER, 4096 + i * LAYER), -1) << "layer " << i;
        ASSERT_EQ(memory_.Data()[i * 1024 + LAYER], AlignedBuffer::SENTINEL) << "layer " << i;
    }
}

// A piece the read pool cannot take is counted as failed at once: the read ends instead of waiting.
TEST_P(DirectReadTest, PiecesRefusedByAFullPoolFailTheReadWithoutWaiting)
{
    Script("q", {{8192, 8192}});
    vor::trove::ExecutorService *pool = Manager()->ReadPool();
    ASSERT_NE(pool, nullptr);
    const uint16_t workers = pool->ThreadCount();
    // Shared with the blocked workers, which may still be inside the latches when the test ends.
    auto started = std::make_shared<std::latch>(workers);
    auto release = std::make_shared<std::latch>(1);
    for (uint16_t i = 0; i < workers; ++i) {
        ASSERT_TRUE(pool->Execute([started, release]() {
            started->count_down();
            release->wait();
        }));
    }
    started->wait();
    uint32_t queued = 0;
    while (pool->Execute([]() {})) {
        ++queued;
    }
    EXPECT_EQ(queued, NdsManager::READ_POOL_CAPACITY);
    LogCapture logs;
    EXPECT_EQ(Manager()->DirectRead("q", {memory_.Addr(0), memory_.Addr(4096)}, {4096, 4096}), 1);
    EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, "Nds batch read failed."), 1u);
    if (!Uring()) {
        EXPECT_EQ(Manager()->BatchDirectRead({"q"}, {{memory_.Addr(0)}}, {{8192}}), 1);
    }
    release->count_down();
    EXPECT_EQ(memory_.Data()[0], AlignedBuffer::SENTINEL);
}

// Holds every worker of the read pool in a task until Release, so that tasks queued meanwhile wait.
class PoolHold {
public:
    explicit PoolHold(vor::trove::ExecutorService *pool)
        : pool_(pool), started_(std::make_shared<std::latch>(pool->ThreadCount())),
          release_(std::make_shared<std::latch>(1))
    {
        for (uint16_t i = 0; i < pool_->ThreadCount(); ++i) {
            EXPECT_TRUE(pool_->Execute([started = started_, release = release_]() {
                started->count_down();
                release->wait();
            }));
        }
        started_->wait();
    }
    ~PoolHold() { Release(); }
    void Release()
    {
        if (!released_) {
            released_ = true;
            release_->count_down();
        }
    }
    // Returns once every task queued before this call has ended: all workers meet in one task each.
    static void Drain(vor::trove::ExecutorService *pool)
    {
        auto meet = std::make_shared<std::latch>(pool->ThreadCount() + 1);
        for (uint16_t i = 0; i < pool->ThreadCount(); ++i) {
            ASSERT_TRUE(pool->Execute([meet]() { meet->arrive_and_wait(); }));
        }
        meet->arrive_and_wait();
    }

private:
    vor::trove::ExecutorService *pool_;
    std::shared_ptr<std::latch> started_;
    std::shared_ptr<std::latch> release_;
    bool released_ = false;
};

// Runs `read` on another thread; its result, or nullopt when it has not returned within a minute
// (the read is then still blocked; the caller must release what blocks it).
std::optional<int32_t> BoundedCall(std::function<int32_t()> read, std::thread &runner,
                                   std::shared_ptr<std::atomic<int32_t>> &result)
{
    result = std::make_shared<std::atomic<int32_t>>(-100);
    auto done = std::make_shared<std::latch>(1);
    runner = std::thread([read, result, done]() {
        result->store(read());
        done->count_down();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done->try_wait() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    if (!done->try_wait()) {
        return std::nullopt;
    }
    return result->load();
}

// A read whose pieces (or checks) cannot start gives up after the stall limit with an ERROR line;
// the pieces cancelled then never run, so the caller's memory is not written after the failure.
TEST_P(DirectReadTest, AReadThatMakesNoProgressGivesUpAndItsCancelledPiecesNeverWrite)
{
    Script("k", {{8192, 8192}});
    vor::trove::ExecutorService *pool = Manager()->ReadPool();
    ASSERT_NE(pool, nullptr);
    Manager()->SetReadStallLimit(std::chrono::milliseconds(20));
    const uint64_t a = memory_.Addr(0);
    const std::vector<std::function<int32_t()>> calls = {
        [&] { return Manager()->DirectRead("k", {a}, {8192}); },
        [&] { return Manager()->BatchDirectRead({"k"}, {{a}}, {{8192}}); },
    };
    for (size_t c = 0; c < calls.size(); ++c) {
        SCOPED_TRACE(c);
        std::memset(memory_.Data(), AlignedBuffer::SENTINEL, 8192);
        PoolHold hold(pool);
        LogCapture logs;
        std::thread runner;
        std::shared_ptr<std::atomic<int32_t>> result;
        const std::optional<int32_t> ret = BoundedCall(calls[c], runner, result);
        hold.Release();
        runner.join();
        ASSERT_TRUE(ret.has_value()) << "the read waited without bound";
        EXPECT_EQ(*ret, 1);
        EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, "made no progress for 20 ms"), 1u);
        PoolHold::Drain(pool);
        // DirectRead reads on the pool on either path; the io_uring batch reads on the calling thread
        // and only its check was cancelled.
        if (!Uring() || c == 0) {
            EXPECT_EQ(memory_.Data()[0], AlignedBuffer::SENTINEL) << "a cancelled piece wrote after the failure";
        }
        EXPECT_FALSE(Manager()->MayStillBeWritten({{a}}, {{8192}}));
    }
    Manager()->SetReadStallLimit(NdsManager::DEFAULT_READ_STALL);
    EXPECT_EQ(Manager()->BatchDirectRead({"k"}, {{a}}, {{8192}}), 0);
    ExpectDiskBytes(0, 8192, 8192);
}

// A piece blocked inside the device when its read gives up may still write its destination. Until
// it ends, that memory is neither read into again, nor filled by the fallback, nor unregistered,
// and the manager keeps what the piece uses.
std::shared_ptr<std::latch> gDeviceEntered;
std::shared_ptr<std::latch> gDeviceRelease;

int64_t BlockedDeviceRead(NdsFileid file, void *base, int64_t offset, uint64_t count, int64_t fileOffset)
{
    gDeviceEntered->count_down();
    gDeviceRelease->wait();
    return NdsHooks::Get().read(file, base, offset, count, fileOffset);
}

TEST_P(DirectReadTest, APieceStuckInTheDeviceFencesItsDestinationUntilItEnds)
{
    Script("k", {{8192, 8192}});
    gDeviceEntered = std::make_shared<std::latch>(1);
    gDeviceRelease = std::make_shared<std::latch>(1);
    NdsApi::pNdsRead = &BlockedDeviceRead;
    const uint64_t a = memory_.Addr(0);
    LogCapture logs;
    // On a loaded machine the pool may not start the piece within the stall limit; the read then
    // gives up with its piece cancelled before it began, which fences nothing. Try again with a
    // longer limit until a piece was inside the device when the read gave up.
    bool stuck = false;
    for (int64_t limitMs = 20; limitMs <= 20480 && !stuck; limitMs *= 2) {
        Manager()->SetReadStallLimit(std::chrono::milliseconds(limitMs));
        std::thread runner;
        std::shared_ptr<std::atomic<int32_t>> result;
        // DirectRead reads through the pool on either path.
        const std::optional<int32_t> ret = BoundedCall([&] { return Manager()->DirectRead("k", {a}, {8192}); },
                                                       runner, result);
        if (!ret.has_value()) {
            gDeviceRelease->count_down();
            runner.join();
            FAIL() << "the read waited without bound";
        }
        runner.join();
        EXPECT_EQ(*ret, 1);
        stuck = Manager()->MayStillBeWritten({{a}}, {{8192}});
    }
    ASSERT_TRUE(stuck) << "no piece ever reached the device before its read gave up";
    gDeviceEntered->wait();
    EXPECT_TRUE(Manager()->MayStillBeWritten({{a + 4096}}, {{1}}));
    EXPECT_FALSE(Manager()->MayStillBeWritten({{a + 8192}}, {{4096}}));
    EXPECT_EQ(Manager()->UnRegisterMemory(memory_.Data(), memory_.Size()), 1);
    NdsApi::pNdsRead = &Recorder::Read;
    EXPECT_EQ(Manager()->BatchDirectRead({"k"}, {{a}}, {{8192}}), 1);
    EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, "Nds read refused"), 1u);
    gDeviceRelease->count_down();
    PoolHold::Drain(Manager()->ReadPool());
    EXPECT_FALSE(Manager()->MayStillBeWritten({{a}}, {{8192}}));
    Manager()->SetReadStallLimit(NdsManager::DEFAULT_READ_STALL);
    EXPECT_EQ(Manager()->BatchDirectRead({"k"}, {{a}}, {{8192}}), 0);
    ExpectDiskBytes(0, 8192, 8192);
    EXPECT_EQ(Manager()->UnRegisterMemory(memory_.Data(), memory_.Size()), 0);
}

// SingleRead reports what it queued; the counters account for every piece.
TEST_P(DirectReadTest, SingleReadCountsEveryQueuedPiece)
{
    const KeyAddrInfo info = MakeKeyAddr(disk_, {{8192, 6144}, {40960, 2048}});
    auto results = std::make_shared<TaskResults>();
    EXPECT_EQ(Manager()->SingleRead(info, {memory_.Addr(0), memory_.Addr(4096)}, {4096, 4096}, results), 8192);
    EXPECT_EQ(results->tasks, 3u);
    EXPECT_TRUE(results->Wait(std::chrono::seconds(60), nullptr));
    EXPECT_EQ(results->succeeded.load(), 3u);
    EXPECT_EQ(results->failed.load(), 0u);
    ExpectDiskBytes(0, 6144, 8192);
    ExpectDiskBytes(6144, 2048, 40960);
}

}  // namespace
}  // namespace trove_test

namespace trove_test {
namespace {

// Exit on another thread while a direct read is inside the engine binding (between the engine's
// location answer and its disk-address answer): exit must wait for the read before it unloads the
// engine, and the read must finish on a loaded engine.
using vor::trove::DlCaskSdkApi;
using vor::trove::EngineCallGate;
decltype(DlCaskSdkApi::pCaskCalcLocation) gRealCalcLocation = nullptr;
std::thread gExitThread;
std::atomic<bool> gExitDone{false};

int32_t CalcLocationThenExit(uint64_t cacheId, uint64_t hash, ObjLocation *location)
{
    const int32_t ret = gRealCalcLocation(cacheId, hash, location);
    gExitThread = std::thread([] {
        TroveKvCacheExit();
        gExitDone.store(true);
    });
    // Until exit has finished, or has closed the gate and waits for this call.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gExitDone.load() && !(!EngineCallGate::Instance().IsOpen() && EngineCallGate::Instance().Inside() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    return ret;
}

TEST_P(DirectReadTest, ExitWaitsForADirectReadInsideTheEngine)
{
    Script("k", {{8192, 4096}});
    gRealCalcLocation = DlCaskSdkApi::pCaskCalcLocation;
    gExitDone.store(false);
    DlCaskSdkApi::pCaskCalcLocation = &CalcLocationThenExit;
    const uint64_t a = memory_.Addr(0);
    const int32_t ret = GetParam() == Path::Pool ? Manager()->DirectRead("k", {a}, {4096})
                                                 : Manager()->BatchDirectRead({"k"}, {{a}}, {{4096}});
    gExitThread.join();
    EXPECT_TRUE(gExitDone.load());
    EXPECT_EQ(ret, 0);
    ExpectDiskBytes(0, 4096, 8192);
    EXPECT_FALSE(DlCaskSdkApi::Loaded());
    // Once exit is done, direct reads are refused.
    EXPECT_EQ(Manager()->DirectRead("k", {a}, {4096}), 1);
}

}  // namespace
}  // namespace trove_test
