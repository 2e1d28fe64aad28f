/*
 * Implements the counters and the give-up protocol of one direct read. Tasks record their ranges
 * in running_ through Begin, then drop them and count themselves through End, or count through
 * Finish alone. The submitter sleeps on changed_ in Wait. Once Wait gives up, abandoned_ turns
 * every later Begin into a failure, and End also removes the task's ranges from the stray list.
 */
#include "nds/task_results.h"

namespace vor::trove::nds {

bool TaskResults::Begin(const Range *ranges, size_t count, uint64_t &id)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // After a give-up a task not yet begun touches no memory: it is counted as failed here, so its
    // caller must not count it again.
    if (abandoned_) {
        failed.fetch_add(1, std::memory_order_acq_rel);
        changed_.notify_all();
        return false;
    }
    // Ids come from a per-object counter, so they are unique only within this object; StrayWrites
    // pairs them with this as owner.
    id = nextId_++;
    for (size_t i = 0; i < count; ++i) {
        running_.push_back(Running{id, ranges[i]});
    }
    return true;
}

void TaskResults::End(uint64_t id, bool ok)
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::erase_if(running_, [id](const Running &running) { return running.id == id; });
    // strays_ is set only by a Wait that gave up, and holds the ranges of the tasks running then.
    // Each one leaves when its late task ends.
    if (abandoned_ && strays_ != nullptr) {
        strays_->Remove(this, id);
    }
    CountLocked(ok);
}

void TaskResults::Finish(bool ok)
{
    std::lock_guard<std::mutex> guard(mutex_);
    CountLocked(ok);
}

void TaskResults::CountLocked(bool ok)
{
    (ok ? succeeded : failed).fetch_add(1, std::memory_order_acq_rel);
    // Only the last task wakes the waiter: one wake-up per call rather than one per piece. The
    // waiter sees the progress of the others when its stall period ends.
    if (waiting_ && AllEndedLocked()) {
        // waiting_ gates the wake-up. A count that lands before Wait starts is caught by Wait's
        // own check under the same mutex.
        changed_.notify_one();
    }
}

bool TaskResults::AllEndedLocked() const
{
    // With tasks 0 this is true at once, and Wait returns true without sleeping.
    return succeeded.load(std::memory_order_acquire) + failed.load(std::memory_order_acquire) >= tasks;
}

bool TaskResults::Wait(std::chrono::milliseconds stall, StrayWrites *strays)
{
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = true;
    while (!AllEndedLocked()) {
        // Progress is judged per stall period. Say tasks is 10, with 3 counted when the period
        // starts and still 3 when wait_for times out: Wait gives up. If the count reached 4,
        // another period starts.
        const uint32_t seen = succeeded.load(std::memory_order_acquire) + failed.load(std::memory_order_acquire);
        const bool ended = changed_.wait_for(lock, stall, [this] { return AllEndedLocked(); });
        const uint32_t now = succeeded.load(std::memory_order_acquire) + failed.load(std::memory_order_acquire);
        if (!ended && now == seen) {
            waiting_ = false;
            abandoned_ = true;
            // Set and filled under the mutex before returning. An End, which must take the same
            // mutex, therefore always finds its ranges already added.
            strays_ = strays;
            if (strays != nullptr) {
                for (const Running &running : running_) {
                    strays->Add(this, running.id, running.range.first, running.range.second);
                }
            }
            return false;
        }
    }
    waiting_ = false;
    return true;
}

}  // namespace vor::trove::nds
