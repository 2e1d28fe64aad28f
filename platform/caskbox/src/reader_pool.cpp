#include "reader_pool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace caskbox {

namespace {

// How long Run's caller yields to the helpers finishing a batch before it sleeps until they have.
constexpr std::chrono::microseconds kSpinBeforeSleep{200};

}  // namespace

void ReaderPool::Job::Work() {
    for (;;) {
        uint32_t i = next.fetch_add(1);
        if (i >= count) return;
        (*fn)(i);
        if (done.fetch_add(1) + 1 == count) {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
            cv.notify_all();
        }
    }
}

void ReaderPool::Start() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }
    for (uint32_t i = 0; i < workerCount_; i++) {
        threads_.emplace_back([this, i] {
            std::string name = "cask-read" + std::to_string(i);
            pthread_setname_np(pthread_self(), name.c_str());
            WorkerLoop();
        });
    }
}

void ReaderPool::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto &t : threads_) t.join();
    threads_.clear();
    tokens_.clear();
}

void ReaderPool::WorkerLoop() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !tokens_.empty(); });
            if (stopping_) return;
            job = std::move(tokens_.front());
            tokens_.pop_front();
            // Wake the next helper only while this batch still has unclaimed items, so a batch
            // of quick (cached) reads does not wake every worker for nothing.
            if (!tokens_.empty() && job->next.load() < job->count) cv_.notify_one();
        }
        if (job->next.load() < job->count) job->Work();
    }
}

void ReaderPool::Run(uint32_t count, const std::function<void(uint32_t)> &fn, bool wakeAll) {
    if (count == 0) return;
    if (count == 1 || workerCount_ == 0) {
        for (uint32_t i = 0; i < count; i++) fn(i);
        return;
    }
    auto job = std::make_shared<Job>();
    job->fn = &fn;
    job->count = count;
    uint32_t helpers = std::min<uint32_t>(workerCount_, count - 1);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (uint32_t i = 0; i < helpers; i++) tokens_.push_back(job);
    }
    if (wakeAll) {
        for (uint32_t i = 0; i < helpers; i++) cv_.notify_one();
    } else {
        cv_.notify_one();  // further helpers are woken one by one (WorkerLoop)
    }
    job->Work();
    // The helpers are usually on their last items by now (a lane of direct reads ends within a
    // few completions of the caller's): the caller yields for a short while before it sleeps,
    // since being woken again on a busy machine costs more than those items take.
    const auto spinEnd = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    while (job->done.load() < count && std::chrono::steady_clock::now() < spinEnd) std::this_thread::yield();
    if (job->done.load() == count) return;
    std::unique_lock<std::mutex> lock(job->mutex);
    job->cv.wait(lock, [&] { return job->finished; });
}

}  // namespace caskbox
