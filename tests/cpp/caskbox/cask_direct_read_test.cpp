// Batch gets of whole values: with direct reads (O_DIRECT on io_uring, the default) and with
// positional reads through the page cache, into caller buffers of every alignment and into engine
// buffers; values spanning two regions; values of several read pieces, also from concurrent batches; regions reclaimed while batches read them; corrupted data
// on disk; engine buffers reused after they are given back.
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cask_test_util.h"

using namespace casktest;

namespace {

// Fill byte for every Slot; any byte that differs from it after a read means the read wrote
// outside its destination.
constexpr char kGuard = 0x5a;
// With this slack on each side, a Slot keeps at least 8192 guard bytes before its destination, and
// more than 4096 after it, for any skew below 4096.
constexpr size_t kSlack = 8192;  // guard bytes around each destination

// One read mode per test pass; `direct` is put into CASKBOX_DIRECT_READS before the engine starts.
struct Mode {
    const char *name;
    const char *direct;  // CASKBOX_DIRECT_READS
};
// Tests that loop over these run twice, once reading with O_DIRECT and once through the page
// cache, and restart the engine for each pass.
const Mode kModes[] = {{"direct", "1"}, {"page cache", "0"}};

class DirectReadTest : public CaskTest {
protected:
    // The variable is set before StartWith, so the engine started there gets the mode chosen for
    // this pass.
    void StartMode(const Mode &mode, const EngineSettings &s) {
        setenv("CASKBOX_DIRECT_READS", mode.direct, 1);
        StartWith(s);
    }
    // Unsets the variable after the base teardown, so a mode set by one test does not carry into
    // the next.
    void TearDown() override {
        CaskTest::TearDown();
        unsetenv("CASKBOX_DIRECT_READS");
    }
};

// One caller destination at a chosen distance from a 4096 boundary, with guard bytes around it.
struct Slot {
    std::vector<char> memory;
    char *dest = nullptr;
    // The destination is the first 4096 boundary at or after base, plus skew. Example: skew 4095
    // and length 100 put dest at most 8192 + 4095 + 4095 bytes into a block of 100 + 20480, so
    // more than 4096 guard bytes remain after it.
    Slot(size_t length, size_t skew) : memory(length + 2 * kSlack + 4096, kGuard) {
        const uintptr_t base = reinterpret_cast<uintptr_t>(memory.data()) + kSlack;
        dest = reinterpret_cast<char *>((base + 4095) / 4096 * 4096 + skew);
    }
    // Refills the whole block, so that a Slot reused for the next batch is checked against fresh
    // guards.
    void Reset() { std::fill(memory.begin(), memory.end(), kGuard); }
    // With length 0, the whole block, destination included, must still hold guard bytes; this is
    // how the tests check that nothing was written into a slot whose key went to an engine buffer.
    bool GuardsIntact(size_t length) const {
        for (const char *p = memory.data(); p < dest; p++)
            if (*p != kGuard) return false;
        for (const char *p = dest + length; p < memory.data() + memory.size(); p++)
            if (*p != kGuard) return false;
        return true;
    }
};

}  // namespace

// Five sizes times three copies gives 15 keys per mode; every fourth key is read into an engine
// buffer and the rest into caller buffers at each of five skews.
TEST_F(DirectReadTest, EveryAlignmentSizeAndExtentCountReadsExactBytes) {
    const size_t sizes[] = {100, 4096, 5000, 40000, 61440};
    const size_t skews[] = {0, 1, 16, 512, 4095};
    for (const Mode &mode : kModes) {
        SCOPED_TRACE(mode.name);
        EngineSettings s;
        s.region = "64K";  // 40000-byte values span two regions every other time
        s.capacity = "4M";
        StartMode(mode, s);
        std::vector<std::string> keys;
        std::vector<uint64_t> lengths;
        for (size_t size : sizes) {
            for (int copy = 0; copy < 3; copy++) {
                // The key names the size and the copy, so CheckValue can tell a value that belongs
                // to a different key.
                keys.push_back(mode.name + std::string("/") + std::to_string(size) + "/" + std::to_string(copy));
                lengths.push_back(size);
                // The 2 given to MakeValue is what CheckValue must return for this value below.
                ASSERT_EQ(Put(keys.back(), MakeValue(keys.back(), 2, size)), CASK_OK);
            }
        }
        std::vector<const char *> ptrs;
        for (auto &k : keys) ptrs.push_back(k.c_str());
        std::vector<KeyAddrInfo> infos(keys.size());
        // The addresses are fetched only to count the values that span two regions.
        ASSERT_EQ(CaskBatchGetKeyDiskAddr(1, ptrs.data(), nullptr, static_cast<uint32_t>(keys.size()), infos.data()),
                  CASK_OK);
        int spanning = 0;
        for (auto &info : infos) spanning += info.extentCount == 2 ? 1 : 0;
        // Makes sure the layout really produced two-extent values; otherwise the test would pass
        // without ever reading across a region boundary.
        EXPECT_GT(spanning, 0);
        for (size_t skew : skews) {
            SCOPED_TRACE("skew " + std::to_string(skew));
            const uint32_t n = static_cast<uint32_t>(keys.size());
            std::vector<Slot> slots;
            std::vector<void *> bufs(n, nullptr);
            for (uint32_t i = 0; i < n; i++) {
                // Each key gets a Slot, even one headed for an engine buffer, so that its guards
                // can show the engine never wrote there.
                slots.emplace_back(lengths[i], skew);
                if (i % 4 != 3) bufs[i] = slots[i].dest;  // every fourth into an engine buffer
            }
            std::vector<uint64_t> reads(n, 0);
            std::vector<int32_t> results(n, -1);
            // On return, results[i] holds each key's status and reads[i] its byte count; bufs[i]
            // is set for the keys that were passed in as null.
            ASSERT_EQ(CaskBatchGet(1, ptrs.data(), n, nullptr, lengths.data(), nullptr, bufs.data(), reads.data(),
                                   results.data()),
                      CASK_OK);
            for (uint32_t i = 0; i < n; i++) {
                ASSERT_EQ(results[i], CASK_OK) << keys[i];
                EXPECT_EQ(reads[i], lengths[i]) << keys[i];
                EXPECT_EQ(CheckValue(keys[i], static_cast<char *>(bufs[i]), lengths[i]), 2) << keys[i];
                EXPECT_TRUE(slots[i].GuardsIntact(i % 4 == 3 ? 0 : lengths[i])) << keys[i];
                if (i % 4 == 3) {
                    // Engine buffers are handed out on 4096-byte boundaries.
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(bufs[i]) % 4096, 0u);
                    // Each engine buffer is given back one at a time, right after it is checked.
                    ASSERT_EQ(CaskBatchGetFree(1, &bufs[i], 1), CASK_OK);
                }
            }
        }
        // Shuts the engine down, so the next mode starts fresh.
        ASSERT_EQ(CaskExit(), CASK_OK);
    }
}

// Values of several read pieces, some spanning two regions, into caller buffers at every kind of
// distance from a cache line and a page (the bounced pieces are copied with aligned stores after a
// ragged head), and into engine buffers; one batch at a time, then batches from several threads at
// once, so that lanes, rings and bounce buffers are shared and reused between calls.
TEST_F(DirectReadTest, ValuesOfManyPiecesLandExactlyAtEveryOffset) {
    // These sizes fall around 512 KiB pieces: 1572964 is 3 × 524288 + 100, so it takes four
    // pieces, the last of them 100 bytes.
    const size_t sizes[] = {512 * 1024, 512 * 1024 + 1, 1000000, 1572964};
    // Skews on both sides of a 64-byte line and just short of a page.
    const size_t skews[] = {0, 1, 16, 48, 63, 64, 65, 4095};
    for (const Mode &mode : kModes) {
        SCOPED_TRACE(mode.name);
        EngineSettings s;
        s.region = "2M";  // the larger values continue in the next region every so often
        s.capacity = "64M";
        StartMode(mode, s);
        std::vector<std::string> keys;
        std::vector<uint64_t> lengths;
        for (size_t size : sizes) {
            for (int copy = 0; copy < 3; copy++) {
                keys.push_back(std::string("pieces/") + mode.direct + "/" + std::to_string(size) + "/" +
                               std::to_string(copy));
                lengths.push_back(size);
                ASSERT_EQ(Put(keys.back(), MakeValue(keys.back(), 3, size)), CASK_OK);
            }
        }
        const uint32_t n = static_cast<uint32_t>(keys.size());
        std::vector<const char *> ptrs;
        for (auto &k : keys) ptrs.push_back(k.c_str());
        std::vector<KeyAddrInfo> infos(n);
        ASSERT_EQ(CaskBatchGetKeyDiskAddr(1, ptrs.data(), nullptr, n, infos.data()), CASK_OK);
        int spanning = 0;
        for (auto &info : infos) spanning += info.extentCount == 2 ? 1 : 0;
        EXPECT_GT(spanning, 0);
        // One batch of every key; key i goes to an engine buffer when i % 3 == engineSlot.
        auto readAll = [&](size_t skew, uint32_t engineSlot) {
            std::vector<Slot> slots;
            std::vector<void *> bufs(n, nullptr);
            slots.reserve(n);
            for (uint32_t i = 0; i < n; i++) {
                slots.emplace_back(lengths[i], skew);
                // Keys where i % 3 equals engineSlot stay null and are read into engine buffers.
                if (i % 3 != engineSlot) bufs[i] = slots[i].dest;
            }
            std::vector<uint64_t> reads(n, 0);
            std::vector<int32_t> results(n, -1);
            ASSERT_EQ(CaskBatchGet(1, ptrs.data(), n, nullptr, lengths.data(), nullptr, bufs.data(), reads.data(),
                                   results.data()),
                      CASK_OK);
            for (uint32_t i = 0; i < n; i++) {
                ASSERT_EQ(results[i], CASK_OK) << keys[i];
                EXPECT_EQ(reads[i], lengths[i]) << keys[i];
                EXPECT_EQ(CheckValue(keys[i], static_cast<char *>(bufs[i]), lengths[i]), 3) << keys[i];
                const bool engine = i % 3 == engineSlot;
                EXPECT_TRUE(slots[i].GuardsIntact(engine ? 0 : lengths[i])) << keys[i];
                if (engine) {
                    ASSERT_EQ(CaskBatchGetFree(1, &bufs[i], 1), CASK_OK);
                }
            }
        };
        for (size_t skew : skews) {
            SCOPED_TRACE("skew " + std::to_string(skew));
            // A single batch at a time, with the keys where i % 3 == 2 going to engine buffers.
            readAll(skew, 2);
        }
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < 4; t++) {
            threads.emplace_back([&, t] {
                // Thread t, in round r, uses skew index (t*3 + r) % 8; for example thread 1 uses
                // 48, 63, 64 and 65. Thread 3 reuses thread 0's engine slot.
                for (int round = 0; round < 4; round++) readAll(skews[(t * 3 + round) % std::size(skews)], t % 3);
            });
        }
        for (auto &thread : threads) thread.join();
        ASSERT_EQ(CaskExit(), CASK_OK);
    }
}

TEST_F(DirectReadTest, BatchesRacingReclaimNeverSeeWrongBytes) {
    for (const Mode &mode : kModes) {
        SCOPED_TRACE(mode.name);
        EngineSettings s;
        s.region = "64K";
        // Eight 64 KiB regions against roughly 12 MB of puts, so regions are reclaimed again and
        // again while the readers run.
        s.capacity = "512K";
        StartMode(mode, s);
        std::atomic<int> written{0};
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> hits{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 2; r++) {
            readers.emplace_back([&, r] {
                // Each reader is seeded with its own index, so its key choices repeat from run to
                // run.
                std::mt19937 rng(r);
                constexpr uint32_t kBatch = 16;
                std::vector<Slot> slots;
                // Values reach at most 1000 + 46999 = 47999 bytes, so a 48000-byte Slot holds any
                // of them; the skew alternates between 0 and 16.
                for (uint32_t j = 0; j < kBatch; j++) slots.emplace_back(48000, j % 2 ? 16 : 0);
                while (!stop.load()) {
                    const int top = written.load();
                    // Spins until the first put has been published.
                    if (top == 0) continue;
                    std::vector<std::string> keys;
                    std::vector<const char *> ptrs;
                    std::vector<void *> bufs;
                    std::vector<uint64_t> lengths(kBatch, 0), reads(kBatch, 0);
                    std::vector<int32_t> results(kBatch, -1);
                    for (uint32_t j = 0; j < kBatch; j++) {
                        slots[j].Reset();
                        // Picks one of the 40 newest keys, clamped at key 0; the older ones among
                        // them are the most likely to be reclaimed mid-read.
                        const int i = std::max(0, top - 1 - static_cast<int>(rng() % 40));
                        keys.push_back("race" + std::to_string(i));
                        // Reader 1 reads only into engine buffers and reader 0 only into caller
                        // buffers.
                        bufs.push_back(r == 1 ? nullptr : slots[j].dest);
                    }
                    for (auto &k : keys) ptrs.push_back(k.c_str());
                    // Length 0: whole values; caller buffers hold the largest value written.
                    ASSERT_EQ(CaskBatchGet(1, ptrs.data(), kBatch, nullptr, lengths.data(), nullptr, bufs.data(),
                                           reads.data(), results.data()),
                              CASK_OK);
                    for (uint32_t j = 0; j < kBatch; j++) {
                        // Not found is allowed, because the key may have been evicted between the
                        // pick and the read.
                        ASSERT_TRUE(results[j] == CASK_OK || results[j] == CASK_ERR_NOT_FOUND) << results[j];
                        if (results[j] != CASK_OK) continue;
                        hits.fetch_add(1);
                        // The lengths were 0, so reads[j] is the only length there is and is what
                        // gets checked.
                        ASSERT_EQ(CheckValue(keys[j], static_cast<char *>(bufs[j]), reads[j]), 1) << keys[j];
                        if (r == 1) {
                            ASSERT_EQ(CaskBatchGetFree(1, &bufs[j], 1), CASK_OK);
                        } else {
                            ASSERT_TRUE(slots[j].GuardsIntact(reads[j])) << keys[j];
                        }
                    }
                }
            });
        }
        // 7919 scatters the sizes over 1000 to 47999 bytes, so values both fit inside a region and
        // cross into the next one.
        for (int i = 0; i < 500; i++) {
            std::string key = "race" + std::to_string(i);
            ASSERT_EQ(Put(key, MakeValue(key, 1, 1000 + (i * 7919) % 47000)), CASK_OK);
            // The count is published only after the put returns, so readers pick only keys that
            // were stored.
            written = i + 1;
        }
        stop = true;
        for (auto &t : readers) t.join();
        EXPECT_GT(hits.load(), 0u);
        CaskResourceInfo info {};
        ASSERT_EQ(CaskShowLocalCacheResource(&info), CASK_OK);
        // More than five evicted regions shows that the readers really overlapped with reclaim.
        EXPECT_GT(info.evictedRegions, 5u);
        ASSERT_EQ(CaskExit(), CASK_OK);
    }
}

// One flipped byte, in the first or in a later piece of the value, into every kind of destination:
// the value is reported corrupt, never served.
TEST_F(DirectReadTest, CorruptedValueOnDiskIsNeverServed) {
    enum class Dest { kUnaligned, kAligned, kEngine };
    struct Case {
        const char *label;
        uint64_t length;
        uint64_t flipAt;
        Dest dest;
    };
    // With 512 KiB pieces, 12345 falls in the first piece, 1400000 in the third and 600000 in the
    // second.
    const Case cases[] = {
        {"small, unaligned caller buffer", 20000, 12345, Dest::kUnaligned},
        {"small, engine buffer", 20000, 12345, Dest::kEngine},
        {"three pieces, unaligned caller buffer", 1500000, 1400000, Dest::kUnaligned},
        {"three pieces, aligned caller buffer", 1500000, 1400000, Dest::kAligned},
        {"three pieces, engine buffer", 1500000, 600000, Dest::kEngine},
    };
    EngineSettings settings;
    settings.region = "2M";
    settings.capacity = "32M";
    for (const Mode &mode : kModes) {
        StartMode(mode, settings);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(mode.name) + ": " + c.label);
            const std::string key = std::string("bad/") + mode.direct + "/" + c.label;
            ASSERT_EQ(Put(key, MakeValue(key, 1, c.length)), CASK_OK);
            const char *kp = key.c_str();
            KeyAddrInfo info {};
            ASSERT_EQ(CaskBatchGetKeyDiskAddr(1, &kp, nullptr, 1, &info), CASK_OK);
            ASSERT_EQ(info.status, CASK_OK);
            // The value may continue in a second extent.
            const uint64_t at = c.flipAt < info.length[0] ? info.offset[0] + c.flipAt
                                                          : info.offset[1] + (c.flipAt - info.length[0]);
            // Writes one byte straight into the cache file at the value's disk offset, without
            // going through the engine.
            const int fd = ::open(info.path, O_WRONLY);
            ASSERT_GE(fd, 0);
            const char flipped = 0x11;
            ASSERT_EQ(pwrite(fd, &flipped, 1, static_cast<off_t>(at)), 1);
            ::close(fd);
            // One extra byte, so that data() + 1 is an unaligned start that still has room for the
            // whole value.
            std::vector<char> unaligned(c.length + 1);
            std::unique_ptr<char, decltype(&std::free)> aligned(
                static_cast<char *>(std::aligned_alloc(4096, (c.length + 4095) / 4096 * 4096)), &std::free);
            void *dest = c.dest == Dest::kUnaligned ? unaligned.data() + 1
                         : c.dest == Dest::kAligned ? static_cast<void *>(aligned.get())
                                                    : nullptr;
            // Length 0 asks for the whole value.
            uint64_t length = 0, got = 0;
            int32_t result = -1;
            ASSERT_EQ(CaskBatchGet(1, &kp, 1, nullptr, &length, nullptr, &dest, &got, &result), CASK_OK);
            EXPECT_EQ(result, CASK_ERR_CORRUPT);
            // A corrupt value reports no bytes read, whatever destination it was given.
            EXPECT_EQ(got, 0u);
        }
        ASSERT_EQ(CaskExit(), CASK_OK);
    }
}

TEST_F(DirectReadTest, EngineBuffersAreReusedAndOnlyTheirOwnAddressesTaken) {
    // Default settings; the eight 30000-byte values are read whole, each into an engine buffer.
    StartWith({});
    constexpr uint32_t n = 8;
    std::vector<std::string> keys;
    std::vector<const char *> ptrs;
    for (uint32_t i = 0; i < n; i++) {
        keys.push_back("pool" + std::to_string(i));
        ASSERT_EQ(Put(keys.back(), MakeValue(keys.back(), 1, 30000)), CASK_OK);
    }
    for (auto &k : keys) ptrs.push_back(k.c_str());
    // Resets bufs to null each time, so every key is given a new engine buffer.
    auto batch = [&](std::vector<void *> *bufs) {
        bufs->assign(n, nullptr);
        std::vector<uint64_t> lengths(n, 0), reads(n, 0);
        std::vector<int32_t> results(n, -1);
        ASSERT_EQ(CaskBatchGet(1, ptrs.data(), n, nullptr, lengths.data(), nullptr, bufs->data(), reads.data(),
                               results.data()),
                  CASK_OK);
        for (uint32_t i = 0; i < n; i++) {
            ASSERT_EQ(results[i], CASK_OK);
            EXPECT_EQ(CheckValue(keys[i], static_cast<char *>((*bufs)[i]), reads[i]), 1);
        }
    };
    std::vector<void *> first, second;
    batch(&first);
    // Not the start of a buffer, or not the engine's: refused, and the buffer stays valid.
    void *inner = static_cast<char *>(first[0]) + 4096;
    int local = 0;
    void *foreign[2] = {inner, &local};
    // The call with both bad addresses returns a single error.
    EXPECT_EQ(CaskBatchGetFree(1, foreign, 2), CASK_ERR_UNKNOWN_ADDRESS);
    // The refused free left the first buffer's bytes intact and readable.
    EXPECT_EQ(CheckValue(keys[0], static_cast<char *>(first[0]), 30000), 1);
    ASSERT_EQ(CaskBatchGetFree(1, first.data(), n), CASK_OK);
    EXPECT_EQ(CaskBatchGetFree(1, first.data(), 1), CASK_ERR_UNKNOWN_ADDRESS);  // already given back
    batch(&second);
    std::set<void *> before(first.begin(), first.end());
    size_t reused = 0;
    for (void *b : second) reused += before.count(b);
    EXPECT_EQ(reused, n);  // every given-back buffer served the next batch
    ASSERT_EQ(CaskBatchGetFree(1, second.data(), n), CASK_OK);
}
