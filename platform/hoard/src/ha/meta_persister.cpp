/*
 * Collects finished-object and client changes for etcd and writes them from one background thread.
 * Stored, Dropped, ClientJoined and ClientLeft file each change in queued_ under mutex_, one entry
 * per etcd key, and return a rising sequence number. Run swaps the whole map out, commits it
 * through Commit's fenced transactions, then reports the batch's last sequence to the store with
 * MarkDurable and wakes WaitDurable callers. Clear drops pending changes and bumps generation_, so
 * that a batch already in flight is neither put back nor reported as a lost leadership. Load and
 * LoadClients read the records back by prefix; nothing is written until Start has run.
 */
#include "ha/meta_persister.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "ha/ha_keys.h"
#include "hoard_ha_record.pb.h"
#include "support/log.h"

namespace hoard::ha {
namespace {

std::string ObjectPrefix() { return std::string(kKeyPrefix) + "obj/"; }
std::string ClientPrefix() { return std::string(kKeyPrefix) + "client/"; }

// The token becomes 16 zero-padded hex digits, so 0x2a gives "client/000000000000002a";
// LoadClients accepts only keys of exactly this form.
std::string ClientKey(uint64_t token)
{
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(token));
    return ClientPrefix() + hex;
}

}  // namespace

MetaPersister::MetaPersister(EtcdClient& etcd, meta::MetaStore& store, std::function<int64_t()> fence,
                             std::function<void()> lost, size_t capacity)
    : etcd_(etcd), store_(store), fence_(std::move(fence)), lost_(std::move(lost)), capacity_(capacity)
{
}

MetaPersister::~MetaPersister() { Stop(); }

uint64_t MetaPersister::Stored(const std::string& key, const meta::StoredObject& object)
{
    std::lock_guard lock(mutex_);
    const std::string name = ObjectPrefix() + key;
    // A change to a key that is already queued only replaces its entry and does not grow the map,
    // so it is accepted even when the journal is full.
    if (key.size() > kMaxKeyBytes || (queued_.size() >= capacity_ && queued_.count(name) == 0)) {
        // Logs the 1st, 1001st, 2001st skip and so on, printing the count after the increment (1,
        // 1001, ...).
        if (skipped_++ % 1000 == 0) {
            HLOG_WARN("object records not kept for a successor: %llu so far (journal full or key too long)",
                      static_cast<unsigned long long>(skipped_));
        }
        // A skipped change gets no new sequence number, so nobody waits for it.
        return sequence_;
    }
    vor::hrd::ha::StoredObjectRecord record;
    record.set_size(object.size);
    record.set_media(object.media);
    for (const meta::StoredReplica& replica : object.replicas) {
        auto* out = record.add_replicas();
        out->set_segment_uuid(replica.segment_uuid);
        out->set_offset(replica.offset);
        out->set_checked(replica.checked);
        out->set_page_sum(replica.page_sum);
        out->set_edge_crc(replica.edge_crc);
        // whole_crc is copied into every replica record, and Load takes it back from them.
        out->set_whole(object.whole_crc);
    }
    // A newer change to the same key overwrites the pending one, including a pending removal.
    queued_[name] = record.SerializeAsString();
    wake_.notify_one();
    return ++sequence_;
}

uint64_t MetaPersister::Dropped(const std::string& key)
{
    std::lock_guard lock(mutex_);
    // Removals are never refused for a full journal; only keys too long to have been stored are
    // ignored.
    if (key.size() > kMaxKeyBytes) {
        return sequence_;  // never recorded
    }
    // nullopt marks a removal, which Commit sends as a delete_range.
    queued_[ObjectPrefix() + key] = std::nullopt;
    wake_.notify_one();
    return ++sequence_;
}

uint64_t MetaPersister::ClientJoined(uint64_t token)
{
    std::lock_guard lock(mutex_);
    // The key alone is the client record, so its value is left empty.
    queued_[ClientKey(token)] = std::string();
    wake_.notify_one();
    return ++sequence_;
}

uint64_t MetaPersister::ClientLeft(uint64_t token)
{
    std::lock_guard lock(mutex_);
    queued_[ClientKey(token)] = std::nullopt;
    wake_.notify_one();
    return ++sequence_;
}

int32_t MetaPersister::LoadClients(std::vector<uint64_t>& out)
{
    out.clear();
    std::vector<mvccpb::KeyValue> records;
    const int32_t status = etcd_.List(ClientPrefix(), records);
    if (status != HRD_OK) {
        return status;
    }
    const size_t prefix = ClientPrefix().size();
    for (const mvccpb::KeyValue& kv : records) {
        const std::string hex = kv.key().substr(prefix);
        char* end = nullptr;
        const uint64_t token = std::strtoull(hex.c_str(), &end, 16);
        // strtoull stops at the first non-hex character, so comparing end with the string's end
        // catches trailing garbage; the token 0 is also refused.
        if (hex.size() != 16 || end != hex.c_str() + hex.size() || token == 0) {
            HLOG_ERROR("client record with an unreadable token skipped");
            continue;
        }
        out.push_back(token);
    }
    return HRD_OK;
}

uint64_t MetaPersister::Last() const
{
    std::lock_guard lock(mutex_);
    return sequence_;
}

int32_t MetaPersister::Load(std::vector<meta::MetaStore::RecoveredObject>& out)
{
    out.clear();
    std::vector<mvccpb::KeyValue> records;
    const int32_t status = etcd_.List(ObjectPrefix(), records);
    if (status != HRD_OK) {
        return status;
    }
    const size_t prefix = ObjectPrefix().size();
    for (const mvccpb::KeyValue& kv : records) {
        vor::hrd::ha::StoredObjectRecord record;
        if (!record.ParseFromString(kv.value())) {
            HLOG_ERROR("unreadable object record of %zu bytes skipped", kv.value().size());
            continue;
        }
        meta::MetaStore::RecoveredObject object;
        object.key = kv.key().substr(prefix);
        object.object.size = record.size();
        object.object.media = static_cast<uint16_t>(record.media());
        for (const auto& replica : record.replicas()) {
            object.object.replicas.push_back(
                {replica.segment_uuid(), replica.offset(), replica.checked(), replica.page_sum(), replica.edge_crc()});
            // Each replica carries the same whole CRC, so the last one read stands.
            object.object.whole_crc = replica.whole();
        }
        out.push_back(std::move(object));
    }
    return HRD_OK;
}

void MetaPersister::Clear()
{
    uint64_t upto = 0;
    {
        std::lock_guard lock(mutex_);
        queued_.clear();
        ++generation_;  // a batch being written now is not put back
        // Raising durableSequence_ to sequence_ lets current WaitDurable callers return true.
        upto = durableSequence_ = sequence_;  // nothing left to wait for: the store is reset
        durable_.notify_all();
    }
    // Outside our lock: the store calls in under its own. Without this, segments the store gates
    // on the dropped changes would wait for a commit that never comes.
    store_.MarkDurable(upto);
}

bool MetaPersister::WaitDurable(uint64_t timeout_ms)
{
    std::unique_lock lock(mutex_);
    // The target is fixed on entry: later changes may ride in the same commit but are not waited
    // for.
    const uint64_t target = sequence_;
    // False on timeout, or when Stop woke the wait before the target was reached.
    return durable_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return durableSequence_ >= target || stop_; }) &&
           durableSequence_ >= target;
}

void MetaPersister::Start()
{
    thread_ = std::thread([this] { Run(); });
}

void MetaPersister::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    durable_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void MetaPersister::Run()
{
    std::unique_lock lock(mutex_);
    while (!stop_) {
        wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_ || !queued_.empty(); });
        if (stop_ || queued_.empty()) {
            continue;
        }
        std::map<std::string, std::optional<std::string>> batch;
        // Swapping leaves queued_ empty for new changes while the batch is committed without the
        // lock; upto covers every change in it.
        batch.swap(queued_);
        const uint64_t upto = sequence_;
        const uint64_t generation = generation_;
        lock.unlock();
        // A fence of 0 means not leading: the batch counts as failed but does not call lost_.
        const int64_t fence = fence_();
        const int32_t status = fence == 0 ? HRD_ERR_BAD_STATE : Commit(batch, fence);
        if (status == HRD_OK) {
            // The lock is released here because the store calls in under its own lock.
            store_.MarkDurable(upto);
        }
        lock.lock();
        if (status == HRD_ERR_BAD_STATE && fence != 0 && generation == generation_) {
            // Another service leads. Not when the term this batch was written for has ended
            // meanwhile (its guard fails by design): the next term is no concern of it.
            lock.unlock();
            lost_();
            lock.lock();
        }
        if (status == HRD_OK) {
            // max keeps a higher value set by Clear meanwhile: if Clear set 10 while a batch up to
            // 7 committed, 10 stays.
            durableSequence_ = std::max(durableSequence_, upto);
            durable_.notify_all();
        } else if (generation == generation_ && (fence == 0 || status != HRD_ERR_BAD_STATE)) {
            // etcd unreachable, or the lease not confirmed in time (it may be again: a leader
            // that steps down clears the journal): keep the changes (newer ones for the same key
            // win) and try again. Dropping them would leave objects this leader still serves off
            // the record.
            for (auto& [key, value] : queued_) {
                // Entries queued during the failed commit overwrite the batch's entries for the
                // same keys.
                batch[key] = std::move(value);
            }
            queued_ = std::move(batch);
            // Waits 100 ms before retrying, unless Stop comes first.
            wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
        }
    }
}

int32_t MetaPersister::Commit(const std::map<std::string, std::optional<std::string>>& batch, int64_t fence)
{
    // A batch may span several transactions. Each one is atomic, but a failure leaves earlier ones
    // written, and the retry writes the whole batch again.
    auto it = batch.begin();
    while (it != batch.end()) {
        etcdserverpb::TxnRequest txn;
        auto* guard = txn.add_compare();
        guard->set_key(kLeaderKey);
        guard->set_target(etcdserverpb::Compare::CREATE);
        guard->set_result(etcdserverpb::Compare::EQUAL);
        // The writes apply only while the election key's create revision still equals this
        // leader's fence.
        guard->set_create_revision(fence);
        size_t bytes = 0;
        // Each transaction holds at most kMaxOps operations and kMaxTxnBytes of keys plus values;
        // it sends what fits, and the outer loop continues from it.
        for (; it != batch.end() && static_cast<size_t>(txn.success_size()) < kMaxOps &&
               bytes + it->first.size() + (it->second ? it->second->size() : 0) <= kMaxTxnBytes;
             ++it) {
            bytes += it->first.size() + (it->second ? it->second->size() : 0);
            if (it->second) {
                auto* put = txn.add_success()->mutable_request_put();
                put->set_key(it->first);
                put->set_value(*it->second);
            } else {
                txn.add_success()->mutable_request_delete_range()->set_key(it->first);
            }
        }
        etcdserverpb::TxnResponse reply;
        const int32_t status = etcd_.Txn(txn, reply);
        if (status != HRD_OK) {
            return status;
        }
        // succeeded() is false when the fence compare failed, so none of this transaction's writes
        // were applied.
        if (!reply.succeeded()) {
            HLOG_ERROR("object records not written: another meta service leads now");
            return HRD_ERR_BAD_STATE;
        }
    }
    return HRD_OK;
}

}  // namespace hoard::ha
