// KvEventQueue: a bounded FIFO between the store (many producers, under the store's lock) and the
// one publishing thread. A push never waits: a full queue drops the event and counts it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "events/kv_event.h"

namespace hoard::events {

class KvEventQueue {
public:
    explicit KvEventQueue(size_t capacity) : capacity_(capacity) {}

    // False when the queue is full or closed: the event is dropped and counted.
    bool TryPush(KvEvent&& event);

    // Moves up to max_events into out (appending), waiting at most timeout for the first one.
    // Returns false once the queue is closed and empty.
    bool PopBatch(std::vector<KvEvent>& out, size_t max_events, std::chrono::milliseconds timeout);

    // Wakes the consumer; later pushes are dropped, queued events can still be popped.
    void Close();

    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    size_t size() const;

private:
    const size_t capacity_;
    mutable std::mutex mutex_;  // guards queue_ and closed_
    std::condition_variable ready_;
    std::deque<KvEvent> queue_;
    bool closed_ = false;
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace hoard::events
