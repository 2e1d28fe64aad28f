// MetaPersister: the leader's journal of finished objects, written to etcd in batches.
//
// The store hands changes in under its lock (MetaJournal); they wait in a bounded map, one entry
// per key, the latest change winning. A writer thread commits what has gathered in transactions
// of at most kMaxOps operations, each guarded by the election key's create revision (the fence),
// so that a deposed leader's writes fail instead of overwriting its successor's. After a whole
// round is committed the store hears that every change up to then is durable. Records of new
// objects beyond the bound are skipped (a successor then lacks those objects, which a cache may);
// removals are always kept, as space waits for them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ha/etcd_client.h"
#include "meta/meta_journal.h"
#include "meta/meta_store.h"

namespace hoard::ha {

class MetaPersister final : public meta::MetaJournal {
public:
    static constexpr size_t kMaxOps = 128;          // etcd's default limit per transaction
    static constexpr size_t kMaxTxnBytes = 1 << 20;  // below etcd's default request limit
    static constexpr size_t kMaxKeyBytes = 32 << 10;

    // fence(): the election key's create revision while leading, 0 otherwise; lost(): a guarded
    // write found another leader.
    MetaPersister(EtcdClient& etcd, meta::MetaStore& store, std::function<int64_t()> fence,
                  std::function<void()> lost, size_t capacity = 1 << 20);
    ~MetaPersister() override;
    MetaPersister(const MetaPersister&) = delete;
    MetaPersister& operator=(const MetaPersister&) = delete;

    uint64_t Stored(const std::string& key, const meta::StoredObject& object) override;
    uint64_t Dropped(const std::string& key) override;
    uint64_t Last() const override;
    // Client records (/hoard/meta/client/<token>) are always kept, as successors wait for them.
    uint64_t ClientJoined(uint64_t token) override;
    uint64_t ClientLeft(uint64_t token) override;

    // Every object on record (a new leader's start). HRD_* status.
    int32_t Load(std::vector<meta::MetaStore::RecoveredObject>& out);
    // The tokens of every client on record.
    int32_t LoadClients(std::vector<uint64_t>& out);
    // Forgets changes not yet written (leadership lost or taken: the store is reset right after).
    void Clear();
    // Waits, at most timeout_ms, until every change handed in so far is durable. Changes handed
    // in meanwhile are committed together with them (group commit).
    bool WaitDurable(uint64_t timeout_ms);

    void Start();
    void Stop();

private:
    void Run();
    // HRD_OK, HRD_ERR_BAD_STATE when the fence failed, or the etcd failure.
    int32_t Commit(const std::map<std::string, std::optional<std::string>>& batch, int64_t fence);

    EtcdClient& etcd_;
    meta::MetaStore& store_;
    const std::function<int64_t()> fence_;
    const std::function<void()> lost_;
    const size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable durable_;
    std::map<std::string, std::optional<std::string>> queued_;  // etcd key -> value, or removal
    uint64_t sequence_ = 0;
    uint64_t durableSequence_ = 0;
    uint64_t skipped_ = 0;
    uint64_t generation_ = 0;  // counts Clear calls
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace hoard::ha
