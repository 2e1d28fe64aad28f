/*
 * Runs one stream's operations on a worker thread: Enqueue appends under the mutex and wakes the
 * worker, and Run pops and executes one operation at a time with the mutex released, counting each
 * completion. Synchronize waits until completions reach the count queued when it was called;
 * Shutdown sets the stopping flag, lets Run drain the queue and joins the worker.
 */
#include "sim_stream.h"

#include <exception>
#include <system_error>

#include "sim_log.h"

namespace aclsim {
namespace {
// The idle stream thread wakes up this often even without a notification, so a lost wake-up can
// delay it at most this long instead of forever.
constexpr std::chrono::milliseconds kIdleWake{500};
}  // namespace

SimStream::SimStream(int32_t device, uint32_t priority, uint32_t flag)
    : device_(device), priority_(priority), flag_(flag) {}

SimStream::~SimStream() { Shutdown(); }

aclError SimStream::Start() {
    try {
        // The thread uses this, so the destructor's Shutdown, which joins it, must finish before
        // the members go away.
        worker_ = std::thread([this] { Run(); });
    } catch (const std::system_error &error) {
        LogError("aclrtCreateStream", "cannot start the stream thread (device %d, priority %u, flag %u): %s",
                 device_, priority_, flag_, error.what());
        return ACL_ERROR_BAD_ALLOC;
    }
    return ACL_SUCCESS;
}

aclError SimStream::Enqueue(Operation operation) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            LogError("SimStream::Enqueue", "stream is being destroyed");
            return ACL_ERROR_STREAM_INVALID;
        }
        queue_.push_back(std::move(operation));
        ++queued_;
    }
    workReady_.notify_one();
    return ACL_SUCCESS;
}

aclError SimStream::Synchronize(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Only work queued before this call is awaited: with 10 queued and 7 completed it waits for 3
    // more, even if others arrive meanwhile.
    const uint64_t target = queued_;
    if (!workDone_.wait_for(lock, limit, [&] { return completed_ >= target; })) {
        LogError("aclrtSynchronizeStream", "gave up after %lld ms with %llu operations outstanding",
                 static_cast<long long>(limit.count()),
                 static_cast<unsigned long long>(target - completed_));
        return ACL_ERROR_STREAM_SYNC_TIMEOUT;
    }
    const aclError failure = firstFailure_;
    firstFailure_ = ACL_SUCCESS;
    return failure;
}

aclError SimStream::Shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    workReady_.notify_all();
    // A thread cannot join itself, so a Shutdown reached from inside a queued operation skips the
    // join.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
        worker_.join();
    }
    std::lock_guard lock(mutex_);
    const aclError failure = firstFailure_;
    firstFailure_ = ACL_SUCCESS;
    return failure;
}

void SimStream::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        workReady_.wait_for(lock, kIdleWake, [&] { return stopping_ || !queue_.empty(); });
        // The queue is emptied before the stopping flag ends the loop, so work queued before
        // Shutdown still runs.
        if (queue_.empty()) {
            if (stopping_) {
                return;  // drained
            }
            continue;
        }
        Operation operation = std::move(queue_.front());
        queue_.pop_front();
        // Released while the operation runs, so Enqueue and Synchronize are not blocked by it.
        lock.unlock();
        aclError result = ACL_SUCCESS;
        try {
            result = operation();
        } catch (const std::exception &error) {
            LogError("SimStream", "queued operation threw: %s", error.what());
            result = ACL_ERROR_INVALID_PARAM;
        }
        operation = nullptr;  // release captured state outside the lock
        lock.lock();
        // completed_ rises only after the operation has finished, so a waiting Synchronize never
        // returns early.
        ++completed_;
        if (result != ACL_SUCCESS && firstFailure_ == ACL_SUCCESS) {
            firstFailure_ = result;
        }
        workDone_.notify_all();
    }
}

}  // namespace aclsim
