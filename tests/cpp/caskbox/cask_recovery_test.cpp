// Persistence: restart with data (CaskExit + CaskInitialize), tombstones and overwrites after
// restart, damaged records on disk (never served, neither after restart nor by a live read), and a
// crash test: a child process writes under load, reports the puts and deletes that reached a sync
// point (the STORED/REMOVED events), and is killed with SIGKILL; the reopened engine must serve
// every durable value byte-exact, keep durable deletes, and never serve anything torn.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "cask_disk_format.h"
#include "cask_test_util.h"

using namespace casktest;

namespace {

void FlipByte(const std::string &path, uint64_t offset) {
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char b = 0;
    ASSERT_EQ(pread(fd, &b, 1, static_cast<off_t>(offset)), 1);
    b ^= 0x5a;
    ASSERT_EQ(pwrite(fd, &b, 1, static_cast<off_t>(offset)), 1);
    fsync(fd);
    ::close(fd);
}

KeyAddrInfo AddrOf(const std::string &key) {
    KeyAddrInfo info {};
    const char *k = key.c_str();
    EXPECT_EQ(CaskBatchGetKeyDiskAddr(1, &k, nullptr, 1, &info), CASK_OK);
    EXPECT_EQ(info.status, CASK_OK) << key;
    return info;
}

int32_t GetInto(const std::string &key, std::vector<char> *out) {
    int32_t rc;
    *out = Get(key, &rc);
    return rc;
}

}  // namespace

TEST_F(CaskTest, RestartKeepsValuesTombstonesAndNewestVersions) {
    EngineSettings s;
    s.disks = 2;
    s.region = "128K";
    s.capacity = "8M";
    StartWith(s);
    std::map<std::string, int64_t> expect;  // key -> version, -1 deleted
    std::mt19937 rng(7);
    for (int i = 0; i < 120; i++) {
        std::string key = "r" + std::to_string(i);
        size_t size = 24 + rng() % (100 * 1024);
        ASSERT_EQ(Put(key, MakeValue(key, 1, size)), CASK_OK);
        expect[key] = 1;
    }
    for (int i = 0; i < 120; i += 5) {
        std::string key = "r" + std::to_string(i);
        ASSERT_EQ(CaskDelete(1, key.c_str(), Loc(key)), CASK_OK);
        expect[key] = -1;
    }
    for (int i = 1; i < 120; i += 7) {
        std::string key = "r" + std::to_string(i);
        ASSERT_EQ(Put(key, MakeValue(key, 2, 24 + rng() % 50000)), CASK_OK);
        expect[key] = 2;
    }
    CaskStatInfo before {};
    ASSERT_EQ(CaskStat(1, "r1", Loc("r1"), &before), CASK_OK);
    auto verify = [&] {
        for (auto &[key, version] : expect) {
            std::vector<char> v;
            int32_t rc = GetInto(key, &v);
            if (version < 0) {
                EXPECT_EQ(rc, CASK_ERR_NOT_FOUND) << key;
            } else {
                ASSERT_EQ(rc, CASK_OK) << key;
                EXPECT_EQ(CheckValue(key, v.data(), v.size()), version) << key;
            }
        }
    };
    verify();
    Restart();
    verify();
    // Writing after a restart continues the log; a second restart sees old and new records.
    for (int i = 200; i < 260; i++) {
        std::string key = "r" + std::to_string(i);
        ASSERT_EQ(Put(key, MakeValue(key, 3, 24 + rng() % 30000)), CASK_OK);
        expect[key] = 3;
    }
    ASSERT_EQ(CaskDelete(1, "r1", Loc("r1")), CASK_OK);
    expect["r1"] = -1;
    ASSERT_EQ(Put("r0", MakeValue("r0", 4, 777)), CASK_OK);  // deleted before, stored again
    expect["r0"] = 4;
    Restart();
    verify();
    CaskStatInfo after {};
    ASSERT_EQ(CaskStat(1, "r0", Loc("r0"), &after), CASK_OK);
    EXPECT_GT(after.sequence, before.sequence);
    CaskResourceInfo info {};
    ASSERT_EQ(CaskShowLocalCacheResource(&info), CASK_OK);
    uint64_t live = 0;
    for (auto &[key, version] : expect) live += version >= 0;
    EXPECT_EQ(info.keyCount, live);
}

TEST_F(CaskTest, FlippedBytesOnDiskAreNeverServedAfterRestart) {
    EngineSettings s;
    s.region = "256K";
    s.capacity = "4M";
    StartWith(s);
    std::vector<std::string> keys;
    for (int i = 0; i < 12; i++) {
        keys.push_back("flip" + std::to_string(i));
        ASSERT_EQ(Put(keys.back(), MakeValue(keys.back(), 1, 9000 + i * 1000)), CASK_OK);
    }
    KeyAddrInfo valueHit = AddrOf(keys[3]);   // damage inside the value
    KeyAddrInfo headerHit = AddrOf(keys[6]);  // damage inside the record header (the key bytes)
    KeyAddrInfo tailHit = AddrOf(keys[9]);    // damage in the last byte of the value
    ASSERT_EQ(CaskExit(), CASK_OK);
    FlipByte(disks_[0], valueHit.offset[0] + 100);
    FlipByte(disks_[0], headerHit.offset[0] - 512 + 64 + 2);
    FlipByte(disks_[0], tailHit.offset[0] + tailHit.length[0] - 1);
    ASSERT_EQ(StartEngine(), CASK_OK);
    for (size_t i = 0; i < keys.size(); i++) {
        std::vector<char> v;
        int32_t rc = GetInto(keys[i], &v);
        if (i == 3 || i == 6 || i == 9) {
            EXPECT_EQ(rc, CASK_ERR_NOT_FOUND) << keys[i];
            KeyAddrInfo info {};
            const char *k = keys[i].c_str();
            ASSERT_EQ(CaskBatchGetKeyDiskAddr(1, &k, nullptr, 1, &info), CASK_OK);
            EXPECT_EQ(info.status, CASK_ERR_NOT_FOUND);
        } else {
            // Records after a damaged one are still found.
            ASSERT_EQ(rc, CASK_OK) << keys[i];
            EXPECT_EQ(CheckValue(keys[i], v.data(), v.size()), 1);
        }
    }
}

// When the newest record of a key is damaged on disk (its value, or the second part of a value
// that continues into another region), recovery must not fall back to an older record of the key:
// that value was overwritten. The key is absent; keys around it are unaffected.
TEST_F(CaskTest, DamagedNewestVersionNeverBringsBackTheOverwrittenOne) {
    struct Case {
        const char *name;
        bool spans;  // the newest version continues into the next region
    };
    const Case cases[] = {{"value byte flipped", false}, {"continuation region header lost", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        EngineSettings s;
        s.capacity = "1M";
        s.region = "128K";
        disks_ = ConfigureEnv(dir, s);
        ASSERT_EQ(StartEngine(), CASK_OK);
        const uint64_t regionSize = 128 * 1024, valueLen = 40000;
        // 40000-byte values: three fit in a region, the fourth continues into the next one.
        ASSERT_EQ(Put("k", MakeValue("k", 1, valueLen)), CASK_OK);
        ASSERT_EQ(Put("a1", MakeValue("a1", 1, valueLen)), CASK_OK);
        if (c.spans) {
            ASSERT_EQ(Put("a2", MakeValue("a2", 1, valueLen)), CASK_OK);
        }
        ASSERT_EQ(Put("k", MakeValue("k", 2, valueLen)), CASK_OK);
        const KeyAddrInfo addr = AddrOf("k");
        ASSERT_EQ(addr.extentCount, c.spans ? 2u : 1u);
        ASSERT_EQ(CaskExit(), CASK_OK);
        if (c.spans) {
            const uint64_t second = (addr.offset[1] - 4096) / regionSize;
            int fd = ::open(disks_[0].c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            char zero[64] = {};
            ASSERT_EQ(pwrite(fd, zero, sizeof(zero), static_cast<off_t>(4096 + second * regionSize)), 64);
            ::close(fd);
        } else {
            FlipByte(disks_[0], addr.offset[0] + 1000);
        }
        ASSERT_EQ(StartEngine(), CASK_OK);
        std::vector<char> v;
        int32_t rc = GetInto("k", &v);
        EXPECT_EQ(rc, CASK_ERR_NOT_FOUND) << "served version " << CheckValue("k", v.data(), v.size());
        ASSERT_EQ(GetInto("a1", &v), CASK_OK);
        EXPECT_EQ(CheckValue("a1", v.data(), v.size()), 1);
        // A new put of the key wins over the damaged record, also after a restart.
        ASSERT_EQ(Put("k", MakeValue("k", 3, 5000)), CASK_OK);
        Restart();
        ASSERT_EQ(GetInto("k", &v), CASK_OK);
        EXPECT_EQ(CheckValue("k", v.data(), v.size()), 3);
        ASSERT_EQ(CaskExit(), CASK_OK);
    }
}

// A disk file shorter than its formatted size lost an unknown part of its log: a key's newest
// record may have been in the lost part, so no record of the file can be trusted to be its key's
// newest. The file's contents are dropped (with an ERROR line); no overwritten value comes back,
// and the file serves new writes as before.
TEST_F(CaskTest, TruncatedFileNeverServesAnOverwrittenValue) {
    const uint64_t regionSize = 128 * 1024, fileEnd = 4096 + 16 * regionSize;
    const uint64_t cuts[] = {100, 3000, fileEnd / 4 + 1234, fileEnd / 2, fileEnd - 4096};
    for (uint64_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        TempDir dir;
        EngineSettings s;
        s.capacity = "2M";
        s.region = "128K";
        disks_ = ConfigureEnv(dir, s);
        ASSERT_EQ(StartEngine(), CASK_OK);
        std::vector<std::string> keys;
        for (int i = 0; i < 30; i++) {
            keys.push_back("t" + std::to_string(i));
            ASSERT_EQ(Put(keys.back(), MakeValue(keys.back(), 1, 20000 + i * 997)), CASK_OK);
        }
        for (int i = 0; i < 30; i += 3) ASSERT_EQ(Put(keys[i], MakeValue(keys[i], 2, 15000 + i)), CASK_OK);
        ASSERT_EQ(CaskExit(), CASK_OK);
        ASSERT_EQ(truncate(disks_[0].c_str(), static_cast<off_t>(cut)), 0);
        ASSERT_EQ(StartEngine(), CASK_OK);
        {
            std::ifstream log(dir.Path() + "/log/caskbox.log");
            std::stringstream text;
            text << log.rdbuf();
            EXPECT_NE(text.str().find("shorter than its formatted size"), std::string::npos) << text.str();
        }
        for (size_t i = 0; i < keys.size(); i++) {
            std::vector<char> v;
            int32_t rc = GetInto(keys[i], &v);
            if (rc == CASK_OK) {
                EXPECT_EQ(CheckValue(keys[i], v.data(), v.size()), i % 3 == 0 ? 2 : 1) << keys[i];
            } else {
                EXPECT_EQ(rc, CASK_ERR_NOT_FOUND) << keys[i];
            }
        }
        for (size_t i = 0; i < keys.size(); i++) {
            ASSERT_EQ(Put(keys[i], MakeValue(keys[i], 3, 9000 + i)), CASK_OK);
        }
        Restart();
        for (size_t i = 0; i < keys.size(); i++) {
            std::vector<char> v;
            ASSERT_EQ(GetInto(keys[i], &v), CASK_OK) << keys[i];
            EXPECT_EQ(CheckValue(keys[i], v.data(), v.size()), 3) << keys[i];
        }
        ASSERT_EQ(CaskExit(), CASK_OK);
    }
}

// The other side of the rule above: a record torn by a crash (written, never made durable) fails
// its checksum as well, yet the key's older durable value is still its newest one. It must be
// served, also at every later restart, after sync points have moved past the torn record.
TEST_F(CaskTest, RecordTornByACrashNeverShadowsTheDurableValueBeforeIt) {
    EngineSettings s;
    s.capacity = "1M";
    s.region = "128K";
    s.flushMs = 60000;  // no periodic sync point while the writer runs
    disks_ = ConfigureEnv(dir_, s);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The writer: v1 made durable by a clean exit, then v2 written and the process gone
        // before any sync point (as if killed). Reports v2's disk offset.
        close(pipeFds[0]);
        uint64_t offset = 0;
        if (StartEngine() == CASK_OK && Put("k", MakeValue("k", 1, 20000)) == CASK_OK && CaskExit() == CASK_OK &&
            StartEngine() == CASK_OK && Put("k", MakeValue("k", 2, 20000)) == CASK_OK) {
            KeyAddrInfo info {};
            const char *k = "k";
            if (CaskBatchGetKeyDiskAddr(1, &k, nullptr, 1, &info) == CASK_OK && info.status == CASK_OK)
                offset = info.offset[0];
        }
        ssize_t ignored = write(pipeFds[1], &offset, sizeof(offset));
        (void)ignored;
        _exit(0);
    }
    close(pipeFds[1]);
    uint64_t offset = 0;
    ASSERT_EQ(read(pipeFds[0], &offset, sizeof(offset)), static_cast<ssize_t>(sizeof(offset)));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_NE(offset, 0u) << "the writer failed";
    FlipByte(disks_[0], offset + 100);  // v2 only partly reached the disk
    for (int start = 0; start < 3; start++) {
        SCOPED_TRACE("start " + std::to_string(start));
        ASSERT_EQ(StartEngine(), CASK_OK);
        std::vector<char> v;
        ASSERT_EQ(GetInto("k", &v), CASK_OK);
        EXPECT_EQ(CheckValue("k", v.data(), v.size()), 1);
        ASSERT_EQ(Put("other" + std::to_string(start), MakeValue("other", 1, 3000)), CASK_OK);
        ASSERT_EQ(CaskExit(), CASK_OK);  // its sync points move the durable mark on
    }
}

// A record whose header checksum is right but whose sequence number lies at or past the engine's
// bound is damaged: taking it would make the next number wrap, and later puts of older keys would
// return success while staying invisible behind it. One just below the bound is kept, and writes
// then fail with an error instead of wrapping.
TEST_F(CaskTest, SequenceNumbersPastTheBoundAreDamagedAndNeverWrap) {
    struct Case {
        const char *name;
        uint64_t seq;
        bool kept;
    };
    const Case cases[] = {{"near 2^64", ~uint64_t{0} - 1, false},
                          {"at the bound", caskbox::kMaxRecordSeq, false},
                          {"just below the bound", caskbox::kMaxRecordSeq - 1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        EngineSettings s;
        s.capacity = "1M";
        s.region = "128K";
        disks_ = ConfigureEnv(dir, s);
        ASSERT_EQ(StartEngine(), CASK_OK);
        ASSERT_EQ(Put("a", MakeValue("a", 1, 5000)), CASK_OK);
        ASSERT_EQ(Put("b", MakeValue("b", 1, 5000)), CASK_OK);
        const uint64_t headerAt = AddrOf("b").offset[0] - caskbox::kHeaderSlot;
        ASSERT_EQ(CaskExit(), CASK_OK);
        // Give b's record the sequence number, with a checksum that matches it.
        int fd = ::open(disks_[0].c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        caskbox::RecordHeader h;
        ASSERT_EQ(pread(fd, &h, sizeof(h), static_cast<off_t>(headerAt)), static_cast<ssize_t>(sizeof(h)));
        ASSERT_EQ(h.Key(), "b");
        h.seq = c.seq;
        caskbox::SealRecordHeader(&h);
        ASSERT_EQ(pwrite(fd, &h, sizeof(h), static_cast<off_t>(headerAt)), static_cast<ssize_t>(sizeof(h)));
        ::close(fd);

        ASSERT_EQ(StartEngine(), CASK_OK);
        std::vector<char> v;
        ASSERT_EQ(GetInto("a", &v), CASK_OK);
        EXPECT_EQ(CheckValue("a", v.data(), v.size()), 1);
        if (c.kept) {
            ASSERT_EQ(GetInto("b", &v), CASK_OK);
            EXPECT_EQ(CheckValue("b", v.data(), v.size()), 1);
            EXPECT_EQ(Put("a", MakeValue("a", 2, 5000)), CASK_ERR_INTERNAL);
            ASSERT_EQ(GetInto("a", &v), CASK_OK);
            EXPECT_EQ(CheckValue("a", v.data(), v.size()), 1);
            ASSERT_EQ(CaskExit(), CASK_OK);
            continue;
        }
        EXPECT_EQ(GetInto("b", &v), CASK_ERR_NOT_FOUND);
        // New puts of the older keys are seen, also after a restart.
        ASSERT_EQ(Put("a", MakeValue("a", 2, 5000)), CASK_OK);
        ASSERT_EQ(Put("b", MakeValue("b", 2, 5000)), CASK_OK);
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round == 0 ? "live" : "after restart");
            for (const char *key : {"a", "b"}) {
                ASSERT_EQ(GetInto(key, &v), CASK_OK) << key;
                EXPECT_EQ(CheckValue(key, v.data(), v.size()), 2) << key;
            }
            if (round == 0) Restart();
        }
        ASSERT_EQ(CaskExit(), CASK_OK);
    }
}

TEST_F(CaskTest, LiveReadDetectsDamageAndDropsTheRecord) {
    StartWith({});
    ASSERT_EQ(Put("live", MakeValue("live", 1, 20000)), CASK_OK);
    ASSERT_EQ(Put("other", MakeValue("other", 1, 20000)), CASK_OK);
    KeyAddrInfo info = AddrOf("live");
    FlipByte(disks_[0], info.offset[0] + 5000);
    std::vector<char> buf(20000);
    uint64_t got = 0;
    EXPECT_EQ(CaskGet(1, "live", 0, buf.size(), Loc("live"), buf.data(), &got), CASK_ERR_CORRUPT);
    // Dropped: absent from now on, and its disk address is no longer handed out.
    EXPECT_EQ(CaskGet(1, "live", 0, buf.size(), Loc("live"), buf.data(), &got), CASK_ERR_NOT_FOUND);
    EXPECT_FALSE(Exists("live"));
    std::vector<char> v;
    ASSERT_EQ(GetInto("other", &v), CASK_OK);
    EXPECT_EQ(CheckValue("other", v.data(), v.size()), 1);
    // A partial read verifies the whole value as well.
    ASSERT_EQ(Put("part", MakeValue("part", 1, 30000)), CASK_OK);
    info = AddrOf("part");
    FlipByte(disks_[0], info.offset[0] + 29000);
    EXPECT_EQ(CaskGet(1, "part", 0, 100, Loc("part"), buf.data(), &got), CASK_ERR_CORRUPT);
}

// ---- crash test ----

namespace {

constexpr const char *kChildFdEnv = "CASKBOX_CRASH_CHILD_FD";

void WriteLine(int fd, const std::string &line) {
    std::string l = line + "\n";  // < PIPE_BUF: one atomic write
    ssize_t ignored = write(fd, l.data(), l.size());
    (void)ignored;
}

constexpr const char *kChildRoundEnv = "CASKBOX_CRASH_CHILD_ROUND";

// Keys are unique per round, so a later round never writes a key an earlier one deleted.
std::string CrashKey(int round, int thread, int i) {
    return "c" + std::to_string(round) + "-" + std::to_string(thread) + "-" + std::to_string(i);
}
size_t CrashSize(int round, int thread, int i) { return 24 + (Mix(round * 1000003 + thread * 100000 + i) % (48 * 1024)); }

}  // namespace

// The writer half of the crash test, run only in the child process that the crash test starts
// (disabled, so a normal run never lists it).
TEST(CaskCrashChild, DISABLED_Writer) {
    const char *fdText = std::getenv(kChildFdEnv);
    if (fdText == nullptr) GTEST_SKIP() << "runs only as the child of the crash test";
    static int fd = std::atoi(fdText);
    static int round = std::atoi(std::getenv(kChildRoundEnv));
    ASSERT_EQ(StartEngine(), CASK_OK);
    auto cb = [](int32_t type, const char *key, uint64_t, uint64_t) {
        if (type == CASK_META_EVENT_STORED) WriteLine(fd, std::string("S ") + key);
        if (type == CASK_META_EVENT_REMOVED) WriteLine(fd, std::string("R ") + key);
        if (type == CASK_META_EVENT_EVICTED) WriteLine(fd, std::string("E ") + key);
    };
    ASSERT_EQ(CaskRegisterMetaEventCallback(cb, 0), CASK_OK);
    WriteLine(fd, "READY");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            for (int i = 0;; i++) {
                std::string key = CrashKey(round, t, i);
                auto v = MakeValue(key, 1, CrashSize(round, t, i));
                CaskPut(1, key.c_str(), v.data(), v.size(), ObjLocation{});
                if (i % 5 == 4) {
                    std::string victim = CrashKey(round, t, i - 3);
                    WriteLine(fd, "X " + victim);  // a delete is about to be issued
                    CaskDelete(1, victim.c_str(), ObjLocation{});
                }
            }
        });
    }
    for (auto &th : threads) th.join();  // never returns: the parent kills this process
}

TEST_F(CaskTest, CrashUnderWriteLoadKeepsEveryDurableValue) {
    EngineSettings s;
    s.disks = 2;
    s.region = "1M";
    s.capacity = "64M";
    s.flushMs = 10;
    disks_ = ConfigureEnv(dir_, s);
    std::set<std::string> stored, removed, deleteIssued, evicted;
    for (int round = 0; round < 2; round++) {
        int pipeFds[2] = {-1, -1};
        const pid_t pid = StartCrashChild("CaskCrashChild.DISABLED_Writer", kChildFdEnv, kChildRoundEnv, round, &pipeFds[0]);
        ASSERT_GT(pid, 0);
        FILE *in = fdopen(pipeFds[0], "r");
        ASSERT_NE(in, nullptr);
        // Let the child write until enough puts are durable (or time is up), then kill it.
        size_t roundStored = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char line[512];
        while (roundStored < 400 && std::chrono::steady_clock::now() < deadline && fgets(line, sizeof(line), in)) {
            roundStored += line[0] == 'S';
            std::string text(line);
            if (text.size() > 2 && text.back() == '\n') {
                std::string key = text.substr(2, text.size() - 3);
                if (line[0] == 'S') stored.insert(key);
                if (line[0] == 'R') removed.insert(key);
                if (line[0] == 'X') deleteIssued.insert(key);
                if (line[0] == 'E') evicted.insert(key);
            }
        }
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
        // Lines written before the kill are events that had been reported: take them all.
        while (fgets(line, sizeof(line), in)) {
            std::string text(line);
            if (text.size() < 3 || text.back() != '\n') continue;  // cut by the kill
            std::string key = text.substr(2, text.size() - 3);
            if (line[0] == 'S') stored.insert(key);
            if (line[0] == 'R') removed.insert(key);
            if (line[0] == 'X') deleteIssued.insert(key);
            if (line[0] == 'E') evicted.insert(key);
        }
        fclose(in);
        ASSERT_GT(stored.size(), 100u) << "the child made too few puts durable";

        ASSERT_EQ(StartEngine(), CASK_OK);
        // Every durable put that was not deleted is there, byte-exact.
        size_t checked = 0;
        for (const auto &key : stored) {
            if (deleteIssued.count(key) || evicted.count(key)) continue;
            std::vector<char> v;
            int32_t rc = GetInto(key, &v);
            ASSERT_EQ(rc, CASK_OK) << "durable key lost: " << key << " (round " << round << ")";
            ASSERT_EQ(CheckValue(key, v.data(), v.size()), 1) << key;
            ++checked;
        }
        EXPECT_GT(checked, 50u);
        // Durable deletes stay deleted.
        for (const auto &key : removed) EXPECT_FALSE(Exists(key)) << "deleted key came back: " << key;
        // Whatever else is present (written but not yet durable) is byte-exact, never torn.
        size_t present = 0;
        for (int r = 0; r <= round; r++) {
            for (int t = 0; t < 4; t++) {
                int misses = 0;
                for (int i = 0; misses < 50; i++) {
                    std::string key = CrashKey(r, t, i);
                    std::vector<char> v;
                    int32_t rc = GetInto(key, &v);
                    if (rc != CASK_OK) {
                        ++misses;
                        continue;
                    }
                    misses = 0;
                    ++present;
                    ASSERT_EQ(CheckValue(key, v.data(), v.size()), 1) << "torn value served: " << key;
                    ASSERT_EQ(v.size(), CrashSize(r, t, i));
                }
            }
        }
        EXPECT_GE(present, checked);
        ASSERT_EQ(CaskExit(), CASK_OK);
        // Round two crashes a process that recovered the files of round one.
    }
}

// A crash can lose the header of a freshly allocated region and keep some of its records. The
// region must then come back under a new epoch, or those records would validate again once the
// header is rewritten and beat newer values of their keys.
TEST_F(CaskTest, RecordsOfARegionWhoseHeaderWasLostNeverComeBack) {
    EngineSettings s;
    s.capacity = "1M";
    s.region = "128K";
    StartWith(s);
    const uint64_t regionSize = 128 * 1024, valueLen = 40000;
    auto put = [&](const std::string &key, uint64_t version) {
        ASSERT_EQ(Put(key, MakeValue(key, version, valueLen)), CASK_OK) << key;
    };
    // 40000-byte values, the fourth of a region continues into the next one:
    // region 0: a0 a1 a2 k(v1); region 1: b1 b2 c0; region 2: c1 k(v2).
    for (auto key : {"a0", "a1", "a2"}) put(key, 1);
    put("k", 1);
    for (auto key : {"b1", "b2", "c0", "c1"}) put(key, 1);
    put("k", 2);
    const KeyAddrInfo addr = AddrOf("k");
    const uint64_t region = (addr.offset[0] - 4096) / regionSize;
    ASSERT_EQ(region, 2u);
    ASSERT_EQ(CaskExit(), CASK_OK);

    // The crash: region 2's header is gone, its records are still there.
    {
        int fd = ::open(disks_[0].c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        char zero[64] = {};
        ASSERT_EQ(pwrite(fd, zero, sizeof(zero), static_cast<off_t>(4096 + region * regionSize)), 64);
        fsync(fd);
        ::close(fd);
    }
    ASSERT_EQ(StartEngine(), CASK_OK);
    std::vector<char> v;
    ASSERT_EQ(GetInto("k", &v), CASK_OK);
    EXPECT_EQ(CheckValue("k", v.data(), v.size()), 1);
    // Region 1 is full, so k goes to region 2, which is reused from here on; the new record ends
    // before the lost ones.
    put("k", 3);
    Restart();
    ASSERT_EQ(GetInto("k", &v), CASK_OK);
    EXPECT_EQ(CheckValue("k", v.data(), v.size()), 3) << "an overwritten value came back";
}
