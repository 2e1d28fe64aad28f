// EventDispatcher: delivers meta events (stored, removed, evicted) to the registered callback.
//
// Responsible for: a bounded queue of events and one engine thread that calls the callback for
// each, in queue order, with no engine lock held. When the queue is full the event is dropped
// and counted instead of blocking the writer. The callback registration itself is process-wide
// (it survives CaskExit/CaskInitialize and can be made before the engine starts).
// Locking: `mutex_` guards `queue_` and `stopping_`; `cv_` wakes the thread. The registration
// lives in CallbackSlot, guarded by its own mutex; the thread copies it under that mutex and
// calls it after releasing every lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "cask_sdk.h"
#include "meta_event.h"

namespace caskbox {

// The process-wide callback registration.
class CallbackSlot {
public:
    static CallbackSlot &Instance();
    void Set(CaskMetaEventCallback callback, uint64_t userValue);
    void Get(CaskMetaEventCallback *callback, uint64_t *userValue);

private:
    std::mutex mutex_;
    CaskMetaEventCallback callback_ = nullptr;  // guarded by mutex_
    uint64_t userValue_ = 0;                    // guarded by mutex_
};

class EventDispatcher {
public:
    explicit EventDispatcher(size_t capacity) : capacity_(capacity) {}
    ~EventDispatcher() { Stop(); }

    void Start();
    // Delivers what is queued, then stops the thread.
    void Stop();
    // Queues events (moved from); drops and counts those that do not fit.
    void Push(std::vector<MetaEvent> &events);
    uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
    uint64_t Delivered() const { return delivered_.load(std::memory_order_relaxed); }

    // True on the dispatcher thread (a callback must not stop the engine from there).
    static bool OnDispatcherThread();

private:
    void Run();

    const size_t capacity_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<MetaEvent> queue_;  // guarded by mutex_
    bool stopping_ = false;        // guarded by mutex_
    std::thread thread_;
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> delivered_{0};
};

}  // namespace caskbox
