#include "client/copy_pool.h"

#include <exception>
#include <utility>

namespace hoard::client {

CopyPool::CopyPool(uint32_t threads)
{
    for (uint32_t i = 1; i < threads; ++i) {
        workers_.emplace_back([this] { Work(); });
    }
}

CopyPool::~CopyPool()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

void CopyPool::Run(size_t parts, const std::function<void(size_t)>& part)
{
    std::unique_lock busy(busy_, std::try_to_lock);
    if (workers_.empty() || parts < 2 || !busy.owns_lock()) {
        for (size_t i = 0; i < parts; ++i) {
            part(i);
        }
        return;
    }
    std::unique_lock lock(mutex_);
    part_ = &part;
    parts_ = parts;
    next_ = 0;
    finished_ = 0;
    wake_.notify_all();
    Drain(lock);
    // Parts that workers took are running; each ends on its own (see the header).
    done_.wait(lock, [this] { return finished_ == parts_; });
    part_ = nullptr;
    parts_ = 0;
    // A part that threw reaches the caller only now: no part of this batch is running any more.
    if (failure_) {
        std::exception_ptr failure = std::exchange(failure_, nullptr);
        std::rethrow_exception(failure);
    }
}

void CopyPool::Drain(std::unique_lock<std::mutex>& lock)
{
    while (part_ != nullptr && next_ < parts_) {
        const size_t index = next_++;
        const std::function<void(size_t)>& run = *part_;
        lock.unlock();
        std::exception_ptr failure;
        try {
            run(index);
        } catch (...) {
            // Kept for Run's caller: thrown here it would end the process (a pool thread) or
            // leave the pool's threads running parts of a batch whose caller is gone.
            failure = std::current_exception();
        }
        lock.lock();
        if (failure && !failure_) {
            failure_ = failure;
        }
        if (++finished_ == parts_) {
            done_.notify_all();
        }
    }
}

void CopyPool::Work()
{
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stop_ || (part_ != nullptr && next_ < parts_); });
        if (stop_) {
            return;
        }
        Drain(lock);
    }
}

}  // namespace hoard::client
