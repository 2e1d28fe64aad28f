/*
 * Maps integer handles to shared stream ownership; Add and Remove take the mutex exclusively,
 * while Find and Count share it.
 */
#include "stream_registry.h"

#include <mutex>

namespace aclsim {

aclrtStream StreamRegistry::Add(std::shared_ptr<SimStream> stream) {
    std::unique_lock lock(mutex_);
    // Handles count up from 0x5100 and are never reused, so the second stream added gets 0x5101.
    const uintptr_t handle = nextHandle_++;
    streams_.emplace(handle, std::move(stream));
    return reinterpret_cast<aclrtStream>(handle);
}

std::shared_ptr<SimStream> StreamRegistry::Find(aclrtStream handle) const {
    std::shared_lock lock(mutex_);
    auto it = streams_.find(reinterpret_cast<uintptr_t>(handle));
    return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<SimStream> StreamRegistry::Remove(aclrtStream handle) {
    std::unique_lock lock(mutex_);
    auto it = streams_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == streams_.end()) {
        return nullptr;
    }
    // If the registry held the last reference, the stream is destroyed in the caller after this
    // lock is released.
    std::shared_ptr<SimStream> stream = std::move(it->second);
    streams_.erase(it);
    return stream;
}

size_t StreamRegistry::Count() const {
    std::shared_lock lock(mutex_);
    return streams_.size();
}

StreamRegistry &Streams() {
    static StreamRegistry *registry = new StreamRegistry();
    return *registry;
}

}  // namespace aclsim
