// LibraryState: what nds_init sets up and nds_uninit tears down.
//
// Holds the initialised flag and device, the io_uring reader (present only after nds_init_async),
// the per-file memory registrations, the injected faults and the io_uring counters. mutex_ guards
// the device and the reader pointer; readers take a shared_ptr copy of the io_uring reader, so
// nds_uninit never destroys a ring under a read in progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "fault_injector.h"
#include "memory_registry.h"
#include "uring_batch_reader.h"

namespace nds {

class LibraryState {
public:
    // (Re)initialises for `device`; with `async` an io_uring reader is set up (its failure leaves
    // the state as it was and returns the negative errno). Registrations survive a re-init.
    int Init(int32_t device, bool async);
    // Drops the io_uring reader and every registration.
    void Uninit();
    bool Initialized() const { return initialized_.load(std::memory_order_acquire); }
    std::shared_ptr<UringBatchReader> Uring() const;

    MemoryRegistry &Registry() { return registry_; }
    FaultInjector &Faults() { return faults_; }
    UringCounters &Counters() { return counters_; }

private:
    mutable std::mutex mutex_;
    std::atomic<bool> initialized_{false};
    int32_t device_ = -1;
    std::shared_ptr<UringBatchReader> uring_;
    MemoryRegistry registry_;
    FaultInjector faults_;
    UringCounters counters_;
};

// Created on first use and never destroyed, so that no call racing with process exit finds it gone.
LibraryState &State();

}  // namespace nds
