// High availability inside the store: the journal of finished objects, the quarantine of space
// whose object may still be on record, and a new leader's adoption of its predecessors' objects.
//
// Why space waits: a successor trusts the records it loads. If the space of a removed, evicted or
// replaced object were handed to a new object before the removal reached the journal's durable
// store, a successor could load the old record and serve the new object's bytes under the old
// key. So freed space of a journalled object stays quarantined until MarkDurable passes the
// sequence number the journal had when it was freed. A segment mounted (again) waits the same way
// for the changes made before it, among them the records of objects lost when it went.
//
// What a new leader tells KV event subscribers: AllBlocksCleared when it takes over (whatever a
// subscriber knew of an earlier leader is void), then BlockStored for each object it takes back,
// as the object becomes visible again. A subscriber that follows the leader converges to its
// store's contents.
//
// Why a new leader waits before handing out space: its predecessor may have let writers and
// readers in on space the successor believes free (objects not yet on record, unfinished writes).
// Every client is on record by its token (its registration is answered once the record is
// durable, so no client gets space before a successor would know it). A client registers again
// with the new leader only while none of its own calls is in flight and after dropping what the
// predecessor granted it (reservations, unfinished writes): its registration declares that its
// reads and writes under the old leader have ended. Space is handed out once every client on
// record has declared so. One that does not (dead, or cut off) stops by itself once its
// heartbeats go unanswered for most of the client time-out, its readers once their lease ends;
// the predecessor's last answer came before its election lease ran out, which was before this
// leader's election: so after the client time-out and a lease the new leader goes ahead without
// it, and forgets its record.
#include <algorithm>
#include <cstdint>

#include "hoard/hrd_records.h"
#include "meta/meta_store.h"
#include "support/clock.h"
#include "support/log.h"

namespace hoard::meta {

namespace {
// In recoveredWriteId_: a record written over under this leader before its segment came back.
constexpr uint64_t kSupersededRecord = UINT64_MAX;
}  // namespace

void MetaStore::SetJournal(MetaJournal* journal)
{
    std::lock_guard lock(mutex_);
    journal_ = journal;
}

void MetaStore::JournalClient(Client& client, uint64_t token, RegisterClientReply& reply)
{
    client.token = token;
    if (journal_ == nullptr || token == 0) {
        return;
    }
    journal_->ClientJoined(token);
    if (awaitedClients_.erase(token) != 0) {
        reply.set_awaited_after_takeover(true);
        if (awaitedClients_.empty()) {
            HLOG_INFO("every client of the previous leader has registered again: space is handed out");
        }
    }
}

void MetaStore::ExpireAwaitedClients(uint64_t now)
{
    if (awaitedClients_.empty() || now < allocateFromMs_) {
        return;
    }
    HLOG_WARN("%zu clients of the previous leader did not register again within the client time-out and a "
              "lease: space is handed out without them", awaitedClients_.size());
    for (uint64_t token : awaitedClients_) {
        if (journal_ != nullptr) {
            journal_->ClientLeft(token);
        }
    }
    awaitedClients_.clear();
}

bool MetaStore::HandsOutSpace(const Segment& segment, uint64_t now) const
{
    if (now < allocateFromMs_ && !awaitedClients_.empty()) {
        HLOG_DEBUG("no space handed out for %llu ms more: the previous leader's writers may still copy",
                   static_cast<unsigned long long>(allocateFromMs_ - now));
        return false;
    }
    return segment.durable_gate <= durableSequence_;
}

void MetaStore::JournalStored(Version& version)
{
    if (journal_ == nullptr || version.key == nullptr) {
        return;
    }
    StoredObject object;
    object.size = version.size;
    object.media = version.media;
    object.whole_crc = version.whole_crc;
    for (uint32_t i = 0; i < version.replica_count; ++i) {
        const ReplicaSlot& replica = version.replicas[i];
        auto segment = segments_.find(replica.segment_id);
        if (replica.segment_id != 0 && segment != segments_.end()) {
            object.replicas.push_back(
                {segment->second->descriptor.uuid(), replica.offset, true, replica.page_sum, replica.edge_crc});
        }
    }
    journal_->Stored(*version.key, object);
    version.journaled = true;
    // A predecessor's record of this key whose segment has not come back yet is superseded: the
    // segment's return must not bring its bytes back, even after this object is removed.
    if (auto superseded = recoveredByKey_.find(*version.key); superseded != recoveredByKey_.end()) {
        if (recoveredWriteId_[superseded->second] == 0) {
            recoveredWriteId_[superseded->second] = kSupersededRecord;
        }
        recoveredByKey_.erase(superseded);
    }
}

void MetaStore::MarkDurable(uint64_t sequence)
{
    std::lock_guard lock(mutex_);
    durableSequence_ = std::max(durableSequence_, sequence);
    while (!quarantine_.empty() && quarantine_.front().sequence <= durableSequence_) {
        const Quarantined& range = quarantine_.front();
        auto segment = segments_.find(range.segment_id);
        if (segment != segments_.end()) {
            segment->second->allocator.Free(range.offset, range.size);
            segment->second->quarantined -= OffsetAllocator::Rounded(range.size == 0 ? 1 : range.size);
        }
        quarantine_.pop_front();
    }
}

void MetaStore::Recover(std::vector<RecoveredObject> objects, std::vector<uint64_t> client_tokens, int64_t term)
{
    std::lock_guard lock(mutex_);
    const uint64_t now = NowMs();
    const uint64_t hold = std::max(options_.lease_ttl_ms, options_.min_read_hold_ms);
    allocateFromMs_ = now + std::max(options_.client_ttl_ms, hold) + 100;
    awaitedClients_ = std::set<uint64_t>(client_tokens.begin(), client_tokens.end());
    term_ = term;
    adopted_ = 0;
    // Clients notice the new leader, register, and mount again once their old read leases are
    // over: several heartbeat rounds and one lease.
    adoptUntilMs_ = now + std::max<uint64_t>(10000, 4 * options_.client_ttl_ms + hold);
    if (events_ != nullptr) {
        events_->Cleared();
    }
    recovered_ = std::move(objects);
    recoveredWriteId_.assign(recovered_.size(), 0);
    recoveredByKey_.clear();
    for (size_t i = 0; i < recovered_.size(); ++i) {
        recoveredByKey_[recovered_[i].key] = i;
    }
    awaiting_.clear();
    for (size_t i = 0; i < recovered_.size(); ++i) {
        for (const StoredReplica& replica : recovered_[i].object.replicas) {
            awaiting_[replica.segment_uuid].push_back(i);
        }
    }
    HLOG_INFO("took over %zu objects on %zu segments as term %lld; they return as their segments are mounted "
              "again; space is handed out once %zu clients have registered again",
              recovered_.size(), awaiting_.size(), static_cast<long long>(term), awaitedClients_.size());
}

void MetaStore::AdoptSegment(uint32_t segment_id)
{
    Segment& segment = *segments_.at(segment_id);
    auto waiting = awaiting_.find(segment.descriptor.uuid());
    if (waiting == awaiting_.end()) {
        return;
    }
    uint64_t adopted = 0;
    for (size_t index : waiting->second) {
        const RecoveredObject& recovered = recovered_[index];
        const auto& replicas = recovered.object.replicas;
        size_t slot = 0;
        while (slot < replicas.size() && replicas[slot].segment_uuid != segment.descriptor.uuid()) {
            ++slot;
        }
        if (slot == replicas.size() || replicas.size() > kMaxReplicas) {
            continue;
        }
        if (!replicas[slot].checked) {
            HLOG_ERROR("record of a %zu-byte key carries no check of its replica on segment %u: not taken over",
                       recovered.key.size(), segment_id);
            continue;
        }
        auto it = index_.find(recovered.key);
        Version* version = nullptr;
        if (recoveredWriteId_[index] != 0) {
            // Visible already through another replica's segment, unless replaced or gone since.
            if (it == index_.end() || !it->second.current || it->second.current->write_id != recoveredWriteId_[index]) {
                continue;
            }
            version = it->second.current.get();
        } else if (it != index_.end()) {
            continue;  // written anew since the takeover: the newer object wins
        }
        if (!segment.allocator.Reserve(replicas[slot].offset, recovered.object.size)) {
            HLOG_ERROR("record of a %zu-byte key names space of segment %u that is taken or out of range: "
                       "replica dropped", recovered.key.size(), segment_id);
            continue;
        }
        if (version == nullptr) {
            auto fresh = std::make_unique<Version>();
            fresh->replicas = std::make_unique<ReplicaSlot[]>(replicas.size());
            fresh->replica_count = static_cast<uint8_t>(replicas.size());
            for (size_t i = 0; i < replicas.size(); ++i) {
                fresh->replicas[i].version = fresh.get();
            }
            fresh->size = recovered.object.size;
            fresh->media = recovered.object.media == 0 ? HRD_MEM_HOST : recovered.object.media;
            fresh->whole_crc = recovered.object.whole_crc;
            fresh->write_id = nextWriteId_++;
            fresh->journaled = true;  // on record already
            auto [entry, inserted] = index_.try_emplace(recovered.key);
            fresh->key = &entry->first;
            version = fresh.get();
            entry->second.current = std::move(fresh);
            recoveredWriteId_[index] = version->write_id;
            recoveredByKey_.erase(recovered.key);
            ++objects_;
            ++adopted_;
            if (events_ != nullptr) {
                events_->Stored(recovered.key, recovered.object.size, std::string());  // the writer is not known
            }
        }
        ReplicaSlot& replica = version->replicas[slot];
        replica.segment_id = segment_id;
        replica.offset = replicas[slot].offset;
        replica.page_sum = replicas[slot].page_sum;
        replica.edge_crc = replicas[slot].edge_crc;
        segment.lru.PushFront(&replica.hook);
        segment.linked_bytes += OffsetAllocator::Rounded(version->size == 0 ? 1 : version->size);
        ++adopted;
    }
    awaiting_.erase(waiting);
    HLOG_INFO("segment %u mounted again: %llu objects of the previous leader are back", segment_id,
              static_cast<unsigned long long>(adopted));
}

void MetaStore::ExpireRecovered(uint64_t now)
{
    ExpireAwaitedClients(now);
    if (adoptUntilMs_ == 0 || now < adoptUntilMs_) {
        return;
    }
    uint64_t forgotten = 0;
    for (size_t i = 0; i < recovered_.size(); ++i) {
        auto it = index_.find(recovered_[i].key);
        if (recoveredWriteId_[i] == 0) {
            // None of its segments came back. A newer object under the key has its own record.
            if (it == index_.end() && journal_ != nullptr) {
                journal_->Dropped(recovered_[i].key);
            }
            ++forgotten;
        } else if (it != index_.end() && it->second.current &&
                   it->second.current->write_id == recoveredWriteId_[i] &&
                   it->second.current->LiveReplicas() < recovered_[i].object.replicas.size()) {
            JournalStored(*it->second.current);  // its record keeps only the replicas that came back
        }
    }
    HLOG_INFO("adoption time over: %llu objects of the previous leader whose segments did not come back "
              "are forgotten", static_cast<unsigned long long>(forgotten));
    adoptUntilMs_ = 0;
    recovered_.clear();
    recoveredWriteId_.clear();
    recoveredByKey_.clear();
    awaiting_.clear();
}

}  // namespace hoard::meta
