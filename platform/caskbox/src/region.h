// Region: one fixed-size slice of a disk file, the unit of sequential writing and of eviction
// (after CacheLib's navy Region).
//
// Responsible for: the region's identity in the current use (its epoch; 0 = clean), counting the
// readers and writers inside it (open/close descriptors), refusing new readers once eviction has
// begun, remembering when a disk address inside it was last handed out (for the grace period of
// direct reads), and the list of keys whose records start in it (so eviction can drop them).
// Locking: epoch, readers, writers, evicting and lastAddrNs are atomics with sequentially
// consistent ordering: a reader increments `readers` and then checks `evicting` and `epoch`; the
// evictor sets `evicting` and then waits for `readers` to reach zero, so one of them always sees
// the other. `keysMutex_` guards `keys_`. `state` is owned by the RegionManager and guarded by
// its mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace caskbox {

enum class RegionState : uint8_t { kClean, kActive, kSealed, kEvicting };

class Region {
public:
    Region(uint32_t index, uint64_t fileOffset) : index_(index), fileOffset_(fileOffset) {}

    uint32_t Index() const { return index_; }
    uint64_t FileOffset() const { return fileOffset_; }
    uint64_t Epoch() const { return epoch_.load(); }

    // Reader descriptors. OpenForRead fails when the region is being evicted or no longer holds the
    // data of `epoch` (it was reclaimed, possibly reused).
    bool OpenForRead(uint64_t epoch);
    void CloseForRead() { readers_.fetch_sub(1); }

    // Writer descriptors, taken by the RegionManager when space is reserved and released when the
    // record is written and indexed.
    void OpenForWrite() { writers_.fetch_add(1); }
    void CloseForWrite() { writers_.fetch_sub(1); }

    // Called after a successful OpenForRead when a disk address inside is handed out.
    void NoteAddressHandout(int64_t nowNs);
    int64_t LastAddressHandoutNs() const { return lastAddrNs_.load(); }

    void AddKey(const std::string &key);
    std::vector<std::string> TakeKeys();

    // Lifecycle, driven by the RegionManager.
    void Activate(uint64_t epoch) { epoch_.store(epoch); }
    void BeginEvict() { evicting_.store(true); }
    // Blocks until no reader or writer is inside.
    void WaitIdle() const;
    void FinishEvict();
    // An eviction given up before the region's keys were dropped: readers are let in again.
    void CancelEvict() { evicting_.store(false); }

    RegionState state = RegionState::kClean;  // guarded by the RegionManager's mutex

private:
    const uint32_t index_;
    const uint64_t fileOffset_;
    std::atomic<uint64_t> epoch_{0};
    std::atomic<int32_t> readers_{0};
    std::atomic<int32_t> writers_{0};
    std::atomic<bool> evicting_{false};
    std::atomic<int64_t> lastAddrNs_{0};
    std::mutex keysMutex_;
    std::vector<std::string> keys_;  // guarded by keysMutex_
};

// RAII reader descriptor over one or two regions (a value's extents).
class RegionReadGuard {
public:
    RegionReadGuard() = default;
    ~RegionReadGuard() { Release(); }
    RegionReadGuard(const RegionReadGuard &) = delete;
    RegionReadGuard &operator=(const RegionReadGuard &) = delete;

    // Opens `first` (and `second` when not null); false (nothing held) when either is gone.
    bool Open(Region *first, uint64_t firstEpoch, Region *second, uint64_t secondEpoch);
    void Release();

private:
    Region *held_[2] = {nullptr, nullptr};
};

}  // namespace caskbox
