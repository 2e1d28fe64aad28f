// Index: the in-memory map from key to the location of its newest record.
//
// Responsible for: finding a key's record (file, region and epoch, header position, extents,
// sequence, checksum), keeping only the highest sequence per key ("newest wins", also when
// concurrent writers finish out of order), tombstones for deleted keys (until their region is
// evicted, so memory and disk agree on what a delete shadowed), and the live key / value byte
// counters. The map is split into shards by key hash; each shard has its own mutex, held only for
// the map operation itself, never during I/O.
// Locking: Shard::mutex guards Shard::map. The counters are relaxed atomics (statistics only).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "record_format.h"

namespace caskbox {

constexpr size_t kMaxFiles = 16;

struct IndexEntry {
    uint64_t seq = 0;
    uint64_t epoch = 0;        // epoch of `region` when the record was written
    uint64_t headerPos = 0;    // region-relative offset of the record header
    uint64_t valueLen = 0;
    uint64_t part1Len = 0;     // bytes in `region` (== valueLen unless the value continues)
    uint64_t contEpoch = 0;
    uint32_t region = 0;
    uint32_t contRegion = kNoRegion;
    uint32_t valueCrc = 0;
    uint16_t file = 0;
    bool tombstone = false;

    uint64_t ValuePos() const { return headerPos + kHeaderSlot; }
    bool Spans() const { return contRegion != kNoRegion; }
};

class Index {
public:
    static constexpr size_t kShards = 256;

    // Copies the entry of `key`; false when there is none (tombstones are returned, flagged).
    bool Lookup(std::string_view key, IndexEntry *out) const;

    // Stores `entry` unless the key already has a record with a higher sequence. Returns true when
    // stored; `replaced` (optional) receives the previous entry, `hadPrevious` whether there was one.
    bool Insert(const std::string &key, const IndexEntry &entry, IndexEntry *replaced = nullptr,
                bool *hadPrevious = nullptr);

    // Removes the entry of `key` if it still refers to (file, region, epoch). Used by eviction.
    bool RemoveIfIn(const std::string &key, uint16_t file, uint32_t region, uint64_t epoch,
                    IndexEntry *removed);

    // Removes the entry of `key` if its sequence is `seq` (a record found corrupt on read).
    bool RemoveIfSeq(std::string_view key, uint64_t seq);

    void Clear();

    uint64_t KeyCount() const { return keyCount_.load(std::memory_order_relaxed); }
    uint64_t ValueBytes() const { return valueBytes_.load(std::memory_order_relaxed); }
    uint64_t FileValueBytes(uint16_t file) const {
        return file < kMaxFiles ? fileValueBytes_[file].load(std::memory_order_relaxed) : 0;
    }

    static uint64_t HashKey(std::string_view key);

private:
    // Transparent hashing: look-ups by string_view do not build a std::string.
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
    };
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<std::string, IndexEntry, KeyHash, std::equal_to<>> map;  // guarded by mutex
    };
    Shard &ShardFor(std::string_view key) { return shards_[HashKey(key) % kShards]; }
    const Shard &ShardFor(std::string_view key) const { return shards_[HashKey(key) % kShards]; }
    void Account(const IndexEntry &e, int sign);

    std::array<Shard, kShards> shards_;
    std::atomic<uint64_t> keyCount_{0};
    std::atomic<uint64_t> valueBytes_{0};
    std::array<std::atomic<uint64_t>, kMaxFiles> fileValueBytes_{};
};

}  // namespace caskbox
