#ifndef TROVE_KVC_LATE_PUT_FENCE_H
#define TROVE_KVC_LATE_PUT_FENCE_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "utils/trove_export.h"

namespace vor::trove {

// Keys whose batch put was left inside the engine when its call gave up. Such a put still reads the
// caller's value buffer, which the caller may already have reused, so whatever it stores may be
// another value's bytes. A key stays fenced from before its call returns until the put left behind
// has ended and its key was deleted; reads refuse a key that was fenced at any time while they ran.
class TROVE_EXPORT LatePutFence {
public:
    void Raise(const std::string &key);
    void Lower(const std::string &key);

    // Taken before a read's engine call; passed to Clear once the bytes have been read.
    uint64_t Mark() const { return changes_.load(std::memory_order_seq_cst); }
    // True when `key` was not fenced at any time since `mark` was taken. Any fence raised or lowered
    // meanwhile counts against every key: that happens only after a stall and costs a cache miss.
    bool Clear(const std::string &key, uint64_t mark) const;

private:
    std::atomic<uint64_t> changes_{0};
    std::atomic<uint64_t> fencedKeys_{0};  // size of fenced_, read without the lock
    mutable std::mutex mutex_;
    std::unordered_map<std::string, uint32_t> fenced_;  // key -> puts left behind and not yet settled
};

}  // namespace vor::trove

#endif  // TROVE_KVC_LATE_PUT_FENCE_H
