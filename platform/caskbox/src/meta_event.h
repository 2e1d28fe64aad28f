// MetaEvent: one metadata event (stored, removed, evicted) on its way to the callback.
// Plain value type; no locking.
#pragma once

#include <cstdint>
#include <string>

namespace caskbox {

struct MetaEvent {
    int32_t type = 0;  // CASK_META_EVENT_*
    std::string key;
    uint64_t length = 0;
};

}  // namespace caskbox
