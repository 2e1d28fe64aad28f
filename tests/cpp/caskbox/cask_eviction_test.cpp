// Eviction: when space runs out the oldest region goes first (FIFO) and its keys vanish together,
// with evicted events after their stored events; disk addresses stay valid for the grace period;
// readers racing with eviction get the right bytes or "absent", never another key's bytes.
#include <algorithm>
#include <random>
#include <set>

#include "cask_test_util.h"

using namespace casktest;

namespace {

// Where sequential puts of equal-sized values land: a value starts on a 4096-byte boundary right
// behind its 512-byte record header (the first block of a fresh region also holds the region
// header), and a value that does not fit in the rest of a region continues at offset 4096 of the
// next one. Gives, per value, the ordinal of the region its record starts in (the region whose
// reclaim drops the key), and the number of regions the writer allocates.
struct SequentialLayout {
    std::vector<int> firstRegion;
    int regionsAllocated = 0;
};

SequentialLayout PlanSequentialPuts(uint64_t regionSize, uint64_t valueLen, int count) {
    constexpr uint64_t kBlock = 4096, kHeader = 512;
    auto alignUp = [](uint64_t x) { return (x + kBlock - 1) / kBlock * kBlock; };
    SequentialLayout out;
    int region = 0;
    uint64_t cursor = 0;  // fresh region: the first value goes to offset 4096
    out.regionsAllocated = 1;
    for (int i = 0; i < count; i++) {
        uint64_t valuePos = alignUp(cursor + kHeader);
        if (valuePos >= regionSize) {  // not even the header fits: the record starts a fresh region
            ++region;
            ++out.regionsAllocated;
            cursor = 0;
            valuePos = alignUp(kHeader);
        }
        out.firstRegion.push_back(region);
        if (valuePos + valueLen <= regionSize) {
            cursor = valuePos + valueLen;
        } else {
            ++region;
            ++out.regionsAllocated;
            cursor = kBlock + valueLen - (regionSize - valuePos);
        }
    }
    return out;
}

}  // namespace

TEST_F(CaskTest, OldestRegionIsEvictedFirstWithEvents) {
    EventLog events;
    events.Register();
    EngineSettings s;
    s.region = "64K";
    s.capacity = "512K";  // 8 regions
    StartWith(s);
    const int n = 100;
    const uint64_t regionSize = 64 * 1024, valueLen = 20000;
    const int regionCount = 8;
    for (int i = 0; i < n; i++) {
        std::string key = "ev" + std::to_string(i);
        ASSERT_EQ(Put(key, MakeValue(key, 1, valueLen)), CASK_OK);
    }
    // The reclaimer runs behind the writes, asynchronously, until the file has its clean regions
    // again; then it stops for good because nothing is written any more. So in the end exactly
    // the regions allocated beyond (count - clean) are reclaimed, oldest first, and the keys whose
    // records start in them are gone.
    const SequentialLayout plan = PlanSequentialPuts(regionSize, valueLen, n);
    const int reclaimedRegions = std::max(0, plan.regionsAllocated - (regionCount - s.cleanRegions));
    const int expectEvicted = static_cast<int>(
        std::count_if(plan.firstRegion.begin(), plan.firstRegion.end(), [&](int r) { return r < reclaimedRegions; }));
    ASSERT_GT(reclaimedRegions, 1);
    ASSERT_GT(expectEvicted, 0);
    ASSERT_LT(expectEvicted, n);
    // Each reclaim counts its region before it reports its keys, so the last evicted event means
    // the reclaimer is done.
    ASSERT_TRUE(events.WaitFor([&](const auto &ev) {
        size_t stored = 0, evicted = 0;
        for (auto &e : ev) {
            stored += e.type == CASK_META_EVENT_STORED;
            evicted += e.type == CASK_META_EVENT_EVICTED;
        }
        return stored == static_cast<size_t>(n) && evicted >= static_cast<size_t>(expectEvicted);
    })) << "stored " << events.Count(CASK_META_EVENT_STORED) << ", evicted " << events.Count(CASK_META_EVENT_EVICTED)
        << ", expected " << expectEvicted << " evicted";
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
    EXPECT_EQ(firstPresent, expectEvicted);
    ASSERT_GT(firstPresent, 0);
    for (int i = firstPresent; i < n; i++) {
        std::string key = "ev" + std::to_string(i);
        int32_t rc;
        auto v = Get(key, &rc);
        ASSERT_EQ(rc, CASK_OK) << key;
        EXPECT_EQ(CheckValue(key, v.data(), v.size()), 1);
    }
    // Events: one evicted event per vanished key, in write order, each after its stored event.
    int nextEvicted = 0;
    std::set<std::string> storedSoFar;
    for (auto &e : events.Snapshot()) {
        if (e.type == CASK_META_EVENT_STORED) storedSoFar.insert(e.key);
        if (e.type == CASK_META_EVENT_EVICTED) {
            EXPECT_EQ(e.key, "ev" + std::to_string(nextEvicted));
            EXPECT_EQ(e.length, valueLen);
            EXPECT_TRUE(storedSoFar.count(e.key)) << e.key << " evicted before it was reported stored";
            ++nextEvicted;
        }
    }
    EXPECT_EQ(nextEvicted, expectEvicted);
    // The evicted events go out when the keys are dropped; the region becomes clean space right
    // after (once the grace period of its disk addresses, here 0, has passed).
    CaskResourceInfo info {};
    EXPECT_TRUE(WaitUntil([&] {
        return CaskShowLocalCacheResource(&info) == CASK_OK && info.free >= s.cleanRegions * regionSize;
    })) << "the reclaimer stopped short of its clean regions";
    EXPECT_EQ(info.evictedKeys, static_cast<uint64_t>(expectEvicted));
    EXPECT_EQ(info.evictedRegions, static_cast<uint64_t>(reclaimedRegions));
    EXPECT_EQ(info.keyCount, static_cast<uint64_t>(n - expectEvicted));
    // Evicted keys stay gone after a restart; the rest is still there.
    Restart();
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(Exists("ev" + std::to_string(i)), i >= expectEvicted) << "ev" << i << " after restart";
    }
}

namespace {

// The bytes at a handed-out disk address, read with O_DIRECT.
std::vector<char> ReadThrough(const KeyAddrInfo &a) {
    std::vector<char> out;
    for (int e = 0; e < a.extentCount; e++) {
        auto part = DirectRead(a.path, a.offset[e], a.length[e]);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

bool SameAddress(const KeyAddrInfo &a, const KeyAddrInfo &b) {
    return std::string(a.path) == b.path && a.extentCount == b.extentCount && a.offset[0] == b.offset[0] &&
           a.length[0] == b.length[0] && (a.extentCount < 2 || (a.offset[1] == b.offset[1] && a.length[1] == b.length[1]));
}

int64_t Ns(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

TEST_F(CaskTest, DiskAddressesStayValidForTheGracePeriod) {
    EventLog events;
    events.Register();
    EngineSettings s;
    s.region = "64K";
    s.capacity = "512K";
    s.graceMs = 1500;
    StartWith(s);
    using Clock = std::chrono::steady_clock;
    const int64_t graceNs = int64_t{s.graceMs} * 1000000;
    const char *k = "old";
    ASSERT_EQ(Put(k, MakeValue(k, 1, 30000)), CASK_OK);
    KeyAddrInfo addr {};
    Clock::time_point lastHandout = Clock::now();  // taken before the call: a lower bound of the engine's
    ASSERT_EQ(CaskBatchGetKeyDiskAddr(1, &k, nullptr, 1, &addr), CASK_OK);
    ASSERT_EQ(addr.status, CASK_OK);
    {
        auto direct = ReadThrough(addr);
        ASSERT_EQ(CheckValue(k, direct.data(), direct.size()), 1) << "the address does not hold the value";
    }
    Clock::time_point writerEnd;
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        for (int i = 0; i < 40; i++) {  // about 1.5 rings: the region of "old" must be reused
            std::string key = "fill" + std::to_string(i);
            EXPECT_EQ(Put(key, MakeValue(key, 1, 20000)), CASK_OK);
        }
        writerEnd = Clock::now();
        writerDone = true;
    });
    // Keep asking for the address while the writer fills the ring: each hand-out restarts the grace
    // period, until reclaim starts on the region and look-ups are refused.
    for (;;) {
        const bool wasDone = writerDone.load();
        const Clock::time_point before = Clock::now();
        KeyAddrInfo again {};
        if (CaskBatchGetKeyDiskAddr(1, &k, nullptr, 1, &again) != CASK_OK) {
            ADD_FAILURE() << "address look-up failed";
            break;
        }
        if (again.status != CASK_OK) {
            EXPECT_EQ(again.status, CASK_ERR_NOT_FOUND);
            break;
        }
        if (!SameAddress(again, addr)) {
            ADD_FAILURE() << "the address of an unchanged key moved";
            break;
        }
        lastHandout = before;
        if (wasDone) {
            ADD_FAILURE() << "the writer finished, so the region was reused, yet the address was still handed out";
            break;
        }
        std::this_thread::yield();
    }
    // Reclaim has begun: the key is gone for readers, but the space must not be rewritten before
    // the grace period since the last hand-out has passed. Read through the address over the whole
    // period; every read that ended within it must see the value (a read that ends later, on a
    // very slow machine, proves nothing either way).
    EXPECT_FALSE(Exists(k));
    int readsInGrace = 0;
    while (Ns(Clock::now() - lastHandout) < graceNs) {
        auto direct = ReadThrough(addr);
        if (Ns(Clock::now() - lastHandout) >= graceNs) break;
        ++readsInGrace;
        if (CheckValue(k, direct.data(), direct.size()) != 1) {
            ADD_FAILURE() << "the space was rewritten within the grace period";
            break;
        }
        std::this_thread::yield();
    }
    RecordProperty("reads_within_grace", readsInGrace);
    // The evicted event goes out when the key is dropped (in log order with the file's other
    // events, so a later put of the key is reported after it); only the space waits for the grace
    // period.
    EXPECT_TRUE(events.WaitFor([&](const auto &ev) {
        for (auto &e : ev) {
            if (e.type == CASK_META_EVENT_EVICTED && e.key == k) return true;
        }
        return false;
    })) << "no evicted event for old";
    writer.join();
    ASSERT_TRUE(writerDone.load());
    EXPECT_GE(Ns(writerEnd - lastHandout), graceNs) << "the region was reused before the grace period ended";
    // The writer did reuse the space (so the grace period above was really waited for).
    auto after = ReadThrough(addr);
    EXPECT_NE(CheckValue(k, after.data(), after.size()), 1) << "the region of old was never rewritten";
    EXPECT_FALSE(Exists(k));
}

uint64_t RaceValueLen(int i) { return 1000 + (static_cast<uint64_t>(i) * 7919) % 40000; }

TEST_F(CaskTest, ReadersRacingEvictionNeverSeeWrongBytes) {
    EngineSettings s;
    s.region = "64K";
    s.capacity = "512K";
    s.disks = 2;
    StartWith(s);
    std::atomic<int> written{0};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> hits{0}, misses{0};
    // Every reader makes this many reads that start after the last write before the readers stop,
    // so they also race the reclaims the last writes set off.
    constexpr int kReadsAfterLastWrite = 200;
    constexpr int kReaders = 3;
    std::atomic<bool> allWritten{false};
    Arrivals caughtUp(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; r++) {
        auto readLoop = [&, r](bool *arrived) {
            std::mt19937 rng(r);
            std::vector<char> buf(64 * 1024);
            int readsAfterLastWrite = 0;
            while (!stop.load()) {
                const bool afterLastWrite = allWritten.load();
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
                    rc = CaskGet(1, key.c_str(), 0, RaceValueLen(i), ObjLocation{}, buf.data(), &got);
                    if (rc == CASK_OK) {
                        ASSERT_EQ(CheckValue(key, buf.data(), got), 1) << key;
                    }
                }
                ASSERT_TRUE(rc == CASK_OK || rc == CASK_ERR_NOT_FOUND) << rc;
                (rc == CASK_OK ? hits : misses).fetch_add(1);
                if (afterLastWrite && ++readsAfterLastWrite == kReadsAfterLastWrite) {
                    *arrived = true;
                    caughtUp.Arrive();
                }
            }
        };
        readers.emplace_back([&caughtUp, readLoop] {
            bool arrived = false;
            readLoop(&arrived);
            if (!arrived) caughtUp.Arrive();  // stopped by a failed check: do not keep the test waiting
        });
    }
    for (int i = 0; i < 400; i++) {
        std::string key = "race" + std::to_string(i);
        int32_t rc = Put(key, MakeValue(key, 1, RaceValueLen(i)));
        if (rc != CASK_OK) {
            ADD_FAILURE() << "put of " << key << " failed: " << rc;
            break;
        }
        written = i + 1;
    }
    allWritten = true;
    EXPECT_TRUE(caughtUp.WaitAll()) << "the readers did not finish their reads after the last write";
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_GT(hits.load(), 0u);
    CaskResourceInfo info {};
    ASSERT_EQ(CaskShowLocalCacheResource(&info), CASK_OK);
    EXPECT_GT(info.evictedRegions, 5u);
}
