// Helpers of the caskbox engine tests. The tests reach the engine only through cask_sdk.h.
//
// Every test gets its own temporary directory with its own disk files and log directory, set
// through CASKBOX_* environment variables before CaskInitialize; machine defaults are never used.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cask_sdk.h"

namespace casktest {

inline ObjLocation Loc(const std::string &key) {
    ObjLocation loc {};
    uint64_t hash = std::hash<std::string>{}(key);
    EXPECT_EQ(CaskCalcLocation(1, hash, &loc), CASK_OK);
    return loc;
}

// Self-describing value bytes: a 24-byte prefix (magic, key hash, version, length) followed by a
// pattern derived from them, so any reader can tell a correct value of `key` from anything else.
inline uint64_t Mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

inline std::vector<char> MakeValue(const std::string &key, uint64_t version, size_t length) {
    std::vector<char> v(length);
    const uint64_t kh = std::hash<std::string>{}(key);
    uint64_t header[3] = {0x5641534b43415345ull ^ kh, version, length};
    std::memcpy(v.data(), header, std::min(length, sizeof(header)));
    uint64_t state = Mix(kh ^ Mix(version) ^ length);
    for (size_t i = sizeof(header); i < length; i += 8) {
        state = Mix(state + i);
        std::memcpy(v.data() + i, &state, std::min<size_t>(8, length - i));
    }
    return v;
}

// Version of a value read back for `key`, or -1 when the bytes are not a correct value of it.
// Only works for values of at least 24 bytes.
inline int64_t CheckValue(const std::string &key, const char *data, size_t length) {
    if (length < 24) return -1;
    uint64_t header[3];
    std::memcpy(header, data, sizeof(header));
    const uint64_t kh = std::hash<std::string>{}(key);
    if (header[0] != (0x5641534b43415345ull ^ kh) || header[2] != length) return -1;
    std::vector<char> expect = MakeValue(key, header[1], length);
    return std::memcmp(expect.data(), data, length) == 0 ? static_cast<int64_t>(header[1]) : -1;
}

// A temporary directory, removed with its contents at the end.
class TempDir {
public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/caskbox-test-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        char *made = mkdtemp(buf.data());
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &Path() const { return path_; }
    std::string File(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct EngineSettings {
    int disks = 1;
    std::string capacity = "8M";
    std::string region = "256K";
    int flushMs = 20;
    int graceMs = 0;
    int readThreads = 4;
    std::string verify = "1";
    int cleanRegions = 1;  // regions per file the reclaimer keeps free (the engine default)
    int exitWaitMs = 0;    // 0: the engine default
};

// Points the engine at files in `dir` and clears every other engine setting.
inline std::vector<std::string> ConfigureEnv(const TempDir &dir, const EngineSettings &s) {
    std::vector<std::string> disks;
    std::string list;
    for (int i = 0; i < s.disks; i++) {
        disks.push_back(dir.File("disk" + std::to_string(i) + ".dat"));
        list += (i ? "," : "") + disks.back();
    }
    setenv("CASKBOX_DISKS", list.c_str(), 1);
    unsetenv("TROVE_CASK_DISKS");
    unsetenv("CASKBOX_DEFAULT_DIR");
    setenv("CASKBOX_FILE_CAPACITY", s.capacity.c_str(), 1);
    setenv("CASKBOX_REGION_SIZE", s.region.c_str(), 1);
    setenv("CASKBOX_FLUSH_INTERVAL_MS", std::to_string(s.flushMs).c_str(), 1);
    setenv("CASKBOX_ADDR_GRACE_MS", std::to_string(s.graceMs).c_str(), 1);
    setenv("CASKBOX_READ_THREADS", std::to_string(s.readThreads).c_str(), 1);
    setenv("CASKBOX_VERIFY_READS", s.verify.c_str(), 1);
    setenv("CASKBOX_LOG_DIR", (dir.Path() + "/log").c_str(), 1);
    setenv("CASKBOX_CLEAN_REGIONS", std::to_string(s.cleanRegions).c_str(), 1);
    unsetenv("CASKBOX_EVENT_QUEUE");
    if (s.exitWaitMs > 0) {
        setenv("CASKBOX_EXIT_WAIT_MS", std::to_string(s.exitWaitMs).c_str(), 1);
    } else {
        unsetenv("CASKBOX_EXIT_WAIT_MS");
    }
    return disks;
}

inline int32_t StartEngine() {
    CaskInitConfig *config = new CaskInitConfig();
    std::memset(config, 0, sizeof(*config));
    config->enable = 1;
    std::snprintf(config->logDir, sizeof(config->logDir), "%s", "/var/log/trove");
    int32_t rc = CaskInitialize(2, config);
    delete config;
    if (rc == CASK_OK) {
        int32_t created = CaskCreateCache(1, CaskCacheOptions{1, 1});
        if (created != CASK_OK && created != CASK_ERR_CACHE_EXISTS) return created;
    }
    return rc;
}

inline int32_t Put(const std::string &key, const std::vector<char> &value) {
    return CaskPut(1, key.c_str(), value.data(), value.size(), Loc(key));
}

// Reads the whole value of `key` (length from CaskStat); status in `rc`.
inline std::vector<char> Get(const std::string &key, int32_t *rc) {
    CaskStatInfo info {};
    int32_t s = CaskStat(1, key.c_str(), Loc(key), &info);
    if (s != CASK_OK || info.length == 0) {
        *rc = s != CASK_OK ? s : CASK_ERR_NOT_FOUND;
        return {};
    }
    std::vector<char> buf(info.length);
    uint64_t got = 0;
    *rc = CaskGet(1, key.c_str(), 0, buf.size(), Loc(key), buf.data(), &got);
    if (*rc == CASK_OK) buf.resize(got);
    return buf;
}

inline bool Exists(const std::string &key) {
    CaskStatInfo info {};
    return CaskStat(1, key.c_str(), Loc(key), &info) == CASK_OK && info.length != 0;
}

// Collects meta events; safe to read from the test thread. Stops the engine when it goes away,
// because CaskExit delivers the last events (and waits for the event thread), and no callback may
// reach this object afterwards.
class EventLog {
public:
    EventLog() = default;
    ~EventLog() {
        CaskExit();
        CaskRegisterMetaEventCallback(nullptr, 0);
    }
    EventLog(const EventLog &) = delete;
    EventLog &operator=(const EventLog &) = delete;
    struct Event {
        int32_t type;
        std::string key;
        uint64_t length;
        std::chrono::steady_clock::time_point arrived;  // when the callback ran
    };
    static void Callback(int32_t type, const char *key, uint64_t length, uint64_t user) {
        auto *self = reinterpret_cast<EventLog *>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->events_.push_back(Event{type, key, length, std::chrono::steady_clock::now()});
        }
        self->changed_.notify_all();
    }
    void Register() { ASSERT_EQ(CaskRegisterMetaEventCallback(&Callback, reinterpret_cast<uint64_t>(this)), 0); }
    std::vector<Event> Snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    size_t Count(int32_t type) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (auto &e : events_) n += e.type == type;
        return n;
    }
    // Waits until `pred` holds for the events; it is checked again on every event, so the wait
    // ends as soon as it holds. The deadline only keeps a broken engine from hanging the test.
    // `pred` runs under the log's lock: it must only look at the events.
    bool WaitFor(const std::function<bool(const std::vector<Event> &)> &pred, int ms = 60000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(events_); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;  // guarded by mutex_
};

// Counts threads that reached a point; the test thread waits until all of them did. Like
// std::latch, but the wait has a safety deadline, so a thread that died early fails the test
// instead of hanging it.
class Arrivals {
public:
    explicit Arrivals(int expected) : expected_(expected) {}
    void Arrive() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++arrived_;
        }
        cv_.notify_all();
    }
    bool WaitAll(int ms = 60000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return arrived_ >= expected_; });
    }

private:
    const int expected_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int arrived_ = 0;  // guarded by mutex_
};

// Fixture: own temp dir and settings; the engine is started by the test (StartWith) and always
// stopped at the end.
class CaskTest : public ::testing::Test {
protected:
    void TearDown() override {
        CaskExit();
        CaskRegisterMetaEventCallback(nullptr, 0);
    }
    void StartWith(const EngineSettings &s) {
        settings_ = s;
        disks_ = ConfigureEnv(dir_, s);
        ASSERT_EQ(StartEngine(), CASK_OK);
    }
    void Restart() {
        ASSERT_EQ(CaskExit(), CASK_OK);
        ASSERT_EQ(StartEngine(), CASK_OK);
    }
    TempDir dir_;
    EngineSettings settings_;
    std::vector<std::string> disks_;
};

// Waits (bounded) until `pred` holds, for state that the engine's background threads change without
// an event to wait for (its counters, its resource report).
inline bool WaitUntil(const std::function<bool()> &pred, int ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Reads [offset, offset + length) of `path` with O_DIRECT (aligned buffer, rounded-up length).
inline std::vector<char> DirectRead(const std::string &path, uint64_t offset, uint64_t length) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
    EXPECT_GE(fd, 0) << "O_DIRECT open of " << path;
    if (fd < 0) return {};
    uint64_t rounded = (length + 4095) / 4096 * 4096;
    void *buf = nullptr;
    EXPECT_EQ(posix_memalign(&buf, 4096, rounded), 0);
    ssize_t n = pread(fd, buf, rounded, static_cast<off_t>(offset));
    ::close(fd);
    EXPECT_GE(n, static_cast<ssize_t>(length)) << "O_DIRECT read at " << offset;
    std::vector<char> out(static_cast<char *>(buf), static_cast<char *>(buf) + (n > 0 ? std::min<uint64_t>(n, length) : 0));
    free(buf);
    return out;
}

// Runs one (disabled) test of this binary as a crash child: forks, execs /proc/self/exe with the
// filter, and gives the child the write end of a pipe (its number in fd_env) plus a round number in
// round_env. Returns the child's pid, or -1; *read_fd gets the read end.
inline pid_t StartCrashChild(const char *test_name, const char *fd_env, const char *round_env, int round,
                             int *read_fd) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        setenv(fd_env, std::to_string(pipeFds[1]).c_str(), 1);
        setenv(round_env, std::to_string(round).c_str(), 1);
        std::string filter = std::string("--gtest_filter=") + test_name;
        char disabled[] = "--gtest_also_run_disabled_tests";
        char *argv[] = {const_cast<char *>("/proc/self/exe"), filter.data(), disabled, nullptr};
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return -1;
    }
    *read_fd = pipeFds[0];
    return pid;
}

}  // namespace casktest
