// MetaStore: all metadata of the meta service, behind one lock.
//
// Clients register and send heartbeats; each may mount one segment (its id is the client id).
// Objects live in KeyEntry records: the finished version readers see, and at most one unfinished
// version being written. Space comes from each segment's OffsetAllocator; every replica of a
// finished version sits in its segment's LRU list, so eviction walks from the least recently
// used end, skipping leased versions, and stops at the low threshold. Full is the normal state:
// once a segment's objects pass the eviction trigger (half-way between the low and high thresholds) the
// background evictor (EvictAhead) brings it down to the low threshold in batches, off the put
// path, so that reservations keep room for one-round-trip writes. Sweep() drops clients whose
// heartbeats stopped (their segment's replicas and their unfinished writes with them), unfinished
// writes past their deadline, and replaced versions whose read leases have run out.
//
// A read holds its version from the lookup until the client reports the read over (ReadEnd) or
// the read lease runs out, whichever comes first; a replaced or evicted version nobody reads any
// more goes at once.
//
// Calls that pin or drop objects (reads with a lease, leases, removal) come only from registered
// clients; existence checks and key information answer anyone. Each client has a secret, drawn
// when it registers: the RPC layer checks (Identify) that a call naming a client carries it.
//
// The RPC layer hands requests in and gets replies out as the protocol's messages.
// Thread-safe: every public member takes the lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/segment_media.h"
#include "support/meta_proto.h"
#include "meta/lru_list.h"
#include "meta/meta_journal.h"
#include "meta/offset_allocator.h"
#include "meta/store_events.h"
#include "support/client_secret.h"

namespace hoard::meta {

struct MetaOptions {
    uint64_t lease_ttl_ms = 5000;
    uint16_t evict_high_percent = 90;
    uint16_t evict_low_percent = 80;
    uint64_t client_ttl_ms = 5000;
    uint64_t write_timeout_ms = 30000;
    // A read must be able to finish inside its lease: reads hold an object at least this long
    // even when the configured lease is shorter.
    uint64_t min_read_hold_ms = 100;
    // Reserved space lapses this long after its grant or last renewal unless renewed again.
    uint64_t reservation_ttl_ms = 2000;
    // Largest reservation one grant hands out.
    uint64_t max_reservation_bytes = uint64_t{256} << 20;
};

// Reads the service's tunables that have no field in the configuration record from the
// environment (HOARD_CLIENT_TTL_MS, HOARD_WRITE_TIMEOUT_MS, HOARD_RESERVATION_TTL_MS), for deployments and tests that
// need faster failure detection.
void ApplyEnvironment(MetaOptions& options);

class MetaStore {
public:
    static constexpr uint32_t kMaxReplicas = 8;
    static constexpr uint32_t kSegmentMediaHost = hoard::kSegmentMediaHost;
    static constexpr uint32_t kSegmentMediaDevice = hoard::kSegmentMediaDevice;

    // events, when given, hears of every object stored and removed; it must outlive the store.
    explicit MetaStore(const MetaOptions& options, StoreEvents* events = nullptr);
    ~MetaStore();
    MetaStore(const MetaStore&) = delete;
    MetaStore& operator=(const MetaStore&) = delete;

    void RegisterClient(const RegisterClientRequest& request, RegisterClientReply& reply);
    // Also takes the reads the client reports over (which lookups carry too).
    void Heartbeat(const HeartbeatRequest& request, HeartbeatReply& reply);
    void MountSegment(const MountSegmentRequest& request, StatusReply& reply);
    // What MountSegment would refuse request for now (HRD_OK: nothing), after an ERROR line: its
    // own cheap checks, asked before the service dials the segment's data server.
    int32_t CheckMount(const MountSegmentRequest& request);
    void Unregister(const ClientRef& request, StatusReply& reply);
    void GetSegments(const GetSegmentsRequest& request, GetSegmentsReply& reply);
    void PutStart(const PutStartRequest& request, PutStartReply& reply);
    void PutFinish(const PutFinishRequest& request, StatusList& reply);
    void Reserve(const ReserveRequest& request, ReserveReply& reply);
    void PutPublish(const PutPublishRequest& request, PutPublishReply& reply);
    void Lookup(const LookupRequest& request, LookupReply& reply);
    void Exist(const KeyList& request, StatusList& reply);
    void Remove(const KeyList& request, StatusList& reply);
    void RemoveAll(const ClientRef& request, StatusReply& reply);
    void AddLease(const LeaseRequest& request, StatusList& reply);
    void RemoveLease(const KeyList& request, StatusReply& reply);

    // Background eviction: blocks until a segment passes the eviction trigger, the wait is
    // interrupted, or max_wait_ms passes; true when eviction is due.
    bool AwaitEviction(uint64_t max_wait_ms);
    void InterruptEvictionWait();
    // Evicts least recently used objects of every segment past the trigger down to the low
    // threshold, a batch at a time so that calls get the lock between batches. Returns how many
    // objects went.
    uint64_t EvictAhead();

    // Whether a caller naming client_id is that client: it is registered and secret (as the call
    // carried it, size bytes) is its secret. A store never hands a client id out twice, so a
    // caller proven here acts, in the call that follows, as that client or (once it is gone) as
    // nobody.
    enum class Identity { kProven, kUnknownClient, kWrongSecret };
    Identity Identify(uint32_t client_id, const char* secret, size_t size);

    // Expires silent clients, overdue writes and retired versions. Called periodically.
    void Sweep();

    // Forgets every client, segment and object (a meta service that stops or starts leading).
    void Reset();

    // High availability (see meta_store_recovery.cpp). Finished objects and their removal go to
    // the journal; space of a journalled object is handed out again only once its removal is
    // durable (MarkDurable), so that a successor never finds another object's bytes where its
    // record points.
    void SetJournal(MetaJournal* journal);
    void MarkDurable(uint64_t sequence);
    // With high availability: whether this service still surely leads. Asked under the lock right
    // before a change that callers see (a finished put, a removal) is applied; when false the
    // change is not made (status HRD_ERR_BAD_STATE). Set before the store is used.
    void SetChangeGate(std::function<bool()> gate) { changeGate_ = std::move(gate); }
    struct RecoveredObject {
        std::string key;
        StoredObject object;
    };
    // A new leader takes over its predecessors' objects: each becomes visible when a segment
    // holding one of its replicas is mounted again (same uuid and size) and is forgotten when
    // none comes back within the adoption time. No space is handed out until the writers and
    // readers the predecessor let in are surely done: every client on record (client_tokens) has
    // registered again, declaring that its calls under the predecessor have ended, or the client
    // time-out and a lease have passed. term: the new leader's, for metrics.
    void Recover(std::vector<RecoveredObject> objects, std::vector<uint64_t> client_tokens, int64_t term);

    // Counters for tests and metrics.
    struct Stats {
        uint64_t objects = 0;
        uint64_t pending_writes = 0;
        uint64_t segments = 0;
        uint64_t clients = 0;
        uint64_t evictions = 0;
        uint64_t used_bytes = 0;
        uint64_t capacity_bytes = 0;
        uint64_t reservations = 0;
        uint64_t reserved_bytes = 0;  // held in reservations, not yet holding objects
        // High availability: this leader's term (0 without), and its takeover's progress.
        int64_t term = 0;
        uint64_t takeover_clients_awaited = 0;  // clients of the predecessor not registered again yet
        uint64_t takeover_objects_awaited = 0;  // records whose segments are not mounted again yet
        uint64_t takeover_objects_adopted = 0;
        bool takeover_space_held = false;  // no space handed out yet
    };
    Stats GetStats();

private:
    // MountSegment's refusal of request, the lock held (HRD_OK: none).
    int32_t MountRefusal(const MountSegmentRequest& request);
    struct Version;
    struct ReplicaSlot;
    // Keeps the writer's check of one replica (object_check.h).
    static void TakeCheck(const ReplicaCheck& check, ReplicaSlot& replica, Version& version);
    struct ReplicaSlot {
        LruHook hook;  // first member: the LRU walk turns a hook back into its replica
        Version* version = nullptr;
        uint32_t segment_id = 0;  // 0: this replica's segment is gone
        uint32_t edge_crc = 0;    // the writer's check (object_check.h); whole: in Version
        uint64_t offset = 0;
        uint64_t page_sum = 0;
    };
    struct Version {
        const std::string* key = nullptr;  // the index's own copy of the key
        uint64_t write_id = 0;
        uint64_t size = 0;
        uint64_t lease_until_ms = 0;  // asked for by callers (AddLease), ended by RemoveLease
        uint64_t read_until_ms = 0;   // held for reads in flight; no caller can end it early
        uint64_t pending_until_ms = 0;  // 0 once finished
        uint32_t writer = 0;
        uint32_t readers = 0;     // reads of read_epoch not reported over yet
        uint32_t read_epoch = 0;  // a new one once every read lease of the last one ran out
        uint16_t media = 1;
        uint8_t replica_count = 0;
        bool journaled = false;  // its record is (or will be) in the journal
        bool whole_crc = false;  // the replicas' edge_crc covers every byte
        std::unique_ptr<ReplicaSlot[]> replicas;
        uint32_t LiveReplicas() const;
    };
    struct KeyEntry {
        std::unique_ptr<Version> current;  // finished: what readers see
        std::unique_ptr<Version> pending;  // unfinished write, invisible to readers
    };
    struct Segment {
        SegmentDescriptor descriptor;
        OffsetAllocator allocator;
        LruList lru;
        uint64_t durable_gate = 0;  // no space handed out before this journal change is durable
        // Freed, waiting in the quarantine: still used for the allocator, gone for eviction.
        uint64_t quarantined = 0;
        // Finished objects' space (its LRU list's): what eviction can give back. Reserved space
        // not yet claimed is not in it, so that reservations never make the evictor run.
        uint64_t linked_bytes = 0;
        uint64_t Occupied() const { return allocator.used() - quarantined; }
        explicit Segment(const SegmentDescriptor& d) : descriptor(d), allocator(d.size()) {}
    };
    struct Client {
        std::string host_id;
        std::string backend_id;  // named in the events of its writes
        uint32_t pid = 0;
        uint64_t last_seen_ms = 0;
        bool has_segment = false;
        uint64_t token = 0;  // the client's own, kept across registrations (0: none given)
        uint64_t max_segment_bytes = 0;  // the most its segment may have
        ClientSecret secret{};
    };

    // Space of one segment held for one client's one-round-trip writes. The allocator counts the
    // whole block as used; published objects take pieces of it over, the rest (unclaimed) goes
    // back when the reservation is released, lapses, or its client goes.
    struct Reservation {
        uint32_t client = 0;
        uint32_t segment_id = 0;
        uint64_t until_ms = 0;
        std::map<uint64_t, uint64_t> unclaimed;  // offset -> length
    };

    using KeyIndex = std::unordered_map<std::string, KeyEntry>;

    bool Leased(const Version& version, uint64_t now) const
    {
        return version.lease_until_ms > now || (version.readers > 0 && version.read_until_ms > now);
    }
    void TakeRead(Version& version, uint32_t client_id, uint64_t now, uint64_t hold);
    void EndRead(const ReadEnd& end, uint32_t client_id, uint64_t now);
    // Segment use past which the background evictor runs, and down to which it evicts.
    uint64_t EvictTrigger(const Segment& segment) const;
    uint64_t EvictLow(const Segment& segment) const;
    // Wakes the evictor when the segment has passed the trigger.
    void NoteGrowth(const Segment& segment);
    int32_t StartOne(uint32_t client_id, const PutItem& item, const PutStartRequest& request,
                     const std::vector<uint32_t>& order, uint64_t now, PutSlot& slot);
    std::vector<uint32_t> PlacementOrder(uint32_t client_id, const PutStartRequest& request,
                                         int32_t& status);
    bool AllocateIn(Segment& segment, uint64_t size, uint64_t now, uint64_t& offset);
    void EvictFrom(Segment& segment, uint64_t target_used, uint64_t now);
    // Tells the listener, if any, that key now reads as the writer's new object.
    void NotifyStored(const std::string& key, uint64_t size, uint32_t writer);
    void LinkReplicas(Version& version);
    void UnlinkReplicas(Version& version);
    void FreeVersion(std::unique_ptr<Version> version);
    // Drops the finished version of an entry (evicted, removed, lost): frees it or, while readers
    // may still hold a lease on it, keeps it until the lease ends.
    void RetireCurrent(KeyEntry& entry, uint64_t now);
    void DropPending(KeyEntry& entry);
    void EraseIfEmpty(const std::string& key);
    void EvictVersion(Version& version, uint64_t now);
    void DropClient(uint32_t client_id);
    void DropSegment(uint32_t segment_id);
    bool ClientKnown(uint32_t client_id, uint64_t now);
    // ClientKnown, with an ERROR line naming the refused call when not.
    bool CallerKnown(uint32_t client_id, const char* call, uint64_t now);
    // Room below the eviction threshold: reservations never evict and never push a segment past it.
    uint64_t Headroom(const Segment& segment) const;
    // A new reservation of min_bytes..bytes in the client's own segment, or the emptiest one for a
    // client without a segment; its id, or 0 when there is no room for it.
    uint64_t Grant(uint32_t client_id, uint64_t bytes, uint64_t min_bytes, uint64_t now,
                   meta::Reservation& out);
    int32_t PublishOne(uint32_t client_id, const PublishItem& item, uint64_t now);
    void Release(uint32_t client_id, uint64_t reservation_id);
    void FreeUnclaimed(Reservation& reservation);
    void DropReservations(uint32_t client_id, uint32_t segment_id);
    void ExpireReservations(uint64_t now);
    // High availability.
    bool Deposed() const { return changeGate_ && !changeGate_(); }
    // A registration under its token: on record for a successor; one the takeover waited for.
    void JournalClient(Client& client, uint64_t token, RegisterClientReply& reply);
    void ExpireAwaitedClients(uint64_t now);
    bool HandsOutSpace(const Segment& segment, uint64_t now) const;
    void JournalStored(Version& version);
    void AdoptSegment(uint32_t segment_id);
    void ExpireRecovered(uint64_t now);
    struct Quarantined {
        uint64_t sequence;
        uint32_t segment_id;
        uint64_t offset;
        uint64_t size;
    };

    const MetaOptions options_;
    StoreEvents* const events_;
    std::mutex mutex_;
    KeyIndex index_;
    std::map<uint32_t, Client> clients_;
    std::map<uint32_t, std::unique_ptr<Segment>> segments_;
    // Pointers into the index stay valid across rehashing; entries with a pending write are never
    // erased while it is listed here.
    std::map<uint64_t, KeyIndex::value_type*> pendingByWriteId_;
    // Replaced or evicted versions that reads or leases still hold, by write id.
    std::unordered_map<uint64_t, std::unique_ptr<Version>> retired_;
    // Versions with reads not reported over, by write id, and who holds those reads (how many
    // each): an end counts only for a read of its own client.
    struct HeldReads {
        Version* version = nullptr;
        std::vector<std::pair<uint32_t, uint32_t>> clients;
    };
    std::unordered_map<uint64_t, HeldReads> readHeld_;
    // Read epochs go out mixed with this store's own salt, so that an end a client sends for a read
    // of an earlier leader (whose versions have the same numbers) matches no read here.
    const uint32_t epochSalt_;
    std::condition_variable evictWake_;
    bool evictDue_ = false;
    bool evictInterrupted_ = false;
    uint32_t nextClientId_ = 1;
    uint64_t nextWriteId_ = 1;
    std::map<uint64_t, Reservation> reservations_;
    uint64_t nextReservationId_ = 1;
    uint64_t evictions_ = 0;
    uint64_t objects_ = 0;
    MetaJournal* journal_ = nullptr;
    uint64_t durableSequence_ = 0;
    std::deque<Quarantined> quarantine_;  // in sequence order
    std::function<bool()> changeGate_;
    uint64_t allocateFromMs_ = 0;
    std::set<uint64_t> awaitedClients_;  // tokens of the predecessor's clients not back yet
    int64_t term_ = 0;
    uint64_t adopted_ = 0;
    uint64_t adoptUntilMs_ = 0;
    std::vector<RecoveredObject> recovered_;
    std::vector<uint64_t> recoveredWriteId_;  // per recovered object: its version once visible
    // Recovered objects not visible yet, by key: one written anew meanwhile is not taken back.
    std::unordered_map<std::string, size_t> recoveredByKey_;
    std::unordered_map<uint64_t, std::vector<size_t>> awaiting_;  // segment uuid -> recovered_
};

}  // namespace hoard::meta
