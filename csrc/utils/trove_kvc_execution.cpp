/*
 * Runs submitted functions on a fixed set of worker threads that share one bounded ring of
 * reference-counted Runnables. Execute wraps a function and PushBack adds it at the tail. Each
 * worker loops in DoRunnable, taking from the head under the spin lock and blocking on the
 * semaphore when the ring is empty. Start must succeed before anything can be queued. Stop, or the
 * last DecreaseRef, puts one stop task per worker at the head, waits on exitChanged_ for the
 * workers to leave, then marks the pool stopped and releases tasks that never ran.
 */
#include "utils/trove_kvc_execution.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <stdexcept>

#include "utils/trove_log.h"

namespace vor::trove {

ExecutorService::ExecutorService(uint16_t threadCount, uint32_t capacity, int16_t firstCpu, std::string name)
    : capacity_(capacity), threadCount_(threadCount), firstCpu_(firstCpu), name_(std::move(name))
{
}

// Reached only through DecreaseRef after Stop has returned true, so no worker still uses the ring
// or semaphore freed here.
ExecutorService::~ExecutorService()
{
    for (std::thread *thread : threads_) {
        if (thread->joinable()) {
            thread->join();
        }
        delete thread;
    }
    threads_.clear();
    ReleaseWaiting();
    delete[] ring_;
    ring_ = nullptr;
    if (semReady_) {
        sem_destroy(&available_);
        semReady_ = false;
    }
}

void ExecutorService::Lock()
{
    // exchange returns the previous value, so the loop spins until this thread is the one that
    // turned it from false to true.
    while (queueLock_.exchange(true, std::memory_order_acquire)) {
    }
}

void ExecutorService::Unlock()
{
    queueLock_.store(false, std::memory_order_release);
}

uint32_t ExecutorService::Waiting()
{
    Lock();
    const uint32_t waiting = count_;
    Unlock();
    return waiting;
}

bool ExecutorService::PushBack(Runnable *task)
{
    // Only a started pool has workers: after a failed Start the ring exists but nothing would run.
    if (!started_.load(std::memory_order_acquire)) {
        return false;
    }
    Lock();
    if (ring_ == nullptr || stopped_.load(std::memory_order_relaxed) || count_ >= capacity_) {
        Unlock();
        return false;
    }
    ring_[tail_] = task;
    ++count_;
    tail_ = (tail_ + 1 == capacity_) ? 0 : tail_ + 1;
    Unlock();
    // Posted after unlocking: one post per queued task wakes one blocked worker.
    sem_post(&available_);
    return true;
}

bool ExecutorService::PushFront(Runnable *task)
{
    Lock();
    if (ring_ == nullptr || count_ >= capacity_) {
        Unlock();
        return false;
    }
    // Steps head back one slot so the next take returns this task before any waiting one; from
    // head 0 with capacity 4 it becomes 3.
    head_ = (head_ == 0) ? capacity_ - 1 : head_ - 1;
    ring_[head_] = task;
    ++count_;
    Unlock();
    sem_post(&available_);
    return true;
}

bool ExecutorService::Start()
{
    if (started_.load(std::memory_order_acquire)) {
        return true;
    }
    // The semaphore and ring are kept across a failed Start, so a retry reuses them; the counters
    // are reset below.
    if (!semReady_) {
        semReady_ = (sem_init(&available_, 0, 0) == 0);
    }
    if (ring_ == nullptr && capacity_ > 0) {
        ring_ = new (std::nothrow) Runnable *[capacity_];
    }
    if (!semReady_ || capacity_ == 0 || ring_ == nullptr) {
        TROVE_LOG_ERROR_MSG << "Failed to initialize queue, result " << -1;
        return false;
    }
    count_ = 0;
    head_ = 0;
    tail_ = 0;

    for (uint16_t i = 0; i < threadCount_; ++i) {
        // firstCpu_ 4 with three threads binds them to CPUs 4, 5 and 6; a negative firstCpu_
        // passes -1, meaning no binding.
        const int16_t cpu = firstCpu_ < 0 ? static_cast<int16_t>(-1) : static_cast<int16_t>(firstCpu_ + i);
        std::thread *thread = nullptr;
        try {
            // std::thread reports a failed start by throwing, which nothrow new does not prevent,
            // hence the catch.
            thread = new (std::nothrow) std::thread(&ExecutorService::RunInThread, this, cpu);
        } catch (const std::exception &) {
            thread = nullptr;
        }
        if (thread == nullptr) {
            TROVE_LOG_ERROR_MSG << "Failed to create executor thread " << i;
            // Workers already created would wait forever: stop and join them before failing.
            if (StopWorkers(DEFAULT_STOP_WAIT)) {
                // All joined: a later Start numbers its workers from 0 again.
                runningWorkers_.store(0, std::memory_order_release);
                std::lock_guard<std::mutex> guard(exitMutex_);
                exitedWorkers_ = 0;
            }
            return false;
        }
        threads_.push_back(thread);
    }
    // started_ is set only once every worker has entered RunInThread, so a PushBack that passes
    // its started_ check has workers to serve it.
    while (runningWorkers_.load(std::memory_order_acquire) < threadCount_) {
        std::this_thread::sleep_for(std::chrono::microseconds(1));
    }
    started_.store(true, std::memory_order_seq_cst);
    return true;
}

bool ExecutorService::Execute(std::function<void()> task)
{
    Runnable *runnable = new (std::nothrow) Runnable(std::move(task));
    if (runnable == nullptr) {
        return false;
    }
    runnable->IncreaseRef();  // the submitter's reference
    runnable->IncreaseRef();  // the queue's reference
    const bool queued = PushBack(runnable);
    if (!queued) {
        runnable->DecreaseRef();  // the queue never took it
    }
    // Drops the submitter's reference: a queued task lives on the queue's reference until a worker
    // or ReleaseWaiting releases it; an unqueued one reaches zero here and is deleted.
    runnable->DecreaseRef();
    return queued;
}

bool ExecutorService::StopWorkers(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (size_t i = 0; i < threads_.size(); ++i) {
        Runnable *stopTask = new (std::nothrow) Runnable(nullptr, Runnable::TYPE_STOP);
        if (stopTask == nullptr) {
            TROVE_LOG_ERROR_MSG << "Failed to new stop task, probably out of memory";
            break;
        }
        stopTask->IncreaseRef();
        // Every worker must get its stop task: when the queue is full, wait for the workers to make room.
        while (!PushFront(stopTask)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                // Past the deadline this stop task is dropped, and each later thread's stop task
                // gets one PushFront try before being dropped as well.
                stopTask->DecreaseRef();
                break;
            }
            std::this_thread::yield();
        }
    }
    bool allLeft = false;
    {
        std::unique_lock<std::mutex> lock(exitMutex_);
        // exitedWorkers_ counts workers that have returned from RunInThread; the wait ends when it
        // reaches the number of threads being stopped, or at the deadline.
        stoppedThreads_ = threads_.size();
        allLeft = exitChanged_.wait_until(lock, deadline, [this] { return exitedWorkers_ >= stoppedThreads_; });
    }
    if (!allLeft) {
        TROVE_LOG_ERROR_MSG << "Executor stop gave up after " << limit.count()
                            << " ms: a worker is still inside a task; its threads are left running and the "
                               "executor is not freed";
        workersGone_.store(false, std::memory_order_release);
    }
    for (std::thread *thread : threads_) {
        if (thread->joinable()) {
            if (allLeft) {
                thread->join();
            } else {
                // A worker still in its task is not joined past the deadline; detaching lets its
                // std::thread object be deleted while it runs on.
                thread->detach();
            }
        }
        delete thread;
    }
    threads_.clear();
    return allLeft;
}

void ExecutorService::ReleaseWaiting()
{
    Lock();
    // Each waiting entry holds the queue's reference; dropping it deletes tasks whose submitter
    // reference is already gone.
    while (count_ > 0 && ring_ != nullptr) {
        Runnable *task = ring_[head_];
        head_ = (head_ + 1 == capacity_) ? 0 : head_ + 1;
        --count_;
        if (task != nullptr) {
            task->DecreaseRef();
        }
    }
    Unlock();
}

bool ExecutorService::Stop(std::chrono::milliseconds limit)
{
    if (!started_.load(std::memory_order_acquire)) {
        return true;
    }
    bool expected = false;
    // Only the first caller runs the stop; later callers report success once no worker was left
    // behind, or wait for the late ones.
    if (!stopping_.compare_exchange_strong(expected, true)) {
        return workersGone_.load(std::memory_order_acquire) || AwaitWorkersLeftBehind(limit);
    }
    if (!StopWorkers(limit)) {
        // The worker left behind takes its stop task when its task ends: the queue stays as it is.
        return false;
    }
    Lock();
    // Set under the queue lock, so a PushBack either finishes before it or sees it and refuses.
    stopped_.store(true, std::memory_order_seq_cst);
    Unlock();
    // Tasks that were still waiting behind the stop tasks never run; release them.
    ReleaseWaiting();
    return true;
}

bool ExecutorService::AwaitWorkersLeftBehind(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(exitMutex_);
    if (!exitChanged_.wait_for(lock, limit, [this] { return exitedWorkers_ >= stoppedThreads_; })) {
        return false;
    }
    lock.unlock();
    workersGone_.store(true, std::memory_order_release);
    Lock();
    stopped_.store(true, std::memory_order_seq_cst);
    Unlock();
    ReleaseWaiting();
    return true;
}

void ExecutorService::DecreaseRef()
{
    if (references_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    // Stop returns true at once for a pool that never started, so that one is deleted directly.
    if (!Stop()) {
        return;  // a worker still runs on this object: leaked
    }
    delete this;
}

void ExecutorService::RunInThread(int16_t cpu)
{
    bool running = true;
    const uint16_t index = runningWorkers_.fetch_add(1, std::memory_order_acq_rel);
    const std::string name = (name_.empty() ? std::string("executor") : name_) + std::to_string(index);
    if (cpu != -1) {
        cpu_set_t cpuSet;
        CPU_ZERO(&cpuSet);
        // A CPU outside the set's range leaves the set empty, which pthread_setaffinity_np
        // rejects; the failure is only logged.
        if (cpu >= 0 && cpu < CPU_SETSIZE) {
            CPU_SET(cpu, &cpuSet);
        }
        if (pthread_setaffinity_np(pthread_self(), sizeof(cpuSet), &cpuSet) != 0) {
            TROVE_LOG_WARN_MSG << "Failed to bind executor thread" << name << " << to cpu " << cpu;
        }
    }
    // Names longer than 15 characters are refused by the system; the worker keeps its old name.
    (void)pthread_setname_np(pthread_self(), name.c_str());
    while (running) {
        DoRunnable(running);
    }
    TROVE_LOG_INFO_MSG << "Thread for executor service <" << name << "> cpuId " << cpu << "> exiting";
    std::lock_guard<std::mutex> guard(exitMutex_);
    ++exitedWorkers_;
    exitChanged_.notify_all();
}

void ExecutorService::DoRunnable(bool &running)
{
    Runnable *task = nullptr;
    for (;;) {
        Lock();
        // A worker can take a task without waiting on the semaphore, leaving that post for later;
        // after any wake-up the count is checked again under the lock, so a stale post costs only
        // one extra loop.
        if (count_ == 0) {
            Unlock();
            while (sem_wait(&available_) != 0 && errno == EINTR) {
            }
            continue;
        }
        task = ring_[head_];
        head_ = (head_ + 1 == capacity_) ? 0 : head_ + 1;
        --count_;
        Unlock();
        break;
    }
    if (task == nullptr) {
        TROVE_LOG_ERROR_MSG << "Task is null";
        return;
    }
    try {
        if (task->Type() == Runnable::TYPE_STOP) {
            running = false;
        } else if (task->Type() == Runnable::TYPE_TASK) {
            task->Run();
        } else {
            TROVE_LOG_ERROR_MSG << "Un-reachable path";
        }
    } catch (const std::runtime_error &error) {
        TROVE_LOG_ERROR_MSG << "Caught error " << error.what() << " when execute a task, continue";
    } catch (...) {
        TROVE_LOG_ERROR_MSG << "Caught unknown error when execute a task, continue";
    }
    // Drops the queue's reference for stop and ordinary tasks alike, deleting the task when the
    // submitter's reference is already gone.
    task->DecreaseRef();
}

}  // namespace vor::trove
