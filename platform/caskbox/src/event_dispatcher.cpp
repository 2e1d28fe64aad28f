/*
 * Implements the callback registration and the delivery thread. Push appends events to the bounded
 * deque under mutex_ and wakes the thread. Run swaps the whole queue out, reads the callback once
 * per batch and calls it with no lock held. Stop sets stopping_ and joins, and the thread exits
 * only after the queue has drained.
 */
#include "event_dispatcher.h"

#include <pthread.h>

#include "engine_log.h"

namespace caskbox {

namespace {
// Set only inside Run, so OnDispatcherThread is true just on the delivery thread.
thread_local bool tlsDispatcherThread = false;
}

CallbackSlot &CallbackSlot::Instance() {
    static CallbackSlot *slot = new CallbackSlot();
    return *slot;
}

void CallbackSlot::Set(CaskMetaEventCallback callback, uint64_t userValue) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = callback;
    userValue_ = userValue;
}

void CallbackSlot::Get(CaskMetaEventCallback *callback, uint64_t *userValue) {
    std::lock_guard<std::mutex> lock(mutex_);
    *callback = callback_;
    *userValue = userValue_;
}

bool EventDispatcher::OnDispatcherThread() { return tlsDispatcherThread; }

void EventDispatcher::Start() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stopping_ is reset before the thread starts, so Start works again after a Stop.
        stopping_ = false;
    }
    thread_ = std::thread([this] { Run(); });
}

void EventDispatcher::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void EventDispatcher::Push(std::vector<MetaEvent> &events) {
    if (events.empty()) return;
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &e : events) {
            // An event that finds the queue full is dropped rather than blocking the caller. The
            // input vector is cleared either way.
            if (queue_.size() >= capacity_) {
                ++dropped;
                continue;
            }
            queue_.push_back(std::move(e));
        }
    }
    events.clear();
    cv_.notify_one();
    if (dropped > 0) {
        dropped_.fetch_add(dropped, std::memory_order_relaxed);
        CASK_LOG_RATELIMITED(kWarn, "meta event queue full: %llu events dropped so far",
                             static_cast<unsigned long long>(dropped_.load()));
    }
}

void EventDispatcher::Run() {
    tlsDispatcherThread = true;
    pthread_setname_np(pthread_self(), "cask-events");
    std::deque<MetaEvent> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // The thread leaves only when stopping_ is set and nothing is queued, so events queued
            // before Stop are still delivered.
            if (queue_.empty() && stopping_) return;
            // The swap takes every queued event in one lock hold; batch is empty again after
            // clear.
            batch.swap(queue_);
        }
        CaskMetaEventCallback callback = nullptr;
        uint64_t userValue = 0;
        // The callback is read once per batch, so a new registration takes effect from the next
        // batch.
        CallbackSlot::Instance().Get(&callback, &userValue);
        for (auto &e : batch) {
            if (callback != nullptr) {
                // A throwing callback does not end the thread. An event counts as delivered even
                // when no callback is registered.
                try {
                    callback(e.type, e.key.c_str(), e.length, userValue);
                } catch (...) {
                    CASK_LOG_RATELIMITED(kError, "meta event callback threw; exception ignored");
                }
            }
            delivered_.fetch_add(1, std::memory_order_relaxed);
        }
        batch.clear();
    }
}

}  // namespace caskbox
