#ifndef TROVE_NDS_STRAY_WRITES_H
#define TROVE_NDS_STRAY_WRITES_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vor::trove::nds {

// Destination ranges that a direct-read task may still write (or read) although its call has given
// up waiting for it: a read blocked in the device cannot be called back. Until such a task ends,
// its ranges are not read into again, nor unregistered, nor filled by a fallback read, so that no
// late write lands on bytes reported as read or on memory given back. Thread-safe.
class StrayWrites {
public:
    // Records `length` bytes at `begin` touched by task `id` of `owner`.
    void Add(const void *owner, uint64_t id, uint64_t begin, uint64_t length);
    // Forgets every range of task `id` of `owner` (the task has ended).
    void Remove(const void *owner, uint64_t id);
    // True when a recorded range overlaps `length` bytes at `begin`.
    bool Overlaps(uint64_t begin, uint64_t length) const;
    // True when a recorded range overlaps a layer of any key.
    bool Overlaps(const std::vector<std::vector<uint64_t>> &layerAddresses,
                  const std::vector<std::vector<uint64_t>> &layerSizes) const;
    size_t Count() const { return count_.load(std::memory_order_acquire); }

private:
    struct Entry {
        const void *owner;
        uint64_t id;
        uint64_t begin;
        uint64_t length;
    };
    bool OverlapsLocked(uint64_t begin, uint64_t length) const;

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::atomic<size_t> count_{0};
};

}  // namespace vor::trove::nds

#endif  // TROVE_NDS_STRAY_WRITES_H
