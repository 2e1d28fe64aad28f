/*
 * Sets up and tears down the shared state under one mutex. The io_uring reader is swapped in and
 * out as a shared_ptr, so a replaced reader is destroyed only after the lock is released and the
 * last copy held by a read is dropped.
 */
#include "library_state.h"

#include <new>

namespace nds {

int LibraryState::Init(int32_t device, bool async) {
    std::shared_ptr<UringBatchReader> reader;
    if (async) {
        // The ring is created before the lock is taken, so a failed set-up returns with no field
        // changed.
        const int rc = UringBatchReader::Create(&reader);
        if (rc < 0) {
            return rc;
        }
    }
    std::shared_ptr<UringBatchReader> previous;
    {
        std::lock_guard lock(mutex_);
        device_ = device;
        previous = std::move(uring_);
        uring_ = std::move(reader);
        counters_.submissions.store(0);
        counters_.vectors.store(0);
        initialized_.store(true, std::memory_order_release);
    }
    return 0;  // `previous` is released outside the lock, after any read still using it
}

void LibraryState::Uninit() {
    std::shared_ptr<UringBatchReader> previous;
    {
        std::lock_guard lock(mutex_);
        initialized_.store(false, std::memory_order_release);
        previous = std::move(uring_);
        device_ = -1;
    }
    registry_.Clear();
}

std::shared_ptr<UringBatchReader> LibraryState::Uring() const {
    std::lock_guard lock(mutex_);
    return uring_;
}

LibraryState &State() {
    static LibraryState *state = new LibraryState();
    return *state;
}

}  // namespace nds
