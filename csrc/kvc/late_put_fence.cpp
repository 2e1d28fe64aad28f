#include "kvc/late_put_fence.h"

namespace vor::trove {

// Raise and Lower count the change before they publish the new number of keys, and Clear reads
// the number before the count: a read that sees a key's fence gone also sees that it changed.

void LatePutFence::Raise(const std::string &key)
{
    std::lock_guard<std::mutex> guard(mutex_);
    ++fenced_[key];
    changes_.fetch_add(1, std::memory_order_seq_cst);
    fencedKeys_.store(fenced_.size(), std::memory_order_seq_cst);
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
    fencedKeys_.store(fenced_.size(), std::memory_order_seq_cst);
}

bool LatePutFence::Clear(const std::string &key, uint64_t mark) const
{
    if (fencedKeys_.load(std::memory_order_seq_cst) == 0) {
        return changes_.load(std::memory_order_seq_cst) == mark;  // none now, and none came or went
    }
    std::lock_guard<std::mutex> guard(mutex_);
    return changes_.load(std::memory_order_seq_cst) == mark && fenced_.find(key) == fenced_.end();
}

}  // namespace vor::trove
