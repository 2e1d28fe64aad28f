// FifoPolicy: the eviction order of the sealed regions of one disk file.
//
// Responsible for: remembering sealed regions in the order they were filled (oldest first) and
// naming the next victim. With a log-structured file this is plain FIFO: the oldest region is
// reclaimed whole, which also guarantees that a value continuing into the next region, or a
// tombstone that shadows an older record, is never outlived by what it depends on.
// Locking: none of its own; the owning RegionManager's mutex guards every call.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace caskbox {

class FifoPolicy {
public:
    // A region became sealed (it is newer than everything tracked so far).
    void Track(uint32_t region) { order_.push_back(region); }
    // The oldest sealed region, removed from tracking; empty when none is sealed.
    std::optional<uint32_t> PickVictim() {
        if (order_.empty()) return std::nullopt;
        uint32_t r = order_.front();
        order_.pop_front();
        return r;
    }
    // A victim whose eviction could not finish becomes the oldest again.
    void PutBack(uint32_t region) { order_.push_front(region); }
    size_t Size() const { return order_.size(); }
    void Reset() { order_.clear(); }

private:
    std::deque<uint32_t> order_;
};

}  // namespace caskbox
