// StoreEvents: what the MetaStore tells the world about its objects, as it happens.
//
// The store calls these with its lock held, in the order the changes happen, so an implementation
// must return at once: count, or copy into a bounded queue, never wait. Nothing here may call
// back into the store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hoard::meta {

enum class RemoveCause : uint8_t {
    kRemoved,  // a caller removed it
    kEvicted,  // the least recently used, for space
    kLost,     // every replica's segment went away with its client
};

class StoreEvents {
public:
    virtual ~StoreEvents() = default;
    // A write finished: the key's new version is readable (also when it replaced an old one).
    // backend_id is the writer's, as its client announced it (empty when it sent none).
    virtual void Stored(const std::string& key, uint64_t size, const std::string& backend_id) = 0;
    virtual void Removed(const std::string& key, RemoveCause cause) = 0;
    // Every finished object is gone at once.
    virtual void Cleared() = 0;
};

// Hands every event to each of several listeners, in order.
class StoreEventFanout final : public StoreEvents {
public:
    void Add(StoreEvents* listener) { listeners_.push_back(listener); }
    void Stored(const std::string& key, uint64_t size, const std::string& backend_id) override
    {
        for (auto* l : listeners_) l->Stored(key, size, backend_id);
    }
    void Removed(const std::string& key, RemoveCause cause) override
    {
        for (auto* l : listeners_) l->Removed(key, cause);
    }
    void Cleared() override
    {
        for (auto* l : listeners_) l->Cleared();
    }

private:
    std::vector<StoreEvents*> listeners_;
};

}  // namespace hoard::meta
