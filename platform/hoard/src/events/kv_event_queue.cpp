/*
 * Bounded FIFO under one mutex: TryPush appends or counts a drop, PopBatch waits on the condition
 * variable and then moves up to a limit, and Close ends all waiting.
 */
#include "events/kv_event_queue.h"

#include <utility>

namespace hoard::events {

bool KvEventQueue::TryPush(KvEvent&& event)
{
    {
        std::lock_guard lock(mutex_);
        if (!closed_ && queue_.size() < capacity_) {
            queue_.push_back(std::move(event));
            // Only the push that makes the queue non-empty notifies, since a consumer waits only
            // while the queue is empty.
            if (queue_.size() == 1) {
                ready_.notify_one();
            }
            return true;
        }
    }
    // Counted after the lock is released; the counter is atomic.
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

bool KvEventQueue::PopBatch(std::vector<KvEvent>& out, size_t max_events, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return closed_ || !queue_.empty(); });
    // Still empty after the wait: a timeout returns true (poll again), a closed queue returns
    // false.
    if (queue_.empty()) {
        return !closed_;
    }
    // With 5 queued and max_events 3, three move out and two stay; max_events 0 moves none and
    // still returns true.
    while (!queue_.empty() && max_events-- > 0) {
        out.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    return true;
}

void KvEventQueue::Close()
{
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

size_t KvEventQueue::size() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace hoard::events
