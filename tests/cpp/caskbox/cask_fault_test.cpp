// Disk faults under the engine: a failed fdatasync is final for its file (no event claims
// durability past it, no more writes, reported by the resource query and the log), a region whose
// header cannot be cleared at reclaim keeps its keys and is not reused, and meta events follow the
// log order also when records finish out of order, and a record write that fails half-way never
// costs its key the older value. A call stuck inside the engine does not hold
// CaskExit for ever.
#include <fstream>
#include <sstream>

#include "cask_test_util.h"
#include "disk_fault.h"

using namespace casktest;

namespace {

std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

CaskResourceEntry DiskEntry(int index) {
    CaskResourceInfo info {};
    EXPECT_EQ(CaskShowLocalCacheResource(&info), CASK_OK);
    return info.entries[index];
}

bool HasEvent(const std::vector<EventLog::Event> &events, int32_t type, const std::string &key) {
    for (auto &e : events)
        if (e.type == type && e.key == key) return true;
    return false;
}

class CaskFaultTest : public CaskTest {
protected:
    void TearDown() override {
        OpenWriteGate();
        ClearDiskFaults();
        CaskTest::TearDown();
    }
    std::string Log() const { return ReadFile(dir_.Path() + "/log/caskbox.log"); }
};

}  // namespace

TEST_F(CaskFaultTest, FailedSyncIsFinalForItsFile) {
    EventLog events;
    events.Register();
    EngineSettings s;
    s.flushMs = 5;
    StartWith(s);
    const auto before = MakeValue("before", 1, 30000);
    ASSERT_EQ(Put("before", before), CASK_OK);
    ASSERT_TRUE(events.WaitFor([](const auto &ev) { return HasEvent(ev, CASK_META_EVENT_STORED, "before"); }));
    ASSERT_EQ(DiskEntry(0).inUse, 1);

    // The next sync fails once; Linux would report the lost writeback only to that one call, so
    // every later sync of the file succeeds. The write of "lost" is under way when it fails.
    HoldWritesFrom(20000);
    std::thread writer([] { EXPECT_EQ(Put("lost", MakeValue("lost", 1, 30000)), CASK_OK); });
    ASSERT_TRUE(WaitWriteHeld(30000));
    InjectDiskFault(DiskFault::kSync, 1, 1);
    ASSERT_TRUE(WaitUntil([] { return DiskFaultHits(DiskFault::kSync) == 1; }));
    OpenWriteGate();
    writer.join();
    ASSERT_TRUE(WaitUntil([] { return DiskEntry(0).inUse == 0; })) << "the resource query still shows the disk in use";
    EXPECT_EQ(DiskEntry(0).state, 1);
    EXPECT_NE(Log().find("fdatasync failed on " + disks_[0]), std::string::npos) << Log();

    // No more writes there; what is stored is still served.
    EXPECT_EQ(Put("after", MakeValue("after", 1, 3000)), CASK_ERR_IO);
    EXPECT_EQ(CaskDelete(1, "before", Loc("before")), CASK_ERR_IO);
    int32_t rc = 0;
    EXPECT_EQ(Get("before", &rc), before);
    EXPECT_EQ(rc, CASK_OK);

    // Stopping runs a last sync point; it must not declare the write before the failure durable.
    ASSERT_EQ(CaskExit(), CASK_OK);
    const auto delivered = events.Snapshot();
    EXPECT_FALSE(HasEvent(delivered, CASK_META_EVENT_STORED, "lost"));
    EXPECT_FALSE(HasEvent(delivered, CASK_META_EVENT_STORED, "after"));

    // A new start reopens the file and serves it normally.
    ASSERT_EQ(StartEngine(), CASK_OK);
    EXPECT_EQ(DiskEntry(0).inUse, 1);
    EXPECT_EQ(Get("before", &rc), before);
    EXPECT_EQ(Put("after", MakeValue("after", 1, 3000)), CASK_OK);
}

TEST_F(CaskFaultTest, RegionWhoseHeaderCannotBeClearedKeepsItsKeys) {
    EventLog events;
    events.Register();
    EngineSettings s;
    s.capacity = "1M";
    s.region = "128K";  // 8 regions, each holding exactly two values of 61440 bytes
    StartWith(s);
    InjectDiskFault(DiskFault::kRegionClear, 1, 0);
    auto key = [](int i) { return "clear" + std::to_string(i); };
    // Two values per region: the 15th opens the last clean region, which starts the reclaim of
    // region 0, whose header clear fails (and keeps failing while the fault is armed).
    const int n = 15;
    for (int i = 0; i < n; i++) ASSERT_EQ(Put(key(i), MakeValue(key(i), 1, 61440)), CASK_OK) << i;
    ASSERT_TRUE(WaitUntil([] { return DiskFaultHits(DiskFault::kRegionClear) >= 2; }))
        << "the reclaimer did not try (again) to clear region 0";
    EXPECT_NE(Log().find("could not invalidate region 0"), std::string::npos) << Log();
    // Region 0 was not given up: its keys are served, nothing was reported evicted.
    for (int i = 0; i < n; i++) {
        int32_t rc = 0;
        auto v = Get(key(i), &rc);
        ASSERT_EQ(rc, CASK_OK) << key(i);
        EXPECT_EQ(CheckValue(key(i), v.data(), v.size()), 1) << key(i);
    }
    EXPECT_EQ(events.Count(CASK_META_EVENT_EVICTED), 0u);

    // Once the disk takes the clear, region 0 is reclaimed as usual, and its keys stay gone after a
    // restart.
    ClearDiskFaults();
    ASSERT_TRUE(events.WaitFor([&](const auto &ev) {
        return HasEvent(ev, CASK_META_EVENT_EVICTED, key(0)) && HasEvent(ev, CASK_META_EVENT_EVICTED, key(1));
    }));
    ASSERT_EQ(Put(key(n), MakeValue(key(n), 1, 61440)), CASK_OK);
    Restart();
    EXPECT_FALSE(Exists(key(0)));
    EXPECT_FALSE(Exists(key(1)));
    for (int i = 2; i <= n; i++) EXPECT_TRUE(Exists(key(i))) << key(i);
}

TEST_F(CaskFaultTest, EventsFollowTheLogOrderWhenRecordsFinishOutOfOrder) {
    EventLog events;
    events.Register();
    StartWith({});
    ASSERT_EQ(Put("k", MakeValue("k", 0, 1000)), CASK_OK);
    // The put of version 1 takes its place in the log first and is held in its write; the delete
    // that follows it in the log finishes first.
    HoldWritesFrom(100000);
    std::thread writer([] { EXPECT_EQ(Put("k", MakeValue("k", 1, 150000)), CASK_OK); });
    ASSERT_TRUE(WaitWriteHeld(30000));
    EXPECT_EQ(CaskDelete(1, "k", Loc("k")), CASK_OK);
    OpenWriteGate();
    writer.join();
    EXPECT_FALSE(Exists("k"));
    ASSERT_TRUE(events.WaitFor([](const auto &ev) {
        int stored = 0;
        bool removed = false;
        for (auto &e : ev) {
            stored += e.type == CASK_META_EVENT_STORED && e.key == "k";
            removed = removed || (e.type == CASK_META_EVENT_REMOVED && e.key == "k");
        }
        return stored == 2 && removed;
    }));
    // The listener must end where the engine is: the removal comes last.
    std::vector<int32_t> order;
    for (auto &e : events.Snapshot())
        if (e.key == "k") order.push_back(e.type);
    EXPECT_EQ(order, (std::vector<int32_t>{CASK_META_EVENT_STORED, CASK_META_EVENT_STORED, CASK_META_EVENT_REMOVED}));
}

// A call stuck inside the engine (its write held by the disk) makes CaskExit give up after the exit
// wait with CASK_ERR_BUSY and an ERROR line instead of waiting for ever. The engine is kept for that
// call (nothing it uses is freed), takes no new call and no new start, and a later CaskExit stops
// it once the call has left.
TEST_F(CaskFaultTest, ExitGivesUpOnACallStuckInsideAndALaterExitFinishes) {
    EngineSettings s;
    s.exitWaitMs = 50;
    StartWith(s);
    HoldWritesFrom(20000);
    std::atomic<int32_t> putRc{-1};
    std::thread writer([&putRc] { putRc.store(Put("held", MakeValue("held", 1, 30000))); });
    ASSERT_TRUE(WaitWriteHeld(30000));
    EXPECT_EQ(CaskExit(), CASK_ERR_BUSY);
    EXPECT_NE(Log().find("call(s) still inside the engine after 50 ms"), std::string::npos) << Log();
    CaskStatInfo info {};
    EXPECT_EQ(CaskStat(1, "held", ObjLocation{}, &info), CASK_ERR_NOT_INITIALIZED);
    EXPECT_EQ(StartEngine(), CASK_ERR_BUSY) << "a new engine must not open the files of one still in use";
    OpenWriteGate();
    writer.join();
    EXPECT_EQ(CaskExit(), CASK_OK);
    ASSERT_EQ(StartEngine(), CASK_OK);
    if (putRc.load() == CASK_OK) {
        int32_t rc = 0;
        auto v = Get("held", &rc);
        ASSERT_EQ(rc, CASK_OK);
        EXPECT_EQ(CheckValue("held", v.data(), v.size()), 1);
    } else {
        EXPECT_FALSE(Exists("held"));
    }
}

// A record write that fails after its header reached the file leaves a header whose value does
// not match. The put failed, so the key's older value is still its value, live and after any
// number of restarts (whose sync points move past the torn record).
TEST_F(CaskFaultTest, FailedRecordWriteNeverShadowsTheKeysOlderValue) {
    StartWith({});
    ASSERT_EQ(Put("k", MakeValue("k", 1, 20000)), CASK_OK);
    Restart();
    InjectDiskFault(DiskFault::kRecordTorn, 1, 1);
    EXPECT_EQ(Put("k", MakeValue("k", 2, 20000)), CASK_ERR_IO);
    ASSERT_EQ(DiskFaultHits(DiskFault::kRecordTorn), 1u);
    for (int start = 0; start < 3; start++) {
        SCOPED_TRACE("start " + std::to_string(start));
        int32_t rc;
        std::vector<char> v = Get("k", &rc);
        ASSERT_EQ(rc, CASK_OK);
        EXPECT_EQ(CheckValue("k", v.data(), v.size()), 1);
        ASSERT_EQ(Put("other" + std::to_string(start), MakeValue("other", 1, 3000)), CASK_OK);
        Restart();
    }
}
