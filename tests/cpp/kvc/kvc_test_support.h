// Shared helpers of the libtrove_kvc tests: capture of log reports through the logger's sink,
// waiting for a report to appear, counting the process's threads, and private temporary directories.
#ifndef KVC_TEST_SUPPORT_H
#define KVC_TEST_SUPPORT_H

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvc/trove_log.h"

namespace trove_test {

// Generous bound for waits on events that must happen; a hang becomes a failure instead.
constexpr std::chrono::seconds kEventTimeout{60};

struct CapturedLine {
    int32_t level;
    std::string text;
};

// Process-wide store of captured reports (the sink is a plain function pointer).
class CapturedLog {
public:
    static CapturedLog &Get()
    {
        static CapturedLog log;
        return log;
    }

    static void Sink(int32_t level, const char *text)
    {
        CapturedLog &log = Get();
        {
            std::lock_guard<std::mutex> guard(log.mutex_);
            log.lines_.push_back({level, text});
        }
        log.changed_.notify_all();
    }

    void Clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
    }

    std::vector<CapturedLine> Lines()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }

    // Number of reports of `level` whose text contains `part`.
    size_t Count(int32_t level, const std::string &part)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return CountLocked(level, part);
    }

    size_t CountAnyLevel(const std::string &part)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        size_t found = 0;
        for (const CapturedLine &line : lines_) {
            found += line.text.find(part) != std::string::npos ? 1 : 0;
        }
        return found;
    }

    bool Contains(int32_t level, const std::string &part) { return Count(level, part) > 0; }

    // The message text of the first report of `level` containing `part`, after its tag, or "" if none.
    std::string MessageOf(int32_t level, const std::string &part)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const CapturedLine &line : lines_) {
            if (line.level == level && line.text.find(part) != std::string::npos) {
                const size_t close = line.text.find("] ");
                return close == std::string::npos ? line.text : line.text.substr(close + 2);
            }
        }
        return "";
    }

    // Waits until `count` reports of `level` containing `part` exist; false on timeout.
    bool WaitFor(int32_t level, const std::string &part, size_t count = 1)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kEventTimeout, [&] { return CountLocked(level, part) >= count; });
    }

private:
    size_t CountLocked(int32_t level, const std::string &part) const
    {
        size_t found = 0;
        for (const CapturedLine &line : lines_) {
            found += (line.level == level && line.text.find(part) != std::string::npos) ? 1 : 0;
        }
        return found;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CapturedLine> lines_;
};

// Routes the logger into CapturedLog for the lifetime of the object.
class LogCapture {
public:
    LogCapture()
    {
        CapturedLog::Get().Clear();
        vor::trove::TroveLog::Instance()->SetSink(&CapturedLog::Sink);
    }
    ~LogCapture() { vor::trove::TroveLog::Instance()->SetSink(nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    CapturedLog &Log() { return CapturedLog::Get(); }
};

// Threads of this process right now. The first call creates and joins one thread so that helper
// threads a runtime starts on first thread creation (the thread sanitizer's, for one) already exist
// and do not show up as a difference later.
inline size_t ThreadCount()
{
    static const bool settled = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)settled;
    size_t count = 0;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return 0;
    }
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

// A fresh directory under the system temporary directory, removed with its contents at the end.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "trove_kvc_test")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

// A gate that tasks block on until the test opens it; counts the tasks that reached it. Destroying
// the gate opens it and waits until every caller has left Enter, so a test that ends early (or a
// waiter still waking up) never touches a dead gate.
class Gate {
public:
    Gate() = default;
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;
    ~Gate()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return inside_ == 0; });
    }

    void Enter()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        ++inside_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --inside_;
        changed_.notify_all();
    }
    void Open()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until `count` callers are inside Enter (or passed it); false on timeout.
    bool WaitEntered(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kEventTimeout, [&] { return entered_ >= count; });
    }
    size_t Entered()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return entered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t entered_ = 0;
    size_t inside_ = 0;
    bool open_ = false;
};

// Counts down to zero; Wait returns false on timeout.
class Countdown {
public:
    explicit Countdown(size_t count) : count_(count) {}
    void Done()
    {
        // Notify under the lock: the waiter may destroy this object as soon as it sees zero.
        std::lock_guard<std::mutex> guard(mutex_);
        if (count_ > 0) {
            --count_;
        }
        changed_.notify_all();
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kEventTimeout, [this] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t count_;
};

}  // namespace trove_test

#endif  // KVC_TEST_SUPPORT_H
