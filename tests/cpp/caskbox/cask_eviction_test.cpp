// Eviction: when space runs out the oldest region goes first (FIFO) and its keys vanish together,
// with evicted events after their stored events; disk addresses stay valid for the grace period;
// readers racing with eviction get the right bytes or "absent", never another key's bytes.
#include <random>
#include <set>

#include "cask_test_util.h"

using namespace casktest;

TEST_F(CaskTest, OldestRegionIsEvictedFirstWithEvents) {
    EventLog events;
    events.Register();
    EngineSettings s;
    s.region = "64K";
    s.capacity = "512K";  // 8 regions
    StartWith(s);
    const int n = 100;
    for (int i = 0; i < n; i++) {
        std::string key = "ev" + std::to_string(i);
        ASSERT_EQ(Put(key, MakeValue(key, 1, 20000)), CASK_OK);
    }
    // The reclaimer works ahead of the writer, asynchronously: let it finish.
    uint64_t lastEvicted = ~0ull;
    for (int stable = 0; stable < 3;) {
        CaskResourceInfo info {};
        ASSERT_EQ(CaskShowLocalCacheResource(&info), CASK_OK);
        stable = info.evictedRegions == lastEvicted ? stable + 1 : 0;
        lastEvicted = info.evictedRegions;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    // The present keys are a suffix of the write order: everything older than the first present
    // key was evicted, nothing newer.
    int firstPresent = -1;
    for (int i = 0; i < n; i++) {
        bool present = Exists("ev" + std::to_string(i));
        if (present && firstPresent < 0) firstPresent = i;
        if (firstPresent >= 0) {
            EXPECT_TRUE(present) << "ev" << i << " vanished although older keys are present";
        }
    }
    ASSERT_GT(firstPresent, 0);
    EXPECT_LT(firstPresent, n - 10);  // 7 of 8 regions still hold data (about 2.6 values each)
    for (int i = firstPresent; i < n; i++) {
        std::string key = "ev" + std::to_string(i);
        int32_t rc;
        auto v = Get(key, &rc);
        ASSERT_EQ(rc, CASK_OK) << key;
        EXPECT_EQ(CheckValue(key, v.data(), v.size()), 1);
    }
    // Events: one evicted event per vanished key, in write order, each after its stored event.
    ASSERT_TRUE(events.WaitFor([&](const auto &ev) {
        size_t stored = 0, evicted = 0;
        for (auto &e : ev) {
            stored += e.type == CASK_META_EVENT_STORED;
            evicted += e.type == CASK_META_EVENT_EVICTED;
        }
        return stored == static_cast<size_t>(n) && evicted == static_cast<size_t>(firstPresent);
    })) << "stored " << events.Count(CASK_META_EVENT_STORED) << ", evicted " << events.Count(CASK_META_EVENT_EVICTED);
    int nextEvicted = 0;
    std::set<std::string> storedSoFar;
    for (auto &e : events.Snapshot()) {
        if (e.type == CASK_META_EVENT_STORED) storedSoFar.insert(e.key);
        if (e.type == CASK_META_EVENT_EVICTED) {
            EXPECT_EQ(e.key, "ev" + std::to_string(nextEvicted));
            EXPECT_EQ(e.length, 20000u);
            EXPECT_TRUE(storedSoFar.count(e.key)) << e.key << " evicted before it was reported stored";
            ++nextEvicted;
        }
    }
    CaskResourceInfo info {};
    ASSERT_EQ(CaskShowLocalCacheResource(&info), CASK_OK);
    EXPECT_EQ(info.evictedKeys, static_cast<uint64_t>(firstPresent));
    EXPECT_GT(info.evictedRegions, 0u);
    EXPECT_EQ(info.keyCount, static_cast<uint64_t>(n - firstPresent));
    // Evicted keys stay gone after a restart; the rest is still there.
    Restart();
    EXPECT_FALSE(Exists("ev0"));
    EXPECT_FALSE(Exists("ev" + std::to_string(firstPresent - 1)));
    EXPECT_TRUE(Exists("ev" + std::to_string(n - 1)));
}

TEST_F(CaskTest, DiskAddressesStayValidForTheGracePeriod) {
    EngineSettings s;
    s.region = "64K";
    s.capacity = "512K";
    s.graceMs = 600;
    StartWith(s);
    ASSERT_EQ(Put("old", MakeValue("old", 1, 30000)), CASK_OK);
    KeyAddrInfo info {};
    const char *k = "old";
    ASSERT_EQ(CaskBatchGetKeyDiskAddr(1, &k, nullptr, 1, &info), CASK_OK);
    ASSERT_EQ(info.status, CASK_OK);
    auto handedOut = std::chrono::steady_clock::now();
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        for (int i = 0; i < 40; i++) {  // about 1.5 rings: the region of "old" must be reused
            std::string key = "fill" + std::to_string(i);
            EXPECT_EQ(Put(key, MakeValue(key, 1, 20000)), CASK_OK);
        }
        writerDone = true;
    });
    // Half-way through the grace period "old" is being evicted, but its bytes are still there.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<char> direct;
    for (int e = 0; e < info.extentCount; e++) {
        auto part = DirectRead(info.path, info.offset[e], info.length[e]);
        direct.insert(direct.end(), part.begin(), part.end());
    }
    EXPECT_EQ(CheckValue("old", direct.data(), direct.size()), 1);
    EXPECT_FALSE(writerDone.load()) << "the region was reused before the grace period ended";
    writer.join();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - handedOut);
    EXPECT_GE(elapsed.count(), 550);
    EXPECT_FALSE(Exists("old"));
}

TEST_F(CaskTest, ReadersRacingEvictionNeverSeeWrongBytes) {
    EngineSettings s;
    s.region = "64K";
    s.capacity = "512K";
    s.disks = 2;
    StartWith(s);
    std::atomic<int> written{0};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> hits{0}, misses{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++) {
        readers.emplace_back([&, r] {
            std::mt19937 rng(r);
            std::vector<char> buf(64 * 1024);
            while (!stop.load()) {
                int top = written.load();
                if (top == 0) continue;
                int i = std::max(0, top - 1 - static_cast<int>(rng() % 60));
                std::string key = "race" + std::to_string(i);
                uint64_t got = 0;
                int32_t rc;
                if (r == 2) {
                    const char *kp = key.c_str();
                    void *b = nullptr;
                    uint64_t len = 0;
                    int32_t res = 1;
                    ASSERT_EQ(CaskBatchGet(1, &kp, 1, nullptr, &len, nullptr, &b, &got, &res), CASK_OK);
                    rc = res;
                    if (rc == CASK_OK) {
                        ASSERT_EQ(CheckValue(key, static_cast<char *>(b), got), 1) << key;
                        ASSERT_EQ(CaskBatchGetFree(1, &b, 1), CASK_OK);
                    }
                } else {
                    rc = CaskGet(1, key.c_str(), 0, buf.size(), ObjLocation{}, buf.data(), &got);
                    if (rc == CASK_OK) {
                        ASSERT_EQ(CheckValue(key, buf.data(), got), 1) << key;
                    }
                }
                ASSERT_TRUE(rc == CASK_OK || rc == CASK_ERR_NOT_FOUND) << rc;
                (rc == CASK_OK ? hits : misses).fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 400; i++) {
        std::string key = "race" + std::to_string(i);
        ASSERT_EQ(Put(key, MakeValue(key, 1, 1000 + (i * 7919) % 40000)), CASK_OK);
        written = i + 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_GT(hits.load(), 0u);
    CaskResourceInfo info {};
    ASSERT_EQ(CaskShowLocalCacheResource(&info), CASK_OK);
    EXPECT_GT(info.evictedRegions, 5u);
}
