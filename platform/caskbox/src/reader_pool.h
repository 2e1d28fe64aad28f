// ReaderPool: the engine's small thread pool that reads the values of a batch get in parallel.
//
// Responsible for: running fn(0..count-1) for one batch on the calling thread plus idle pool
// workers. Work is handed out index by index from an atomic counter, so a large value does not
// hold up the rest, and the caller always makes progress even when every worker is busy with
// other batches (no deadlock, no unbounded queue growth: at most `workers` helper tokens per batch).
// Helpers are woken one at a time, each waking the next only while the batch has unclaimed items
// (or all at once when the caller asks: items that last the whole batch would otherwise start one
// wake-up after another). When its own share is done, the caller yields to the helpers for up to
// 200 us before it sleeps until they finish (the last items of a batch end close together).
// Locking: `mutex_` guards `tokens_` and `stopping_`; `cv_` wakes workers. Each Job counts its
// finished items atomically and signals its own condition variable when the last one is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace caskbox {

class ReaderPool {
public:
    explicit ReaderPool(uint32_t workers) : workerCount_(workers) {}
    ~ReaderPool() { Stop(); }

    void Start();
    void Stop();
    // Runs fn(i) for every i in [0, count); returns when all are done. `wakeAll`: wake a helper
    // for every item but the caller's at once, for items that each keep a thread busy for the
    // whole batch (a lane of direct reads), instead of one helper waking the next.
    void Run(uint32_t count, const std::function<void(uint32_t)> &fn, bool wakeAll = false);
    uint32_t Workers() const { return workerCount_; }

private:
    struct Job {
        const std::function<void(uint32_t)> *fn = nullptr;
        uint32_t count = 0;
        std::atomic<uint32_t> next{0};
        std::atomic<uint32_t> done{0};
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;  // guarded by mutex
        // Processes items until none is left.
        void Work();
    };
    void WorkerLoop();

    const uint32_t workerCount_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Job>> tokens_;  // guarded by mutex_
    bool stopping_ = false;                    // guarded by mutex_
};

}  // namespace caskbox
