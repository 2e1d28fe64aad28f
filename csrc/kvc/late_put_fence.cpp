#include "kvc/late_put_fence.h"

namespace vor::trove {

void LatePutFence::Raise(const std::string &key)
{
    std::lock_guard<std::mutex> guard(mutex_);
    ++fenced_[key];
    changes_.fetch_add(1, std::memory_order_seq_cst);
}

void LatePutFence::Lower(const std::string &key)
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = fenced_.find(key);
    if (found == fenced_.end()) {
        return;
    }
    if (--found->second == 0) {
        fenced_.erase(found);
    }
    changes_.fetch_add(1, std::memory_order_seq_cst);
}

bool LatePutFence::Clear(const std::string &key, uint64_t mark) const
{
    if (changes_.load(std::memory_order_seq_cst) != mark) {
        return false;
    }
    if (mark == 0) {
        return true;  // no put was ever left behind
    }
    std::lock_guard<std::mutex> guard(mutex_);
    return fenced_.find(key) == fenced_.end();
}

}  // namespace vor::trove
