// SimStream: one simulated accelerator stream, an in-order queue of operations run by a thread of
// its own.
//
// Operations run one at a time in the order they were queued. The first failing operation since
// the last synchronisation is remembered; Synchronize waits until everything queued before it has
// run, then hands that failure out and forgets it. Shutdown lets the queue drain and joins the
// thread. mutex_ guards the queue, the counters, the remembered failure and the stopping flag.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "acl_runtime.h"

namespace aclsim {

class SimStream {
public:
    using Operation = std::function<aclError()>;

    SimStream(int32_t device, uint32_t priority, uint32_t flag);
    ~SimStream();
    SimStream(const SimStream &) = delete;
    SimStream &operator=(const SimStream &) = delete;

    // Starts the stream thread; ACL_ERROR_BAD_ALLOC when the thread cannot be created.
    aclError Start();
    // Queues an operation; refused with ACL_ERROR_STREAM_INVALID once the stream is shutting down.
    aclError Enqueue(Operation operation);
    // Waits (at most `limit`) for the operations queued before this call. Returns the first failure
    // recorded since the previous synchronisation and clears it, or ACL_ERROR_STREAM_SYNC_TIMEOUT.
    aclError Synchronize(std::chrono::milliseconds limit);
    // Runs what is queued, stops the thread and joins it; safe to call more than once. Returns a
    // failure that no synchronisation reported, so it is not lost silently.
    aclError Shutdown();

    int32_t Device() const { return device_; }

private:
    void Run();

    const int32_t device_;
    const uint32_t priority_;
    const uint32_t flag_;
    std::mutex mutex_;
    std::condition_variable workReady_;
    std::condition_variable workDone_;
    std::deque<Operation> queue_;
    uint64_t queued_ = 0;
    uint64_t completed_ = 0;
    aclError firstFailure_ = ACL_SUCCESS;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace aclsim
