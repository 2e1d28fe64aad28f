// Crash rounds with overwrites and deletes of a small, fixed key set: a child process runs a known
// script (each key owned by one writer thread, so its puts and deletes are ordered), reports every
// operation before issuing it and every STORED/REMOVED event, and is killed with SIGKILL after a
// random amount of progress (sometimes while it is still recovering). After each kill the engine
// is reopened and every key must read back as a version no older than its last durable operation:
//  - a key whose last durable operation is a put holds that value or a newer one written later;
//  - a durably deleted key is absent or holds a newer put;
//  - no value ever comes back that an earlier restart had already seen superseded;
//  - every value served is byte-exact.
// Value sizes are unique per key within a round, so the length carried by an event names the
// operation it acknowledges.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "cask_test_util.h"

using namespace casktest;

namespace {

constexpr const char *kFdEnv = "CASKBOX_OVERWRITE_CHILD_FD";
constexpr const char *kRoundEnv = "CASKBOX_OVERWRITE_CHILD_ROUND";
constexpr int kThreads = 4;
constexpr int kKeysPerThread = 8;
constexpr int kOpsPerThread = 300;
constexpr uint64_t kRoundStride = 100000;  // versions: round * stride + operation number

std::string OwKey(int thread, int j) { return "ow" + std::to_string(thread) + "-" + std::to_string(j); }

// Small values mostly; now and then one that spans two 256 KiB regions.
size_t OwSize(int n) { return n % 29 == 7 ? 200000 + 8 * n : 64 + 8 * n; }

void WriteLine(int fd, const std::string &line) {
    std::string l = line + "\n";  // < PIPE_BUF: one atomic write
    ssize_t ignored = write(fd, l.data(), l.size());
    (void)ignored;
}

EngineSettings OwSettings() {
    EngineSettings s;
    s.disks = 2;
    s.region = "256K";
    s.capacity = "96M";  // more than 30 rounds can write: no region is ever evicted
    s.flushMs = 5;
    return s;
}

struct Op {
    uint64_t version;
    bool put;
    uint64_t size;     // put: the value's size; delete: the size of the value it deleted
};

// What the parent knows about one key.
struct KeyState {
    std::optional<uint64_t> base;   // value seen at the last restart (none: absent)
    std::vector<Op> ops;            // issued since the last restart, in order
    std::optional<size_t> durable;  // index in ops of the newest acknowledged operation
};

}  // namespace

// The writer half, run only in the child process that the test starts.
TEST(CaskOverwriteCrashChild, DISABLED_Writer) {
    const char *fdText = std::getenv(kFdEnv);
    if (fdText == nullptr) GTEST_SKIP() << "runs only as the child of the crash test";
    static int fd = std::atoi(fdText);
    static int round = std::atoi(std::getenv(kRoundEnv));
    WriteLine(fd, "INIT");
    ASSERT_EQ(StartEngine(), CASK_OK);
    auto cb = [](int32_t type, const char *key, uint64_t length, uint64_t) {
        const char *tag = type == CASK_META_EVENT_STORED ? "S " : type == CASK_META_EVENT_REMOVED ? "R " : "E ";
        WriteLine(fd, tag + std::string(key) + " " + std::to_string(length));
    };
    ASSERT_EQ(CaskRegisterMetaEventCallback(cb, 0), CASK_OK);
    WriteLine(fd, "READY");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            std::mt19937 rng(static_cast<uint32_t>(round * 131 + t));
            std::vector<int64_t> present(kKeysPerThread, -1);  // size of the value there, -1 none
            // Which keys exist after the last restart is not known here: a delete of an absent
            // key is simply refused, so start by writing every key once.
            for (int n = 0; n < kOpsPerThread; n++) {
                int j = n < kKeysPerThread ? n : static_cast<int>(rng() % kKeysPerThread);
                std::string key = OwKey(t, j);
                uint64_t version = round * kRoundStride + n;
                if (present[j] >= 0 && rng() % 5 == 0) {
                    WriteLine(fd, "D " + key + " " + std::to_string(version) + " " + std::to_string(present[j]));
                    int32_t rc = CaskDelete(1, key.c_str(), ObjLocation{});
                    if (rc != CASK_OK) WriteLine(fd, "FAIL delete " + key + " " + std::to_string(rc));
                    present[j] = -1;
                    continue;
                }
                size_t size = OwSize(n);
                auto v = MakeValue(key, version, size);
                WriteLine(fd, "P " + key + " " + std::to_string(version) + " " + std::to_string(size));
                int32_t rc = CaskPut(1, key.c_str(), v.data(), v.size(), ObjLocation{});
                if (rc != CASK_OK) WriteLine(fd, "FAIL put " + key + " " + std::to_string(rc));
                present[j] = static_cast<int64_t>(size);
            }
            WriteLine(fd, "DONE");
        });
    }
    for (auto &th : threads) th.join();
    pause();  // the parent kills this process
}

TEST_F(CaskTest, CrashRoundsNeverBringBackAnOverwrittenOrDeletedValue) {
    disks_ = ConfigureEnv(dir_, OwSettings());
    std::map<std::string, KeyState> keys;
    for (int t = 0; t < kThreads; t++)
        for (int j = 0; j < kKeysPerThread; j++) keys[OwKey(t, j)];
    std::mt19937 rng(2026);
    constexpr int kRounds = 30;
    size_t durableSeen = 0;
    for (int round = 1; round <= kRounds; round++) {
        int pipeFds[2] = {-1, -1};
        const pid_t pid = StartCrashChild("CaskOverwriteCrashChild.DISABLED_Writer", kFdEnv, kRoundEnv, round, &pipeFds[0]);
        ASSERT_GT(pid, 0);
        // Kill after a random number of lines; every fifth round right after start (in recovery).
        const size_t killAfter = round % 5 == 0 ? 1 : 1 + rng() % 3000;
        std::string pending;
        size_t lines = 0, done = 0;
        bool killed = false;
        auto handle = [&](const std::string &line) {
            ++lines;
            std::istringstream in(line);
            std::string tag, key;
            in >> tag >> key;
            if (tag == "FAIL") ADD_FAILURE() << "round " << round << ": " << line;
            if (tag == "DONE") ++done;
            if (tag == "E") ADD_FAILURE() << "round " << round << ": eviction; the test needs more capacity";
            if (tag == "P" || tag == "D") {
                Op op {};
                in >> op.version >> op.size;
                op.put = tag == "P";
                keys[key].ops.push_back(op);
            }
            if (tag == "S" || tag == "R") {
                uint64_t length = 0;
                in >> length;
                KeyState &k = keys[key];
                for (size_t i = 0; i < k.ops.size(); i++) {
                    if (k.ops[i].put == (tag == "S") && k.ops[i].size == length) {
                        if (!k.durable || *k.durable < i) k.durable = i;
                        ++durableSeen;
                        return;
                    }
                }
                ADD_FAILURE() << "round " << round << ": event for no issued operation: " << line;
            }
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        char buf[4096];
        for (;;) {
            if (!killed && (lines >= killAfter || done == kThreads)) {
                ASSERT_EQ(kill(pid, SIGKILL), 0);
                killed = true;
            }
            int waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now())
                                              .count());
            ASSERT_GT(waitMs, 0) << "round " << round << ": the child stopped making progress";
            pollfd p {pipeFds[0], POLLIN, 0};
            ASSERT_GE(poll(&p, 1, waitMs), 0);
            ssize_t n = read(pipeFds[0], buf, sizeof(buf));
            if (n <= 0) break;  // the child is gone
            pending.append(buf, static_cast<size_t>(n));
            size_t pos;
            while ((pos = pending.find('\n')) != std::string::npos) {
                handle(pending.substr(0, pos));
                pending.erase(0, pos + 1);
            }
        }
        close(pipeFds[0]);
        if (!killed) kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": child ended by itself, status " << status;

        ASSERT_EQ(StartEngine(), CASK_OK);
        for (auto &[key, k] : keys) {
            std::vector<char> v;
            int32_t rc;
            v = Get(key, &rc);
            std::optional<uint64_t> seen;
            if (rc == CASK_OK) {
                int64_t version = CheckValue(key, v.data(), v.size());
                ASSERT_GE(version, 0) << "round " << round << ": wrong bytes served for " << key;
                seen = static_cast<uint64_t>(version);
            } else {
                ASSERT_EQ(rc, CASK_ERR_NOT_FOUND) << "round " << round << ": " << key;
            }
            // The newest operation that must be reflected (a durable one, else the last restart's view).
            const Op *floorOp = k.durable ? &k.ops[*k.durable] : nullptr;
            size_t firstAllowed = k.durable ? *k.durable : 0;
            std::ostringstream why;
            why << "round " << round << ", key " << key << ": read "
                << (seen ? std::to_string(*seen) : std::string("absent")) << ", durable "
                << (floorOp ? (floorOp->put ? "put " : "delete ") + std::to_string(floorOp->version) : "none")
                << ", base " << (k.base ? std::to_string(*k.base) : std::string("absent"));
            if (seen) {
                bool ok = false;
                if (!floorOp && k.base && *seen == *k.base) ok = true;
                for (size_t i = firstAllowed; i < k.ops.size() && !ok; i++) {
                    ok = k.ops[i].put && k.ops[i].version == *seen;
                }
                ASSERT_TRUE(ok) << why.str() << ": an older or never-written value";
            } else {
                bool ok = floorOp ? !floorOp->put : !k.base.has_value();
                for (size_t i = firstAllowed; i < k.ops.size() && !ok; i++) ok = !k.ops[i].put;
                ASSERT_TRUE(ok) << why.str() << ": a durable value was lost";
            }
            // What this restart saw is the new baseline: everything issued so far is settled.
            k.base = seen;
            k.ops.clear();
            k.durable.reset();
        }
        ASSERT_EQ(CaskExit(), CASK_OK);
    }
    EXPECT_GT(durableSeen, 1000u) << "too few acknowledged operations to mean anything";
}
