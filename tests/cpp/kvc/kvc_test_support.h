// Helpers of the libtrove_kvc core tests: counting the process's threads, and a gate and a countdown
// to line up tasks with the test. Log capture, temporary directories and scoped environment variables
// come from the shared fixtures, included here for every test of this folder.
// The tests sit inside namespace trove_test, so these names and the log levels need no qualifier.
#ifndef KVC_TEST_SUPPORT_H
#define KVC_TEST_SUPPORT_H

#include <dirent.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <chrono>
#include <thread>

#include "fixtures/event_timeout.h"
#include "fixtures/log_capture.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace trove_test {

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

// The thread count once it reaches `expected`, or whatever it is after 10 s. A joined thread has
// finished running, but the kernel drops it from /proc/self/task a moment later.
inline size_t SettledThreadCount(size_t expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t count = ThreadCount();
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
        count = ThreadCount();
    }
    return count;
}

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
