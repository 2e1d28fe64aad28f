#ifndef TROVE_UTILS_TROVE_KVC_EXECUTION_H
#define TROVE_UTILS_TROVE_KVC_EXECUTION_H

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "utils/trove_export.h"

namespace vor::trove {

// A task of an ExecutorService with an intrusive reference count: the submitter holds one
// reference, the queue another while the task waits; the last release deletes the object.
class TROVE_EXPORT Runnable {
public:
    static constexpr int32_t TYPE_TASK = 0;
    static constexpr int32_t TYPE_STOP = 1;

    explicit Runnable(std::function<void()> task, int32_t type = TYPE_TASK) : type_(type), task_(std::move(task)) {}
    virtual ~Runnable() = default;
    Runnable(const Runnable &) = delete;
    Runnable &operator=(const Runnable &) = delete;

    virtual void Run()
    {
        if (task_) {
            task_();
        }
    }

    int32_t Type() const { return type_; }
    void IncreaseRef() { references_.fetch_add(1, std::memory_order_relaxed); }
    void DecreaseRef()
    {
        if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

private:
    int32_t type_;
    std::function<void()> task_;
    std::atomic<int32_t> references_{0};
};

// A fixed pool of worker threads serving one bounded ring of Runnables. The ring, its count, head
// and tail are guarded by a byte-wide spin lock held only for the few stores of one add or take;
// `available_` counts posted tasks so idle workers block instead of spinning.
//
// Owners keep the executor through a reference (1 after construction) and give it up with
// DecreaseRef; the last reference stops the workers and deletes the object. A worker that does not
// leave its task within the stop wait (blocked in I/O) is detached, and the object is then never
// deleted: a leak rather than a worker running on freed memory.
class TROVE_EXPORT ExecutorService {
public:
    ExecutorService(uint16_t threadCount, uint32_t capacity, int16_t firstCpu = -1, std::string name = "");
    ExecutorService(const ExecutorService &) = delete;
    ExecutorService &operator=(const ExecutorService &) = delete;

    // Creates the queue and the workers; true on success and when already started. A failed start
    // stops and joins the workers it created.
    bool Start();
    // Queues `task` at the back; false when the queue is full or not started (the task never runs).
    bool Execute(std::function<void()> task);
    static constexpr std::chrono::milliseconds DEFAULT_STOP_WAIT{60000};
    // Delivers one stop task to every worker (waiting for room when the queue is full) and joins
    // them. Tasks still waiting are released without running. The executor cannot start again.
    // Waits at most `limit`: false (logged) when a worker is still inside a task then; it is
    // detached and leaves when its task ends. A later Stop waits (at most its `limit`) for such
    // workers and is true once they are gone.
    bool Stop(std::chrono::milliseconds limit = DEFAULT_STOP_WAIT);
    void IncreaseRef() { references_.fetch_add(1, std::memory_order_relaxed); }
    void DecreaseRef();

    uint16_t ThreadCount() const { return threadCount_; }
    uint32_t Capacity() const { return capacity_; }
    bool Started() const { return started_.load(std::memory_order_acquire); }
    // Tasks waiting in the queue.
    uint32_t Waiting();

private:
    ~ExecutorService();

    void RunInThread(int16_t cpu);
    void DoRunnable(bool &running);
    bool PushBack(Runnable *task);
    bool PushFront(Runnable *task);
    void Lock();
    void Unlock();
    // True when every worker has left in time (all joined); otherwise the late ones are detached.
    bool StopWorkers(std::chrono::milliseconds limit);
    // After a stop that left workers behind: true once they have all left (within `limit`).
    bool AwaitWorkersLeftBehind(std::chrono::milliseconds limit);
    void ReleaseWaiting();

    Runnable **ring_ = nullptr;
    std::atomic<bool> queueLock_{false};
    uint32_t capacity_;
    uint32_t count_ = 0;
    uint32_t head_ = 0;
    uint32_t tail_ = 0;
    sem_t available_ {};
    bool semReady_ = false;
    uint16_t threadCount_;
    int16_t firstCpu_;
    std::vector<std::thread *> threads_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<uint16_t> runningWorkers_{0};
    std::mutex exitMutex_;
    std::condition_variable exitChanged_;
    size_t exitedWorkers_ = 0;             // guarded by exitMutex_
    size_t stoppedThreads_ = 0;            // guarded by exitMutex_: workers the stop waits for
    std::atomic<bool> workersGone_{true};  // false once a stop left a worker behind
    std::string name_;
    std::atomic<int32_t> references_{1};
};

}  // namespace vor::trove

#endif  // TROVE_UTILS_TROVE_KVC_EXECUTION_H
