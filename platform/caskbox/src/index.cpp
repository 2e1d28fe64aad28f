/*
 * Implements the sharded key index. Each call hashes the key to one shard and holds only that
 * shard's mutex for a single map operation, while Account keeps the live key and value-byte
 * counters in step with every change. Insert keeps the highest sequence per key. RemoveIfIn drops
 * an entry only while it still points at the given file, region and epoch, and RemoveIfSeq only
 * while its sequence matches, so a record written meanwhile survives either removal.
 */
#include "index.h"

#include <functional>

namespace caskbox {

uint64_t Index::HashKey(std::string_view key) {
    // Same function as the callers' location hash (std::hash of the key bytes), mixed so that
    // shard and file choices use well-spread bits.
    uint64_t h = std::hash<std::string_view>{}(key);
    // Folding the high bits down makes the `% kShards` choice in ShardFor depend on the whole
    // hash, not only its low eight bits.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

void Index::Account(const IndexEntry &e, int sign) {
    // Tombstones add nothing to the counters, so replacing a put with a tombstone lowers them by
    // the put alone.
    if (e.tombstone) return;
    if (sign > 0) {
        keyCount_.fetch_add(1, std::memory_order_relaxed);
        valueBytes_.fetch_add(e.valueLen, std::memory_order_relaxed);
        // An entry whose file index is kMaxFiles or more still counts in the totals but has no
        // per-file slot.
        if (e.file < kMaxFiles) fileValueBytes_[e.file].fetch_add(e.valueLen, std::memory_order_relaxed);
    } else {
        keyCount_.fetch_sub(1, std::memory_order_relaxed);
        valueBytes_.fetch_sub(e.valueLen, std::memory_order_relaxed);
        if (e.file < kMaxFiles) fileValueBytes_[e.file].fetch_sub(e.valueLen, std::memory_order_relaxed);
    }
}

bool Index::Lookup(std::string_view key, IndexEntry *out) const {
    const Shard &shard = ShardFor(key);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return false;
    *out = it->second;
    return true;
}

bool Index::Insert(const std::string &key, const IndexEntry &entry, IndexEntry *replaced, bool *hadPrevious) {
    Shard &shard = ShardFor(key);
    std::lock_guard<std::mutex> lock(shard.mutex);
    // The key is copied only when absent; otherwise `it` points at the existing entry.
    auto [it, inserted] = shard.map.try_emplace(key, entry);
    if (hadPrevious) *hadPrevious = !inserted;
    if (inserted) {
        Account(entry, +1);
        return true;
    }
    // Ties are stored; only a strictly higher existing sequence refuses the entry, and then
    // `replaced` is left untouched although `hadPrevious` is already true.
    if (it->second.seq > entry.seq) return false;  // a newer record already won
    if (replaced) *replaced = it->second;
    // Subtract the old entry before overwriting: a 100-byte put replaced by a 40-byte put moves
    // valueBytes by -100, then +40.
    Account(it->second, -1);
    it->second = entry;
    Account(entry, +1);
    return true;
}

bool Index::RemoveIfIn(const std::string &key, uint16_t file, uint32_t region, uint64_t epoch,
                       IndexEntry *removed) {
    Shard &shard = ShardFor(key);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return false;
    const IndexEntry &e = it->second;
    // An entry rewritten since the region was chosen, or one in a reused region with a new epoch,
    // no longer matches and is kept.
    if (e.file != file || e.region != region || e.epoch != epoch) return false;
    if (removed) *removed = e;
    Account(e, -1);
    shard.map.erase(it);
    return true;
}

bool Index::RemoveIfSeq(std::string_view key, uint64_t seq) {
    Shard &shard = ShardFor(key);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end() || it->second.seq != seq) return false;
    Account(it->second, -1);
    shard.map.erase(it);
    return true;
}

void Index::Clear() {
    for (auto &shard : shards_) {
        std::lock_guard<std::mutex> lock(shard.mutex);
        shard.map.clear();
    }
    // The counters are reset only after every shard is emptied.
    keyCount_.store(0);
    valueBytes_.store(0);
    for (auto &b : fileValueBytes_) b.store(0);
}

}  // namespace caskbox
