// CopyPool: threads that share the copies of one batch. Run hands out parts of a batch to the
// pool's threads and works on one itself, returning once every part is done; parts are copies
// that end on their own (shared memory, or transfers bounded by their I/O time-outs), so the wait
// is bounded by theirs. One batch at a time per pool: concurrent callers take turns, and a caller
// that finds the pool busy does its whole batch itself rather than wait for another's.
// A part that throws does not stop the others; Run rethrows the first exception once every part
// is over.
// Locking: mutex_ guards the queue, the part counters, failure_ and stop_.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hoard::client {

class CopyPool {
public:
    // threads: how many threads share a batch, the caller's among them (0 and 1: the caller alone,
    // no thread is started).
    explicit CopyPool(uint32_t threads);
    ~CopyPool();
    CopyPool(const CopyPool&) = delete;
    CopyPool& operator=(const CopyPool&) = delete;

    // The most parts a batch is worth splitting into.
    uint32_t width() const { return static_cast<uint32_t>(workers_.size()) + 1; }
    // Runs part(0) .. part(parts - 1), spread over the pool and the calling thread; rethrows the
    // first exception a part threw, after all of them ended.
    void Run(size_t parts, const std::function<void(size_t)>& part);

private:
    void Work();
    // Takes and runs parts of the current batch until none is left (lock held on entry and exit).
    void Drain(std::unique_lock<std::mutex>& lock);

    std::mutex busy_;  // one batch at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(size_t)>* part_ = nullptr;
    size_t parts_ = 0;
    size_t next_ = 0;
    size_t finished_ = 0;
    std::exception_ptr failure_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace hoard::client
