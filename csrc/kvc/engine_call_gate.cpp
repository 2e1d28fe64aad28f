/*
 * Implements the gate as a mutex-guarded open flag and a count of calls inside. Enter counts a
 * call only while the gate is open, Leave decrements the count and wakes Close's wait at zero, and
 * Close lowers the flag before it waits.
 */
#include "kvc/engine_call_gate.h"

namespace vor::trove {

EngineCallGate &EngineCallGate::Instance()
{
    static EngineCallGate gate;
    return gate;
}

void EngineCallGate::Open()
{
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
}

bool EngineCallGate::Close(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    open_ = false;
    return left_.wait_for(lock, limit, [this] { return inside_ == 0; });
}

bool EngineCallGate::Enter()
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (!open_) {
        return false;
    }
    ++inside_;
    return true;
}

void EngineCallGate::Leave()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // The guard keeps the count from underflowing: a Leave with nobody inside changes nothing and
    // wakes no one.
    if (inside_ > 0 && --inside_ == 0) {
        left_.notify_all();
    }
}

bool EngineCallGate::IsOpen()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return open_;
}

uint64_t EngineCallGate::Inside()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return inside_;
}

}  // namespace vor::trove
