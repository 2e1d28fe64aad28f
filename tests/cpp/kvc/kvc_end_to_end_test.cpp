// libtrove_kvc as a host process uses it: the shared library over the real block-cache engine, with
// the engine's disk files in a private temporary directory. Values are checked byte for byte.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvc/dl_casksdk_api.h"
#include "kvc_test_support.h"
#include "trove_kvc.h"

namespace trove_test {
namespace {


// Path of the real engine in the build tree. SetUp skips the test when it is missing and also
// opens this same path with dlopen to keep the engine mapped, so both uses must name one file.
std::string EnginePath()
{
    return std::string(TROVE_BUILD_DIR) + "/lib/libcask_sdk.so";
}

// Value bytes derived from the key and a version, so a value read under the wrong key is caught.
std::vector<uint8_t> ValueFor(const std::string &key, size_t size, uint32_t version = 0)
{
    std::vector<uint8_t> value(size);
    // The seed mixes the key's hash with the version. Because the constant is multiplied by
    // version + 1, two versions of one key start from different states, as do two keys.
    uint64_t state = std::hash<std::string>{}(key) ^ (0x9E3779B97F4A7C15ull * (version + 1));
    for (size_t i = 0; i < size; ++i) {
        // Each step shifts and xors the 64-bit state, and the low byte becomes the next value
        // byte. The stream is therefore fixed for a given key and version, so any check can
        // rebuild the expected bytes instead of keeping them.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        value[i] = static_cast<uint8_t>(state);
    }
    return value;
}

class KvcEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A missing engine makes the test a skip rather than a failure, so builds without the
        // engine still pass this suite.
        if (access(EnginePath().c_str(), R_OK) != 0) {
            GTEST_SKIP() << "the block-cache engine is not built: " << EnginePath();
        }
        // The engine keeps some process-wide state for as long as it is mapped; exit unloads it, which
        // would hand that state to the leak checker once per cycle. Holding our own reference keeps
        // the engine mapped between cycles, as in a host that also uses it directly.
        static void *keepEngine = dlopen(EnginePath().c_str(), RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(keepEngine, nullptr) << dlerror();
        // An empty path would place the disk files at the filesystem root, for example
        // "/disk0.cask".
        ASSERT_FALSE(dir_.Path().empty());
        // Two disk files go in one comma-separated list. ResourceQueryReportsTheConfiguredDisks
        // expects exactly these two names back from the library.
        disks_ = dir_.Path() + "/disk0.cask," + dir_.Path() + "/disk1.cask";
        // All variables are set before TroveKvCacheInit at the end of SetUp. They stay set until
        // TearDown clears env_, which it does only after exit.
        env_.emplace_back("CASKBOX_DISKS", disks_);
        env_.emplace_back("CASKBOX_FILE_CAPACITY", "128M");
        env_.emplace_back("CASKBOX_REGION_SIZE", "4M");
        env_.emplace_back("CASKBOX_LOG_DIR", dir_.Path("log"));
#ifdef __SANITIZE_THREAD__
        // The thread sanitizer's dlopen interceptor loads on the library's behalf, so the library's
        // own $ORIGIN search path does not apply; name the engine by its full path instead.
        vor::trove::DlCaskSdkApi::gCaskSdkLibName = EnginePath();
#endif
        // Every test starts with the library running. TearDown's unconditional exit balances this
        // init.
        ASSERT_EQ(TroveKvCacheInit(-1), 0);
    }

    void TearDown() override
    {
        // Exit runs before env_ is cleared, so the engine stops while its environment is still in
        // place.
        TroveKvCacheExit();
        env_.clear();
    }

    // Builds keys from the prefix plus a running index. For example, Keys("batch-", 3) gives
    // batch-0, batch-1 and batch-2.
    static std::vector<std::string> Keys(const std::string &prefix, size_t count)
    {
        std::vector<std::string> keys(count);
        for (size_t i = 0; i < count; ++i) {
            keys[i] = prefix + std::to_string(i);
        }
        return keys;
    }
    // The returned pointers point into the strings of `keys`. That vector must outlive them and
    // must not change size while they are in use.
    static std::vector<const char *> Pointers(const std::vector<std::string> &keys)
    {
        std::vector<const char *> pointers(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            pointers[i] = keys[i].c_str();
        }
        return pointers;
    }

    TempDir dir_{"trove_kvc_e2e"};
    std::string disks_;
    std::deque<ScopedEnv> env_;  // never moves its elements
};

TEST_F(KvcEndToEndTest, SingleKeysRoundTripAtRegionAndPageEdges)
{
    // The sizes cover one byte, one byte below a 4096-byte page, exactly a page, one byte above
    // it, and 1 << 20 = 1048576 bytes.
    for (size_t size : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{1} << 20}) {
        SCOPED_TRACE(size);
        const std::string key = "single-" + std::to_string(size);
        const std::vector<uint8_t> value = ValueFor(key, size);
        ASSERT_EQ(TroveKvCachePut(key.c_str(), value.data(), size, 0), 0);
        EXPECT_TRUE(TroveKvCacheExist(key.c_str(), 0));
        // Starting from all ones shows that GetLength really wrote the length.
        uint64_t length = ~0ull;
        ASSERT_EQ(TroveKvCacheGetLength(key.c_str(), &length, 0), 0);
        EXPECT_EQ(length, size);
        std::vector<uint8_t> read(size, 0);
        ASSERT_EQ(TroveKvCacheGet(key.c_str(), read.data(), size, 0), 0);
        EXPECT_TRUE(read == value);

        // A newer value replaces the older one.
        const std::vector<uint8_t> newer = ValueFor(key, size, 1);
        ASSERT_EQ(TroveKvCachePut(key.c_str(), newer.data(), size, 0), 0);
        ASSERT_EQ(TroveKvCacheGet(key.c_str(), read.data(), size, 0), 0);
        EXPECT_TRUE(read == newer);

        ASSERT_EQ(TroveKvCacheDelete(key.c_str(), 0), 0);
        EXPECT_FALSE(TroveKvCacheExist(key.c_str(), 0));
        EXPECT_NE(TroveKvCacheGet(key.c_str(), read.data(), size, 0), 0);
        // A marker value lets the test see that GetLength returns 1 for an absent key and leaves
        // the output untouched.
        length = 77;
        EXPECT_EQ(TroveKvCacheGetLength(key.c_str(), &length, 0), 1);
        EXPECT_EQ(length, 77u);
    }
    // A 255-character key, the longest key this test stores.
    const std::string longest(255, 'L');
    const std::vector<uint8_t> value = ValueFor(longest, 300);
    ASSERT_EQ(TroveKvCachePut(longest.c_str(), value.data(), value.size(), 0), 0);
    std::vector<uint8_t> read(value.size());
    ASSERT_EQ(TroveKvCacheGet(longest.c_str(), read.data(), read.size(), 0), 0);
    EXPECT_TRUE(read == value);
}

TEST_F(KvcEndToEndTest, LargestBatchesAndEngineBuffersGivenBack)
{
    // Runs every batch call at the library's largest allowed batch.
    constexpr uint32_t kCount = TROVE_KVC_MAX_BATCH;
    constexpr size_t kSize = 1024;
    const std::vector<std::string> keys = Keys("batch-", kCount);
    std::vector<const char *> keyPointers = Pointers(keys);
    std::vector<std::vector<uint8_t>> values(kCount);
    std::vector<void *> valuePointers(kCount);
    // The same lengths serve as the value sizes for the put and as the buffer sizes for the get.
    std::vector<uint64_t> lengths(kCount, kSize);
    for (uint32_t i = 0; i < kCount; ++i) {
        values[i] = ValueFor(keys[i], kSize);
        valuePointers[i] = values[i].data();
    }
    // Results start at -1 so that any entry the call never fills reads as a failure.
    std::vector<int32_t> results(kCount, -1);
    ASSERT_EQ(TroveKvCacheBatchPut(keyPointers.data(), kCount, valuePointers.data(), lengths.data(), results.data(), 0),
              0);
    ASSERT_TRUE(std::all_of(results.begin(), results.end(), [](int32_t r) { return r == 0; }));

    // A value-initialised bool array is used because std::vector<bool> has no contiguous bool
    // storage to pass as bool*.
    std::unique_ptr<bool[]> exists(new bool[kCount]());
    ASSERT_EQ(TroveKvCacheBatchExist(keyPointers.data(), kCount, exists.get(), 0), 0);
    EXPECT_TRUE(std::all_of(exists.get(), exists.get() + kCount, [](bool e) { return e; }));

    std::vector<uint64_t> lengths64(kCount, 0);
    ASSERT_EQ(TroveKvCacheBatchGetLength(keyPointers.data(), kCount, lengths64.data(), results.data(), 0), 0);
    EXPECT_TRUE(std::all_of(lengths64.begin(), lengths64.end(), [](uint64_t l) { return l == kSize; }));

    // Half into caller buffers, half into engine buffers.
    std::vector<std::vector<uint8_t>> own(kCount / 2, std::vector<uint8_t>(kSize, 0));
    // Even slots get caller buffers and odd slots stay null, for the engine to fill. For example,
    // slot 0 is own[0], slot 1 gets an engine buffer, and slot 2 is own[1].
    std::vector<void *> buffers(kCount, nullptr);
    for (uint32_t i = 0; i < kCount / 2; ++i) {
        buffers[2 * i] = own[i].data();
    }
    std::fill(results.begin(), results.end(), -1);
    ASSERT_EQ(TroveKvCacheBatchGet(keyPointers.data(), kCount, buffers.data(), lengths.data(), results.data(), 0), 0);
    std::vector<void *> engineBuffers;
    for (uint32_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(results[i], 0) << i;
        // A null slot after the get would mean the engine handed back no buffer for that key.
        ASSERT_NE(buffers[i], nullptr) << i;
        ASSERT_EQ(std::memcmp(buffers[i], values[i].data(), kSize), 0) << "wrong bytes for " << keys[i];
        // Only the odd, engine-filled slots go to BatchFree. The even ones belong to `own`.
        if (i % 2 == 1) {
            engineBuffers.push_back(buffers[i]);
        }
    }
    const auto engineCount = static_cast<uint32_t>(engineBuffers.size());
    EXPECT_EQ(TroveKvCacheBatchFree(engineBuffers.data(), engineCount), 0);
    // Freeing the same pointers a second time must report 1, not succeed again.
    EXPECT_EQ(TroveKvCacheBatchFree(engineBuffers.data(), engineCount), 1) << "given back twice";

    ASSERT_EQ(TroveKvCacheBatchDelete(keyPointers.data(), kCount, results.data(), 0), 0);
    EXPECT_TRUE(std::all_of(results.begin(), results.end(), [](int32_t r) { return r == 0; }));
    ASSERT_EQ(TroveKvCacheBatchExist(keyPointers.data(), kCount, exists.get(), 0), 0);
    EXPECT_TRUE(std::none_of(exists.get(), exists.get() + kCount, [](bool e) { return e; }));
}

TEST_F(KvcEndToEndTest, DataSurvivesInitExitCycles)
{
    const std::vector<std::string> keys = Keys("durable-", 64);
    for (const std::string &key : keys) {
        const std::vector<uint8_t> value = ValueFor(key, 5000);
        ASSERT_EQ(TroveKvCachePut(key.c_str(), value.data(), value.size(), 0), 0);
    }
    // Key 7 is deleted before the restart, so every cycle also checks that the delete was kept.
    ASSERT_EQ(TroveKvCacheDelete(keys[7].c_str(), 0), 0);
    TroveKvCacheExit();
    // The thread count with the library stopped. Every later exit must come back to exactly this
    // number.
    const size_t threadsStopped = ThreadCount();

    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(TroveKvCacheInit(-1), 0);
        for (size_t i = 0; i < keys.size(); ++i) {
            std::vector<uint8_t> read(5000, 0);
            const int32_t ret = TroveKvCacheGet(keys[i].c_str(), read.data(), read.size(), 0);
            if (i == 7) {
                EXPECT_NE(ret, 0) << "a deleted key stays deleted after a restart";
            } else {
                ASSERT_EQ(ret, 0) << keys[i];
                EXPECT_TRUE(read == ValueFor(keys[i], 5000)) << keys[i];
            }
        }
        TroveKvCacheExit();
        // This is checked after each cycle, so a thread left behind by each init/exit pair shows
        // up as steady growth.
        EXPECT_EQ(SettledThreadCount(threadsStopped), threadsStopped) << "init/exit leaves no thread behind";
    }
    ASSERT_EQ(TroveKvCacheInit(-1), 0);  // for TearDown
}

TEST_F(KvcEndToEndTest, ResourceQueryReportsTheConfiguredDisks)
{
    KvcResourceInfo info;
    // A nonzero fill byte makes any field the query fails to write show up as garbage instead of
    // passing as zero.
    std::memset(&info, 0xAB, sizeof(info));
    ASSERT_EQ(TroveGetResourceInfo(&info), 0);
    EXPECT_EQ(info.entryCount, 2u);
    EXPECT_EQ(info.inUseCount, 2u);
    EXPECT_GT(info.capacity, 0u);
    std::vector<std::string> names;
    // The loop is capped at 16 entries in case entryCount itself is wrong.
    for (uint32_t i = 0; i < std::min<uint32_t>(info.entryCount, 16); ++i) {
        names.emplace_back(info.entries[i].name);
        EXPECT_GT(info.entries[i].capacity, 0u);
    }
    // Sorted because only the set of names is checked, not the order the query reports them in.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{dir_.Path() + "/disk0.cask", dir_.Path() + "/disk1.cask"}));
}

// Events arrive on an engine thread; the test waits for the one it caused.
struct EventLog {
    std::mutex mutex;
    std::condition_variable changed;
    // Every event seen so far, as (event code, key), in the order the events arrived.
    std::vector<std::pair<int32_t, std::string>> events;
    // Holds the value from the latest event. The test expects it to equal the value given at
    // registration.
    uint64_t userValue = 0;
};
// A global, because the callback is a plain function pointer whose only context is userValue.
EventLog gEvents;

// Runs on an engine thread. The third argument is not used.
void RecordEvent(int32_t event, const char *key, uint64_t, uint64_t userValue)
{
    {
        std::lock_guard<std::mutex> guard(gEvents.mutex);
        gEvents.events.emplace_back(event, key);
        gEvents.userValue = userValue;
    }
    // Notification comes after the guard is released, so a woken waiter can take the mutex at
    // once.
    gEvents.changed.notify_all();
}

TEST_F(KvcEndToEndTest, MetaEventsReachTheRegisteredCallback)
{
    // 4242 is the user value the test expects the callback to receive back.
    ASSERT_EQ(TroveKvCacheRegisterMetaEventCallback(&RecordEvent, 4242), 0);
    const uint8_t value[16] = {7};
    ASSERT_EQ(TroveKvCachePut("evented", value, sizeof(value), 0), 0);
    ASSERT_EQ(TroveKvCacheDelete("evented", 0), 0);
    std::unique_lock<std::mutex> lock(gEvents.mutex);
    // Waits up to kEventTimeout, rechecking on each notification, until code 1 and code 2 have
    // both arrived for "evented". The test treats these as the store and the delete; events for
    // other keys are ignored.
    const bool seen = gEvents.changed.wait_for(lock, kEventTimeout, [] {
        bool stored = false;
        bool removed = false;
        for (const auto &event : gEvents.events) {
            stored |= event.first == 1 && event.second == "evented";
            removed |= event.first == 2 && event.second == "evented";
        }
        return stored && removed;
    });
    EXPECT_TRUE(seen);
    EXPECT_EQ(gEvents.userValue, 4242u);
    // Released before unregistering, so an engine thread still inside RecordEvent can take
    // gEvents.mutex and finish.
    lock.unlock();
    // Unregisters by passing a null callback.
    ASSERT_EQ(TroveKvCacheRegisterMetaEventCallback(nullptr, 0), 0);
}

TEST_F(KvcEndToEndTest, ManyCallerThreadsWithSingleAndBatchCalls)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 20;
    constexpr uint32_t kBatch = 64;
    // Each thread writes only its own slot. Reading the slots after join needs no lock.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            // Keeps only the first failure. The round loop stops once a failure is recorded.
            auto fail = [&](const std::string &what) {
                if (failures[t].empty()) {
                    failures[t] = what;
                }
            };
            for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
                const auto version = static_cast<uint32_t>(round);
                // The per-thread prefix (for example "t3-single" or "t3-b0") keeps threads from
                // ever writing each other's keys.
                const std::string prefix = "t" + std::to_string(t) + "-";
                // Single keys.
                const std::string key = prefix + "single";
                // Size (3000 + round) and version both change each round, so a stale value from an
                // earlier round differs in both length and bytes.
                const std::vector<uint8_t> value = ValueFor(key, 3000 + round, version);
                std::vector<uint8_t> read(value.size(), 0);
                if (TroveKvCachePut(key.c_str(), value.data(), value.size(), 0) != 0 ||
                    TroveKvCacheGet(key.c_str(), read.data(), read.size(), 0) != 0 || read != value) {
                    fail("single key round " + std::to_string(round));
                }
                // A batch of this thread's keys, read back through engine buffers.
                const std::vector<std::string> keys = Keys(prefix + "b", kBatch);
                std::vector<const char *> pointers = Pointers(keys);
                std::vector<std::vector<uint8_t>> values(kBatch);
                std::vector<void *> valuePointers(kBatch);
                std::vector<uint64_t> lengths(kBatch);
                for (uint32_t i = 0; i < kBatch; ++i) {
                    // Sizes run from 512 to 575, so a value returned under a neighbouring key
                    // would differ in length.
                    values[i] = ValueFor(keys[i], 512 + i, version);
                    valuePointers[i] = values[i].data();
                    lengths[i] = values[i].size();
                }
                std::vector<int32_t> results(kBatch, -1);
                if (TroveKvCacheBatchPut(pointers.data(), kBatch, valuePointers.data(), lengths.data(),
                                         results.data(), 0) != 0 ||
                    std::any_of(results.begin(), results.end(), [](int32_t r) { return r != 0; })) {
                    fail("batch put round " + std::to_string(round));
                    // Skips reading back a batch that was not fully stored. Since a failure is now
                    // recorded, the loop then ends.
                    continue;
                }
                // All slots are null, so every value comes back in an engine buffer, and BatchFree
                // releases them all.
                std::vector<void *> buffers(kBatch, nullptr);
                if (TroveKvCacheBatchGet(pointers.data(), kBatch, buffers.data(), lengths.data(), results.data(),
                                         0) != 0) {
                    fail("batch get round " + std::to_string(round));
                    continue;
                }
                for (uint32_t i = 0; i < kBatch; ++i) {
                    if (results[i] != 0 || buffers[i] == nullptr ||
                        std::memcmp(buffers[i], values[i].data(), values[i].size()) != 0) {
                        fail("wrong bytes for " + keys[i] + " round " + std::to_string(round));
                    }
                }
                // Freed even when some bytes were wrong, so every engine buffer from a successful
                // get is given back.
                if (TroveKvCacheBatchFree(buffers.data(), kBatch) != 0) {
                    fail("batch free round " + std::to_string(round));
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
    }
}

}  // namespace
}  // namespace trove_test
