// StreamRegistry: the live streams, by handle.
//
// Handles are small numbers handed out once and never reused, so a destroyed stream's handle is
// refused instead of reaching a newer stream. Lookups return shared ownership: a copy being queued
// keeps its stream alive while another thread destroys it. A shared mutex guards the map.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "acl_runtime.h"
#include "sim_stream.h"

namespace aclsim {

class StreamRegistry {
public:
    aclrtStream Add(std::shared_ptr<SimStream> stream);
    std::shared_ptr<SimStream> Find(aclrtStream handle) const;
    // Removes the stream from the registry and returns it (null when unknown).
    std::shared_ptr<SimStream> Remove(aclrtStream handle);
    size_t Count() const;

private:
    mutable std::shared_mutex mutex_;
    uintptr_t nextHandle_ = 0x5100;
    std::unordered_map<uintptr_t, std::shared_ptr<SimStream>> streams_;
};

StreamRegistry &Streams();

}  // namespace aclsim
