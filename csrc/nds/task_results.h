#ifndef TROVE_NDS_TASK_RESULTS_H
#define TROVE_NDS_TASK_RESULTS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "nds/stray_writes.h"

namespace vor::trove::nds {

// Task counters of one direct read, shared (through a shared_ptr) by the submitting thread and
// every task it queued, so that a task outliving a wait that gave up touches only this object.
// `tasks` is written by the submitting thread only; a task counts itself as succeeded or failed
// through End (or Finish when it never ran). The submitting thread sleeps in Wait instead of
// spinning, so that on a busy machine its processor goes to the workers.
//
// A task brackets its use of destination memory with Begin and End. When Wait gives up, tasks not
// begun never begin (they count as failed), and the ranges of those still running are handed to
// the StrayWrites until they end: the caller may then learn which memory can still be written.
class TaskResults {
public:
    using Range = std::pair<uint64_t, uint64_t>;  // address, length

    uint32_t tasks = 0;
    std::atomic<uint32_t> succeeded{0};
    std::atomic<uint32_t> failed{0};

    // False when the submitter has given up: the task must not run (it is counted as failed).
    // Otherwise `id` names the task for End, and `ranges` are the memory it may touch.
    bool Begin(const Range *ranges, size_t count, uint64_t &id);
    bool Begin(Range range, uint64_t &id) { return Begin(&range, 1, id); }
    // Counts a begun task; forgets its ranges.
    void End(uint64_t id, bool ok);
    // Counts a task that never begins (it could not be queued, or it touches no memory).
    void Finish(bool ok);
    // Returns true once every counted task has ended. Returns false when no task ended for a whole
    // `stall` period (progress is looked at once per period, not at every task):
    // the tasks not begun are then cancelled and the running ones' ranges go to `strays` (may be
    // null) until they end.
    bool Wait(std::chrono::milliseconds stall, StrayWrites *strays);

private:
    struct Running {
        uint64_t id;
        Range range;
    };
    bool AllEndedLocked() const;
    void CountLocked(bool ok);

    std::mutex mutex_;
    std::condition_variable changed_;
    bool abandoned_ = false;
    bool waiting_ = false;
    StrayWrites *strays_ = nullptr;
    uint64_t nextId_ = 0;
    std::vector<Running> running_;
};

}  // namespace vor::trove::nds

#endif  // TROVE_NDS_TASK_RESULTS_H
