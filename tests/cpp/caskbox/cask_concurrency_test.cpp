// Many threads at once, as libtrove_kvc calls the engine (caller threads plus executor workers):
// mixed put/get/delete/stat/batch operations with byte verification. Also run under the thread
// sanitizer build. CaskExit while a writer waits for space.
#include <atomic>
#include <chrono>
#include <map>
#include <random>

#include "cask_test_util.h"

using namespace casktest;

TEST_F(CaskTest, MixedOperationsFromManyThreads) {
    EngineSettings s;
    s.disks = 2;
    s.region = "1M";
    // Six threads each own keys named t<thread>-<index>, so a thread's private maps are an exact
    // model of what the engine should hold for them; errors are counted in one atomic and checked
    // only after every thread has joined.
    s.capacity = "48M";  // large enough that nothing is evicted: every expectation is exact
    StartWith(s);
    const int threads = 6, keysPerThread = 16, ops = 250;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            std::mt19937 rng(1000 + t);
            std::map<std::string, int64_t> mine;  // key -> version, absent = deleted/never
            std::map<std::string, size_t> sizes;  // key -> length of its last value
            auto key = [&](int i) { return "t" + std::to_string(t) + "-" + std::to_string(i); };
            // A key absent from the model must give CASK_ERR_NOT_FOUND; a present key must give
            // CASK_OK and CheckValue must return the recorded version, so a stale older value
            // counts as a failure.
            auto expectValue = [&](const std::string &k, const char *data, uint64_t len, int32_t rc) {
                auto it = mine.find(k);
                if (it == mine.end()) {
                    if (rc != CASK_ERR_NOT_FOUND) failures++;
                } else if (rc != CASK_OK || CheckValue(k, data, len) != it->second) {
                    failures++;
                }
            };
            for (int op = 0; op < ops; op++) {
                int i = static_cast<int>(rng() % keysPerThread);
                std::string k = key(i);
                // Seven cases: 0 and 1 both put, so puts are twice as likely as any other
                // operation; 2 deletes, 3 gets, 4 stats, 5 batch gets and exists, 6 reads other
                // threads' keys.
                switch (rng() % 7) {
                    case 0:
                    case 1: {
                        // op + 1 differs for every operation of a thread, so a later put of the
                        // same key never carries the version of an earlier one.
                        int64_t version = op + 1;
                        // One time in four, the size is between 24 and 200023 bytes; otherwise it
                        // is between 24 and 8023. The 256 KiB read buffers below hold even the
                        // largest value.
                        size_t size = 24 + rng() % (rng() % 4 == 0 ? 200000 : 8000);
                        if (Put(k, MakeValue(k, version, size)) != CASK_OK) failures++;
                        mine[k] = version;
                        sizes[k] = size;
                        break;
                    }
                    case 2: {
                        int32_t rc = CaskDelete(1, k.c_str(), Loc(k));
                        // The model decides the expected code: CASK_OK only if this thread last
                        // put the key and has not deleted it since, otherwise CASK_ERR_NOT_FOUND.
                        if (rc != (mine.count(k) ? CASK_OK : CASK_ERR_NOT_FOUND)) failures++;
                        mine.erase(k);
                        break;
                    }
                    case 3: {
                        std::vector<char> buf(256 * 1024);
                        uint64_t got = 0;
                        // For a live key, exactly the recorded length is requested. For an absent
                        // key, the length does not matter because the answer must be
                        // CASK_ERR_NOT_FOUND.
                        int32_t rc = CaskGet(1, k.c_str(), 0, mine.count(k) ? sizes[k] : buf.size(), Loc(k),
                                             buf.data(), &got);
                        expectValue(k, buf.data(), got, rc);
                        break;
                    }
                    case 4: {
                        CaskStatInfo info {};
                        if (CaskStat(1, k.c_str(), Loc(k), &info) != CASK_OK) failures++;
                        // Stat is expected to succeed for absent keys too, so presence is judged
                        // by a nonzero length. Every put is at least 24 bytes, so a live key never
                        // reports 0.
                        if ((info.length != 0) != (mine.count(k) != 0)) failures++;
                        break;
                    }
                    case 5: {
                        const int n = 6;
                        std::vector<std::string> ks;
                        std::vector<const char *> ptrs;
                        for (int j = 0; j < n; j++) ks.push_back(key(static_cast<int>(rng() % keysPerThread)));
                        for (auto &x : ks) ptrs.push_back(x.c_str());
                        std::vector<void *> bufs(n, nullptr);
                        std::vector<uint64_t> lens(n, 0), reads(n, 0);
                        std::vector<int32_t> results(n, 1);
                        // Null offsets, zero lengths and null buffers ask the engine to hand out
                        // buffers holding whole values. The six keys are drawn at random, so the
                        // same key may appear more than once.
                        if (CaskBatchGet(1, ptrs.data(), n, nullptr, lens.data(), nullptr, bufs.data(), reads.data(),
                                         results.data()) != CASK_OK)
                            failures++;
                        for (int j = 0; j < n; j++) expectValue(ks[j], static_cast<char *>(bufs[j]), reads[j], results[j]);
                        // Entries left null for missing keys are skipped by the free, so the whole
                        // vector can be passed back.
                        if (CaskBatchGetFree(1, bufs.data(), n) != CASK_OK) failures++;
                        std::vector<char> exists(n);
                        bool flags[n];
                        if (CaskBatchExist(1, ptrs.data(), nullptr, n, flags) != CASK_OK) failures++;
                        for (int j = 0; j < n; j++)
                            if (flags[j] != (mine.count(ks[j]) != 0)) failures++;
                        break;
                    }
                    // Other threads change these keys at the same time, so no version can be
                    // predicted: only byte correctness and the two allowed result codes are
                    // checked.
                    case 6: {
                        // Read someone else's keys: whatever comes back must be a correct value of that key.
                        std::string other = "t" + std::to_string(rng() % threads) + "-" + std::to_string(rng() % keysPerThread);
                        // Its length is unknown here: the whole value into an engine buffer.
                        const char *otherKey = other.c_str();
                        void *buf = nullptr;
                        uint64_t length = 0, got = 0;
                        int32_t rc = 1;
                        if (CaskBatchGet(1, &otherKey, 1, nullptr, &length, nullptr, &buf, &got, &rc) != CASK_OK) failures++;
                        if (rc == CASK_OK && CheckValue(other, static_cast<char *>(buf), got) < 0) failures++;
                        if (rc != CASK_OK && rc != CASK_ERR_NOT_FOUND) failures++;
                        if (buf != nullptr && CaskBatchGetFree(1, &buf, 1) != CASK_OK) failures++;
                        KeyAddrInfo info {};
                        const char *p = other.c_str();
                        // The key address and resource calls are not checked for content; they
                        // only run alongside the other operations.
                        if (CaskBatchGetKeyDiskAddr(1, &p, nullptr, 1, &info) != CASK_OK) failures++;
                        CaskResourceInfo res {};
                        if (CaskShowLocalCacheResource(&res) != CASK_OK) failures++;
                        break;
                    }
                }
            }
            // Final check of this thread's keys.
            for (int i = 0; i < keysPerThread; i++) {
                std::vector<char> buf(256 * 1024);
                uint64_t got = 0;
                const size_t length = mine.count(key(i)) ? sizes[key(i)] : buf.size();
                int32_t rc = CaskGet(1, key(i).c_str(), 0, length, Loc(key(i)), buf.data(), &got);
                expectValue(key(i), buf.data(), got, rc);
            }
        });
    }
    for (auto &w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
}

// Puts finish and are joined before any batch get starts, so every key must be found. The three
// getters then each read all keys at once into their own engine buffers.
TEST_F(CaskTest, ConcurrentBatchPutsLikeTheExecutorAndBatchGets) {
    EngineSettings s;
    s.disks = 2;
    s.region = "1M";
    s.capacity = "32M";
    StartWith(s);
    // 16 "executor workers" put disjoint keys, then batch gets read them all back in parallel.
    const int workers = 16, perWorker = 12;
    std::vector<std::thread> pool;
    std::atomic<int> failures{0};
    for (int w = 0; w < workers; w++) {
        pool.emplace_back([&, w] {
            for (int i = 0; i < perWorker; i++) {
                std::string k = "bp" + std::to_string(w) + "-" + std::to_string(i);
                // Sizes range from 24 to 70023 bytes; for example, w = 1 and i = 2 give 24 + (31 +
                // 1954) % 70000 = 2009 bytes.
                if (Put(k, MakeValue(k, 1, 24 + (w * 31 + i * 977) % 70000)) != CASK_OK) failures++;
            }
        });
    }
    for (auto &t : pool) t.join();
    ASSERT_EQ(failures.load(), 0);
    std::vector<std::string> keys;
    for (int w = 0; w < workers; w++)
        for (int i = 0; i < perWorker; i++) keys.push_back("bp" + std::to_string(w) + "-" + std::to_string(i));
    std::vector<std::thread> getters;
    for (int g = 0; g < 3; g++) {
        getters.emplace_back([&] {
            std::vector<const char *> ptrs;
            for (auto &k : keys) ptrs.push_back(k.c_str());
            // 16 workers × 12 keys = 192 entries per batch.
            const uint32_t n = static_cast<uint32_t>(keys.size());
            std::vector<void *> bufs(n, nullptr);
            std::vector<uint64_t> lens(n, 0), reads(n, 0);
            std::vector<int32_t> results(n, 1);
            if (CaskBatchGet(1, ptrs.data(), n, nullptr, lens.data(), nullptr, bufs.data(), reads.data(), results.data()) !=
                CASK_OK)
                failures++;
            for (uint32_t i = 0; i < n; i++) {
                if (results[i] != CASK_OK || CheckValue(keys[i], static_cast<char *>(bufs[i]), reads[i]) != 1) failures++;
            }
            if (CaskBatchGetFree(1, bufs.data(), n) != CASK_OK) failures++;
        });
    }
    for (auto &t : getters) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// A writer waiting for a clean region must not hold CaskExit until the reclaimer frees one: here
// the oldest region is held by a disk address for 20 s, so no space comes back before that.
TEST_F(CaskTest, ExitDoesNotWaitForAWriterWaitingForSpace) {
    EngineSettings s;
    s.capacity = "512K";
    s.region = "64K";
    // A 20 s grace period keeps the pinned region from being reclaimed long after the 10 s limit
    // checked below.
    s.graceMs = 20000;
    StartWith(s);
    ASSERT_EQ(Put("pinned", std::vector<char>(100, 'p')), CASK_OK);
    const char *pinned = "pinned";
    const ObjLocation location = Loc(pinned);
    KeyAddrInfo address {};
    // Taking the disk address of "pinned" is what holds its region for the grace period.
    ASSERT_EQ(CaskBatchGetKeyDiskAddr(1, &pinned, &location, 1, &address), CASK_OK);
    ASSERT_EQ(address.status, CASK_OK);

    const std::vector<char> value(60000, 'v');
    std::atomic<int> entered{0};
    std::atomic<int> done{0};
    std::atomic<int32_t> last{CASK_OK};
    std::thread writer([&] {
        // 64 × 60000 bytes is about 3.8 MB against 512K of capacity, so the writer is bound to
        // block waiting for space.
        for (int i = 0; i < 64; i++) {  // far more than the file holds
            entered++;
            // The location is only a hint (and cannot be computed once the engine stops).
            const std::string key = "w" + std::to_string(i);
            const int32_t rc = CaskPut(1, key.c_str(), value.data(), value.size(), ObjLocation {});
            if (rc != CASK_OK) {
                last = rc;
                return;
            }
            done++;
        }
    });
    // The reclaimer is waiting out the grace period of the pinned region, no clean region is left
    // and the writer is inside a put.
    ASSERT_TRUE(WaitUntil([&] {
        // The condition waits, for up to 10 s, until three things hold: at least one region has
        // been evicted, less than one value's worth of space is free, and the writer has entered a
        // put it has not finished.
        CaskResourceInfo r {};
        return CaskShowLocalCacheResource(&r) == CASK_OK && r.evictedRegions >= 1 && r.free < value.size() &&
               entered.load() > done.load();
    }, 10000));
    const auto start = std::chrono::steady_clock::now();
    // CaskExit must return while the writer is still blocked. The writer's pending put then fails
    // with CASK_ERR_NOT_INITIALIZED, which it stores in last before returning.
    EXPECT_EQ(CaskExit(), CASK_OK);
    const auto took = std::chrono::steady_clock::now() - start;
    writer.join();
    // 10 s is well below the 20 s grace period, so a CaskExit that waited for reclaimed space
    // would fail this check.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(last.load(), CASK_ERR_NOT_INITIALIZED);
}
