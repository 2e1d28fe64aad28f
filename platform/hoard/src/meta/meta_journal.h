// MetaJournal: where a meta service with high availability sends the changes a successor needs
// (finished objects, by segment uuid and offset, and their removal). The store calls it under
// its lock: an implementation queues and returns at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hoard::meta {

struct StoredReplica {
    uint64_t segment_uuid = 0;  // segment ids change with every registration; uuids do not
    uint64_t offset = 0;
    // The writer's check of the replica's bytes (object_check.h); records without one (checked
    // false) are not taken over: readers could not tell the bytes from a late writer's.
    bool checked = false;
    uint64_t page_sum = 0;
    uint32_t edge_crc = 0;
};

struct StoredObject {
    uint64_t size = 0;
    uint16_t media = 0;
    std::vector<StoredReplica> replicas;
    bool whole_crc = false;  // edge_crc covers every byte
};

class MetaJournal {
public:
    virtual ~MetaJournal() = default;
    // Each change gets a sequence number, increasing; MetaStore::MarkDurable reports progress.
    virtual uint64_t Stored(const std::string& key, const StoredObject& object) = 0;
    virtual uint64_t Dropped(const std::string& key) = 0;
    // The latest sequence number handed out.
    virtual uint64_t Last() const = 0;
    // A client registered (by its token), or left for good: a new leader waits for the clients
    // on record (see meta_store_recovery.cpp).
    virtual uint64_t ClientJoined(uint64_t /*token*/) { return Last(); }
    virtual uint64_t ClientLeft(uint64_t /*token*/) { return Last(); }
};

}  // namespace hoard::meta
