/*
 * Implements a region's reader and writer descriptors and its eviction steps. OpenForRead
 * increments readers before checking evicting and epoch, and backs out on failure, so no reader
 * can slip in after an evictor has set evicting and seen readers at zero. RegionReadGuard applies
 * this to one or both extents of a value and holds either all of them or none.
 */
#include "region.h"

#include <chrono>
#include <thread>

namespace caskbox {

bool Region::OpenForRead(uint64_t epoch) {
    readers_.fetch_add(1);
    // Epoch 0 never opens, because a region that is clean or finished eviction has epoch 0.
    if (evicting_.load() || epoch_.load() != epoch || epoch == 0) {
        readers_.fetch_sub(1);
        return false;
    }
    return true;
}

void Region::NoteAddressHandout(int64_t nowNs) {
    int64_t prev = lastAddrNs_.load();
    // On failure compare_exchange_weak reloads prev, and the loop stops once the stored time is
    // not older, so only the latest hand-out time is kept.
    while (prev < nowNs && !lastAddrNs_.compare_exchange_weak(prev, nowNs)) {
    }
}

void Region::AddKey(const std::string &key) {
    std::lock_guard<std::mutex> lock(keysMutex_);
    keys_.push_back(key);
}

std::vector<std::string> Region::TakeKeys() {
    std::lock_guard<std::mutex> lock(keysMutex_);
    std::vector<std::string> out;
    out.swap(keys_);
    return out;
}

void Region::WaitIdle() const {
    // Readers hold a region only for one positional read, writers for one record write.
    while (readers_.load() != 0 || writers_.load() != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void Region::FinishEvict() {
    // Epoch is cleared before evicting so that a reader arriving afterwards still fails on the old
    // epoch.
    epoch_.store(0);
    evicting_.store(false);
}

bool RegionReadGuard::Open(Region *first, uint64_t firstEpoch, Region *second, uint64_t secondEpoch) {
    // Anything held from an earlier Open is released first.
    Release();
    if (!first->OpenForRead(firstEpoch)) return false;
    held_[0] = first;
    if (second != nullptr) {
        if (!second->OpenForRead(secondEpoch)) {
            Release();
            return false;
        }
        held_[1] = second;
    }
    return true;
}

void RegionReadGuard::Release() {
    for (auto &r : held_) {
        if (r != nullptr) r->CloseForRead();
        r = nullptr;
    }
}

}  // namespace caskbox
