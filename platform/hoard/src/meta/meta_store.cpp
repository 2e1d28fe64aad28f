/*
 * Keeps the meta service's state under one mutex: registered clients with their secrets, one
 * segment per client with an offset allocator and an LRU list, and a key index where each key has
 * at most a published current version and an open pending one. PutStart places and allocates
 * replicas, evicting when a segment fills. PutFinish publishes them, links them into the LRU lists
 * and journals them. Lookup takes per-epoch read holds that EndRead gives back. Leased or held
 * versions are neither evicted nor removed, and retired ones wait in retired_. Sweep expires
 * silent clients and overdue writes, while a background evictor sleeps in AwaitEviction and works
 * through EvictAhead.
 */
#include "meta/meta_store.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <unordered_set>

#include "dataplane/gva.h"
#include "hoard/hrd_records.h"
#include "support/call_limits.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/env_number.h"

namespace hoard::meta {
namespace {

// Upper bound on LRU entries one eviction pass looks at, so that a segment full of leased
// objects cannot stall the service.
constexpr uint32_t kMaxEvictionScan = 1 << 16;

// Objects the background evictor takes per hold of the lock.
constexpr uint64_t kEvictionBatch = 256;

// Leases are not tied to their holder's liveness: a holder that dies keeps its objects until the
// lease runs out, so no caller may ask for more than this.
constexpr uint64_t kMaxLeaseMs = 3600ull * 1000;

// How long a write may stay unfinished. A caller's own time is cut to the lease bound: the end
// time must not wrap around, or the write would be discarded at the next sweep while its writer
// was told the space is its own for ages.
uint64_t WriteTimeMs(const PutStartRequest& request, uint64_t default_ms)
{
    // A zero write_ttl_ms takes the store's write_timeout_ms. A caller's own time is cut to
    // kMaxLeaseMs, so 7200000 becomes 3600000, and now plus the result cannot wrap.
    return request.write_ttl_ms() > 0 ? std::min(request.write_ttl_ms(), kMaxLeaseMs) : default_ms;
}

}  // namespace

// Each of the three timing options may be replaced from its environment variable; the option's
// current value is passed in to EnvNumber.
void ApplyEnvironment(MetaOptions& options)
{
    options.client_ttl_ms = EnvNumber("HOARD_CLIENT_TTL_MS", options.client_ttl_ms, 200);
    options.write_timeout_ms = EnvNumber("HOARD_WRITE_TIMEOUT_MS", options.write_timeout_ms, 100);
    options.reservation_ttl_ms = EnvNumber("HOARD_RESERVATION_TTL_MS", options.reservation_ttl_ms, 100);
}

// The whole-CRC flag belongs to the version, so with several replicas the last check taken sets
// it.
void MetaStore::TakeCheck(const ReplicaCheck& check, ReplicaSlot& replica, Version& version)
{
    replica.page_sum = check.page_sum();
    replica.edge_crc = check.edge_crc();
    version.whole_crc = check.whole();
}

// A replica whose segment was dropped has segment_id 0, so this counts the copies that can still
// be read.
uint32_t MetaStore::Version::LiveReplicas() const
{
    uint32_t live = 0;
    for (uint32_t i = 0; i < replica_count; ++i) {
        live += replicas[i].segment_id != 0 ? 1 : 0;
    }
    return live;
}

// epochSalt_ is drawn once per store. Read epochs go out XORed with it and EndRead XORs it off
// again, so an end carrying an epoch this store never handed out is unlikely to match one.
MetaStore::MetaStore(const MetaOptions& options, StoreEvents* events)
    : options_(options), events_(events), epochSalt_(static_cast<uint32_t>(std::random_device{}()))
{
}

MetaStore::~MetaStore()
{
    // Hooks point between versions and segment lists: unlink before either goes.
    for (auto& [key, entry] : index_) {
        // Only current versions are linked into LRU lists: pending versions are linked only when
        // PutFinish publishes them, and RetireCurrent unlinks retired ones.
        if (entry.current) {
            UnlinkReplicas(*entry.current);
        }
    }
}

// Like ClientKnown, but logs the refusal naming the call; the caller must hold mutex_.
bool MetaStore::CallerKnown(uint32_t client_id, const char* call, uint64_t now)
{
    if (ClientKnown(client_id, now)) {
        return true;
    }
    HLOG_ERROR("%s from client %u refused: not registered, or dropped (it must register again)", call,
               client_id);
    return false;
}

// Needs mutex_ held. A hit also refreshes last_seen_ms, which is what keeps Sweep from dropping
// the client.
bool MetaStore::ClientKnown(uint32_t client_id, uint64_t now)
{
    auto it = clients_.find(client_id);
    if (it == clients_.end()) {
        return false;
    }
    // Any request is a sign of life.
    it->second.last_seen_ms = now;
    return true;
}

void MetaStore::RegisterClient(const RegisterClientRequest& request, RegisterClientReply& reply)
{
    // The id lengths are checked before the lock is taken. The client secret is also drawn outside
    // the lock, so a failed draw changes no state.
    if (request.host_id().size() > kMaxHostIdBytes || request.backend_id().size() > kMaxHostIdBytes) {
        HLOG_ERROR("registration refused: host id of %zu bytes or backend id of %zu bytes (at most %zu each)",
                   request.host_id().size(), request.backend_id().size(), kMaxHostIdBytes);
        reply.set_status(HRD_ERR_INVALID_ARGUMENT);
        return;
    }
    ClientSecret secret;
    if (!NewSecret(secret, "a client secret")) {
        reply.set_status(HRD_ERR_INTERNAL);
        return;
    }
    std::lock_guard lock(mutex_);
    // nextClientId_ grows by one per registration and Reset does not touch it, so ids of dropped
    // clients are not handed out again straight away.
    const uint32_t id = nextClientId_++;
    Client& client = clients_[id];
    client.secret = secret;
    client.host_id = request.host_id();
    client.backend_id = request.backend_id();
    client.pid = request.pid();
    // What the client says its segment may have (its max_dram_size), never more than a global
    // address can reach; 0: not said.
    client.max_segment_bytes = request.max_segment_size() == 0
                                   ? kMaxSegmentBytes
                                   : std::min<uint64_t>(request.max_segment_size(), kMaxSegmentBytes);
    client.last_seen_ms = NowMs();
    JournalClient(client, request.client_token(), reply);
    reply.set_status(HRD_OK);
    reply.set_client_id(id);
    reply.set_client_secret(SecretText(secret));
    // The heartbeat interval is a fifth of the client TTL with a floor of 20 ms. A TTL of 10000 ms
    // asks for a beat every 2000 ms; one of 50 ms asks for a beat every 20 ms.
    reply.set_heartbeat_interval_ms(std::max<uint64_t>(options_.client_ttl_ms / 5, 20));
    reply.set_client_ttl_ms(options_.client_ttl_ms);
    reply.set_lease_ttl_ms(options_.lease_ttl_ms);
    HLOG_INFO("client %u registered (host %s, pid %u)", id, request.host_id().c_str(), request.pid());
}

// Compares the secret a call presents with the one handed out at registration. Unlike ClientKnown,
// it does not refresh last_seen_ms; kUnknownClient covers both never registered and dropped.
MetaStore::Identity MetaStore::Identify(uint32_t client_id, const char* secret, size_t size)
{
    std::lock_guard lock(mutex_);
    auto it = clients_.find(client_id);
    if (it == clients_.end()) {
        return Identity::kUnknownClient;
    }
    return SecretMatches(it->second.secret, secret, size) ? Identity::kProven : Identity::kWrongSecret;
}

void MetaStore::Heartbeat(const HeartbeatRequest& request, HeartbeatReply& reply)
{
    std::lock_guard lock(mutex_);
    const uint64_t now = NowMs();
    // Unlike the other calls, a heartbeat from an unknown id is answered HRD_ERR_NOT_FOUND.
    if (!ClientKnown(request.client_id(), now)) {
        reply.set_status(HRD_ERR_NOT_FOUND);
        return;
    }
    // Read ends ride on the heartbeat, so holds are given back even when the client makes no other
    // call.
    for (const ReadEnd& end : request.ended_reads()) {
        EndRead(end, request.client_id(), now);
    }
    reply.set_status(HRD_OK);
}

// Runs MountSegment's checks under the lock without mounting anything.
int32_t MetaStore::CheckMount(const MountSegmentRequest& request)
{
    std::lock_guard lock(mutex_);
    return MountRefusal(request);
}

// Caller holds mutex_. Checks run in order and the first failure is the answer: registration, one
// segment per client, name lengths, medium, size, and then clashes with every mounted segment.
int32_t MetaStore::MountRefusal(const MountSegmentRequest& request)
{
    const uint32_t id = request.client_id();
    auto client = clients_.find(id);
    // The find guards the later client->second uses. ClientKnown is called on top of it so that
    // the mount counts as a sign of life.
    if (client == clients_.end() || !ClientKnown(id, NowMs())) {
        HLOG_ERROR("mount from unknown client %u", id);
        return HRD_ERR_NOT_CONNECTED;
    }
    if (client->second.has_segment) {
        HLOG_ERROR("client %u already has a segment", id);
        return HRD_ERR_ALREADY_EXISTS;
    }
    if (request.segment().shm_path().size() > kMaxShmPathBytes ||
        request.segment().tcp_endpoint().size() > kMaxEndpointBytes) {
        HLOG_ERROR("client %u mounts a segment with a file name of %zu bytes or an endpoint of %zu (at most %zu and "
                   "%zu)",
                   id, request.segment().shm_path().size(), request.segment().tcp_endpoint().size(), kMaxShmPathBytes,
                   kMaxEndpointBytes);
        return HRD_ERR_INVALID_ARGUMENT;
    }
    if (request.segment().media() > kSegmentMediaDevice) {
        HLOG_ERROR("client %u mounts a segment of unknown medium %u (1 host, 2 device memory)", id,
                   request.segment().media());
        return HRD_ERR_INVALID_ARGUMENT;
    }
    // A segment must hold at least one allocation unit and no more than the client declared at
    // registration (kMaxSegmentBytes when it declared 0).
    if (request.segment().size() < OffsetAllocator::kAlignment ||
        request.segment().size() > client->second.max_segment_bytes) {
        HLOG_ERROR("client %u mounts a segment of %llu bytes (%llu to %llu allowed)", id,
                   static_cast<unsigned long long>(request.segment().size()),
                   static_cast<unsigned long long>(OffsetAllocator::kAlignment),
                   static_cast<unsigned long long>(client->second.max_segment_bytes));
        return HRD_ERR_INVALID_ARGUMENT;
    }
    // One segment, one mount: a client that names a mounted segment's file, uuid or data server
    // as its own (every member learns them with the access token) would have its placements
    // written into another client's bytes.
    for (const auto& [other, mounted] : segments_) {
        const SegmentDescriptor& taken = mounted->descriptor;
        const SegmentDescriptor& asked = request.segment();
        // A zero uuid, empty file name or empty endpoint is not compared, so two segments that
        // both leave a field unset do not clash on it.
        if ((asked.uuid() != 0 && taken.uuid() == asked.uuid()) || (!asked.shm_path().empty() && taken.shm_path() == asked.shm_path()) ||
            (!asked.tcp_endpoint().empty() && taken.tcp_endpoint() == asked.tcp_endpoint())) {
            HLOG_ERROR("client %u mounts a segment that segment %u already is (same uuid, file or data server)",
                       id, other);
            return HRD_ERR_ALREADY_EXISTS;
        }
    }
    return HRD_OK;
}

void MetaStore::MountSegment(const MountSegmentRequest& request, StatusReply& reply)
{
    std::lock_guard lock(mutex_);
    if (const int32_t refusal = MountRefusal(request); refusal != HRD_OK) {
        reply.set_status(refusal);
        return;
    }
    const uint32_t id = request.client_id();
    auto client = clients_.find(id);
    SegmentDescriptor descriptor = request.segment();
    // The segment takes its owner's client id as its id, and the host id from the registration
    // replaces whatever the descriptor said. DropClient relies on this pairing to drop the
    // segment.
    descriptor.set_segment_id(id);
    descriptor.set_host_id(client->second.host_id);
    segments_[id] = std::make_unique<Segment>(descriptor);
    client->second.has_segment = true;
    if (journal_ != nullptr) {
        // Changes about this segment's space (its objects lost when it went) become durable first.
        segments_[id]->durable_gate = journal_->Last();
        AdoptSegment(id);
    }
    reply.set_status(HRD_OK);
    HLOG_INFO("segment %u mounted: %llu bytes of %s memory, shm '%s', tcp '%s'", id,
              static_cast<unsigned long long>(descriptor.size()),
              descriptor.media() == kSegmentMediaDevice ? "device" : "host", descriptor.shm_path().c_str(),
              descriptor.tcp_endpoint().c_str());
}

// Dropping the client also drops its unfinished writes and its segment, together with every object
// whose only copies were there.
void MetaStore::Unregister(const ClientRef& request, StatusReply& reply)
{
    std::lock_guard lock(mutex_);
    auto client = clients_.find(request.client_id());
    if (client == clients_.end()) {
        reply.set_status(HRD_ERR_NOT_FOUND);
        return;
    }
    if (journal_ != nullptr && client->second.token != 0) {
        journal_->ClientLeft(client->second.token);  // gone for good: no successor waits for it
    }
    DropClient(request.client_id());
    reply.set_status(HRD_OK);
}

void MetaStore::GetSegments(const GetSegmentsRequest& request, GetSegmentsReply& reply)
{
    std::lock_guard lock(mutex_);
    // The descriptors carry the data servers' access tokens: registered clients only.
    if (!ClientKnown(request.client_id(), NowMs())) {
        HLOG_ERROR("segment lookup from unknown client %u refused", request.client_id());
        reply.set_status(HRD_ERR_NOT_CONNECTED);
        return;
    }
    reply.set_status(HRD_OK);
    // Each segment once, however often it is asked for: the reply is no larger than the pool.
    std::unordered_set<uint32_t> answered;
    // Unknown ids are skipped without an error, so the reply may hold fewer descriptors than were
    // asked for.
    for (uint32_t id : request.segment_ids()) {
        auto it = segments_.find(id);
        if (it != segments_.end() && answered.insert(id).second) {
            *reply.add_segments() = it->second->descriptor;
        }
    }
}

// Returns segment ids to try, in order, with status set to HRD_OK or to the reason for an empty
// result. With preferred segments the order is exactly those. Otherwise it is every mounted
// segment ranked, usually more than the replica count, so StartOne can pass over a full one.
std::vector<uint32_t> MetaStore::PlacementOrder(uint32_t client_id, const PutStartRequest& request,
                                                int32_t& status)
{
    status = HRD_OK;
    const uint32_t replicas = request.replica_num();
    if (replicas == 0 || replicas > kMaxReplicas) {
        HLOG_ERROR("replica count %u outside 1..%u", replicas, kMaxReplicas);
        status = HRD_ERR_INVALID_ARGUMENT;
        return {};
    }
    std::vector<uint32_t> order;
    // A preferred list must name exactly replica_num distinct, positive, mounted segments, and it
    // is used in the given order with no ranking.
    if (request.preferred_segments_size() > 0) {
        if (static_cast<uint32_t>(request.preferred_segments_size()) != replicas) {
            HLOG_ERROR("%d preferred services for %u replicas", request.preferred_segments_size(),
                       replicas);
            status = HRD_ERR_INVALID_ARGUMENT;
            return {};
        }
        std::set<int32_t> seen;
        for (int32_t id : request.preferred_segments()) {
            if (!seen.insert(id).second) {
                HLOG_ERROR("preferred service %d named twice", id);
                status = HRD_ERR_INVALID_ARGUMENT;
                return {};
            }
            if (id <= 0 || segments_.count(static_cast<uint32_t>(id)) == 0) {
                HLOG_ERROR("preferred service %d has no mounted segment", id);
                status = HRD_ERR_INVALID_ARGUMENT;
                return {};
            }
            order.push_back(static_cast<uint32_t>(id));
        }
        return order;
    }
    // Segments of the medium the bytes come from first (a device put stays in device memory, a
    // host put in host memory), the other kind after them; within each, the writer's own segment
    // first (its copies are local), then the emptiest.
    const auto medium = [](uint32_t code) { return code == kSegmentMediaDevice ? kSegmentMediaDevice : kSegmentMediaHost; };
    // medium maps every code other than device memory to host memory, so an unknown source or
    // segment medium ranks as host.
    const uint32_t wanted = medium(request.source_media());
    struct Rank {
        bool other_medium;
        bool foreign;
        uint64_t free;
        uint32_t id;
    };
    std::vector<Rank> ranked;
    ranked.reserve(segments_.size());
    for (auto& [id, segment] : segments_) {
        const auto& a = segment->allocator;
        ranked.push_back({medium(segment->descriptor.media()) != wanted, id != client_id, a.capacity() - a.used(), id});
    }
    // Sort key: the wanted medium first, then the writer's own segment, then the most free bytes,
    // then the lowest id. Take writer 3 with a host put and segments 1 (host, 10 GiB free), 2
    // (device, 50 GiB free) and 3 (host, 1 GiB free): the order is 3, 1, 2.
    std::sort(ranked.begin(), ranked.end(), [](const Rank& x, const Rank& y) {
        if (x.other_medium != y.other_medium) {
            return !x.other_medium;
        }
        if (x.foreign != y.foreign) {
            return !x.foreign;
        }
        return x.free != y.free ? x.free > y.free : x.id < y.id;
    });
    for (const Rank& rank : ranked) {
        order.push_back(rank.id);
    }
    // Fewer mounted segments than replicas cannot be placed at all, whatever space is free.
    if (order.size() < replicas) {
        HLOG_ERROR("%u replicas asked, %zu services mounted", replicas, order.size());
        status = HRD_ERR_NO_SPACE;
        return {};
    }
    return order;
}

void MetaStore::PutStart(const PutStartRequest& request, PutStartReply& reply)
{
    std::lock_guard lock(mutex_);
    const uint64_t now = NowMs();
    const uint32_t client_id = request.client_id();
    if (!ClientKnown(client_id, now)) {
        HLOG_ERROR("write from unknown client %u", client_id);
        reply.set_status(HRD_ERR_NOT_CONNECTED);
        return;
    }
    // Only a warning: WriteTimeMs cuts the time when the write is opened.
    if (request.write_ttl_ms() > kMaxLeaseMs) {
        HLOG_WARN("write time of %llu ms shortened to %llu ms", static_cast<unsigned long long>(request.write_ttl_ms()),
                  static_cast<unsigned long long>(kMaxLeaseMs));
    }
    int32_t status = HRD_OK;
    // The order is worked out once for the whole batch. When it fails, every slot carries the same
    // status and nothing is allocated.
    const std::vector<uint32_t> order = PlacementOrder(client_id, request, status);
    reply.set_status(status);
    for (const PutItem& item : request.items()) {
        PutSlot* slot = reply.add_slots();
        // Each item gets its own slot and status, so one item failing does not stop the rest.
        slot->set_status(status == HRD_OK ? StartOne(client_id, item, request, order, now, *slot)
                                          : status);
    }
}

int32_t MetaStore::StartOne(uint32_t client_id, const PutItem& item, const PutStartRequest& request,
                            const std::vector<uint32_t>& order, uint64_t now, PutSlot& slot)
{
    // A media of 0 means host memory; nothing else is offered.
    const uint32_t media = request.media() == 0 ? HRD_MEM_HOST : request.media();
    if (media != HRD_MEM_HOST) {
        HLOG_ERROR("medium %u is not offered (only host memory, %d)", media, HRD_MEM_HOST);
        return HRD_ERR_INVALID_ARGUMENT;
    }
    {
        auto existing = index_.find(item.key());
        // A key with a published current version may still be written: the new version replaces it
        // at PutFinish. Only a second open write of the same key is refused.
        if (existing != index_.end() && existing->second.pending) {
            HLOG_ERROR("key of %zu bytes is being written by client %u", item.key().size(),
                       existing->second.pending->writer);
            return HRD_ERR_ALREADY_EXISTS;
        }
    }
    const uint32_t wanted = request.replica_num();
    auto version = std::make_unique<Version>();
    // The replica array is sized for the request, and replica_count counts the replicas placed so
    // far.
    version->replicas = std::make_unique<ReplicaSlot[]>(wanted);
    const bool exact = request.preferred_segments_size() > 0;
    for (uint32_t id : order) {
        if (version->replica_count == wanted) {
            break;
        }
        Segment& segment = *segments_.at(id);
        uint64_t offset = 0;
        if (!AllocateIn(segment, item.size(), now, offset)) {
            // With preferred segments each named segment must take one replica, so the first one
            // with no room ends the attempt. A ranked order just moves on to the next segment.
            if (exact) {
                break;
            }
            continue;
        }
        ReplicaSlot& replica = version->replicas[version->replica_count++];
        replica.version = version.get();
        replica.segment_id = id;
        replica.offset = offset;
    }
    version->size = item.size();
    if (version->replica_count < wanted) {
        HLOG_ERROR("no space for %llu bytes x %u replicas, even after eviction",
                   static_cast<unsigned long long>(item.size()), wanted);
        // FreeVersion returns the replicas already allocated for this item before the failure is
        // reported.
        FreeVersion(std::move(version));
        return HRD_ERR_NO_SPACE;
    }
    // Eviction above may have erased this key's entry: look it up again.
    auto [it, inserted] = index_.try_emplace(item.key());
    // version->key points at the key inside the index node, which stays in place until that node
    // is erased.
    version->key = &it->first;
    version->write_id = nextWriteId_++;
    version->writer = client_id;
    version->media = static_cast<uint16_t>(media);
    version->pending_until_ms = now + WriteTimeMs(request, options_.write_timeout_ms);
    slot.set_write_id(version->write_id);
    slot.set_open_ms(version->pending_until_ms - now);
    for (uint32_t i = 0; i < version->replica_count; ++i) {
        meta::Replica* out = slot.add_replicas();
        out->set_segment_id(version->replicas[i].segment_id);
        out->set_offset(version->replicas[i].offset);
    }
    // pendingByWriteId_ points at the index node, which lets Sweep and DropClient find open writes
    // without walking the whole index.
    pendingByWriteId_[version->write_id] = &*it;
    it->second.pending = std::move(version);
    return HRD_OK;
}

bool MetaStore::AllocateIn(Segment& segment, uint64_t size, uint64_t now, uint64_t& offset)
{
    OffsetAllocator& allocator = segment.allocator;
    // need is the rounded size; a zero-byte object still takes one allocation unit.
    const uint64_t need = OffsetAllocator::Rounded(size == 0 ? 1 : size);
    if (need > allocator.capacity() || !HandsOutSpace(segment, now)) {
        return false;
    }
    // Marks are whole percents of capacity. With capacity 1000 MiB, high 90 and low 70, a request
    // that would push occupancy over 900 MiB first evicts down to 700 MiB minus need, so the
    // segment ends near the low mark after allocating.
    const uint64_t high = allocator.capacity() / 100 * options_.evict_high_percent;
    const uint64_t low = allocator.capacity() / 100 * options_.evict_low_percent;
    if (segment.Occupied() + need > high) {
        EvictFrom(segment, low > need ? low - need : 0, now);
    }
    // Retries after each eviction step. The loop ends on success, on an empty segment, or on a
    // step that freed nothing because everything left is leased or its space went to the
    // quarantine.
    for (;;) {
        if (auto got = allocator.Allocate(size)) {
            offset = *got;
            return true;
        }
        // Enough bytes free in total but no range long enough: evict further, oldest first. Space
        // that goes to the quarantine helps only once durable: no point evicting more for now.
        const uint64_t before = allocator.used();
        if (segment.Occupied() == 0) {
            return false;
        }
        // Asking for Occupied() - 1 makes each round take at least one more unleased object,
        // oldest first.
        EvictFrom(segment, segment.Occupied() - 1, now);
        if (allocator.used() == before) {
            return false;
        }
    }
}

void MetaStore::EvictFrom(Segment& segment, uint64_t target_used, uint64_t now)
{
    // Walks from the least recently used end, at most kMaxEvictionScan hooks per call, so leased
    // objects at the back cannot make one call run long. Caller holds mutex_.
    LruHook* hook = segment.lru.Back();
    uint32_t scanned = 0;
    while (hook != nullptr && segment.Occupied() > target_used && scanned < kMaxEvictionScan) {
        ++scanned;
        // The next hook is taken before eviction, because EvictVersion unlinks the current one and
        // clears its links.
        LruHook* newer = segment.lru.Newer(hook);
        Version& version = *reinterpret_cast<ReplicaSlot*>(hook)->version;
        if (!Leased(version, now)) {
            EvictVersion(version, now);
        }
        hook = newer;
    }
}

uint64_t MetaStore::EvictTrigger(const Segment& segment) const
{
    const uint64_t capacity = segment.allocator.capacity();
    // The trigger is halfway between the low and high marks: capacity 1000 MiB, low 70 and high 90
    // give 700 + 200 / 2 = 800 MiB. With high below low, std::min makes the gap 0 and the trigger
    // is the low mark.
    return capacity / 100 * options_.evict_low_percent +
           capacity / 100 * (options_.evict_high_percent - std::min(options_.evict_high_percent, options_.evict_low_percent)) / 2;
}

uint64_t MetaStore::EvictLow(const Segment& segment) const
{
    return segment.allocator.capacity() / 100 * options_.evict_low_percent;
}

// Caller holds mutex_. evictDue_ makes this wake the evictor once per pending pass rather than on
// every growth.
void MetaStore::NoteGrowth(const Segment& segment)
{
    if (!evictDue_ && segment.linked_bytes > EvictTrigger(segment)) {
        evictDue_ = true;
        evictWake_.notify_one();
    }
}

// Sleeps up to max_wait_ms. Returns true when eviction is due, and false on timeout or after
// InterruptEvictionWait, whose flag it clears.
bool MetaStore::AwaitEviction(uint64_t max_wait_ms)
{
    std::unique_lock lock(mutex_);
    evictWake_.wait_for(lock, std::chrono::milliseconds(max_wait_ms), [this] { return evictDue_ || evictInterrupted_; });
    evictInterrupted_ = false;
    return evictDue_;
}

void MetaStore::InterruptEvictionWait()
{
    std::lock_guard lock(mutex_);
    evictInterrupted_ = true;
    evictWake_.notify_all();
}

// Takes the lock once per round, so requests can run between rounds. In each round, every segment
// above its trigger that may hand out space has unleased versions evicted, oldest first, down to
// the low mark, at most kEvictionBatch per segment. Rounds repeat while some segment used a full
// batch and is still above low. Returns how many versions were evicted in all.
uint64_t MetaStore::EvictAhead()
{
    uint64_t evicted = 0;
    for (;;) {
        std::lock_guard lock(mutex_);
        // evictDue_ is cleared at the start of each round, so growth noted while the lock was free
        // in between schedules another wake-up.
        evictDue_ = false;
        const uint64_t now = NowMs();
        bool more = false;
        for (auto& [id, segment] : segments_) {
            // Works on linked_bytes, the published replicas' rounded sizes, not on the allocator's
            // used bytes. Open writes and quarantined space therefore neither trigger this pass
            // nor satisfy it.
            if (segment->linked_bytes <= EvictTrigger(*segment) || !HandsOutSpace(*segment, now)) {
                continue;
            }
            // Oldest first, skipping held versions, at most a batch per hold of the lock.
            LruHook* hook = segment->lru.Back();
            uint64_t taken = 0;
            uint32_t scanned = 0;
            const uint64_t low = EvictLow(*segment);
            while (hook != nullptr && segment->linked_bytes > low && taken < kEvictionBatch &&
                   scanned < kMaxEvictionScan) {
                ++scanned;
                LruHook* newer = segment->lru.Newer(hook);
                Version& version = *reinterpret_cast<ReplicaSlot*>(hook)->version;
                if (!Leased(version, now)) {
                    EvictVersion(version, now);
                    ++taken;
                }
                hook = newer;
            }
            evicted += taken;
            // A full batch may leave more to do; a pass that found nothing to take (all held)
            // waits for the next growth or sweep rather than spinning.
            more = more || (taken == kEvictionBatch && segment->linked_bytes > low);
        }
        if (!more) {
            return evicted;
        }
    }
}

void MetaStore::EvictVersion(Version& version, uint64_t now)
{
    auto it = index_.find(*version.key);
    // An LRU hook whose version is not the key's current one is logged and left in place, not
    // evicted.
    if (it == index_.end() || it->second.current.get() != &version) {
        HLOG_ERROR("LRU entry without its index entry (write %llu)",
                   static_cast<unsigned long long>(version.write_id));
        return;
    }
    ++evictions_;
    if (events_ != nullptr) {
        events_->Removed(it->first, RemoveCause::kEvicted);
    }
    // The key stops resolving to the version, and the index entry goes too unless a write for the
    // key is open.
    RetireCurrent(it->second, now);
    EraseIfEmpty(it->first);
}

void MetaStore::NotifyStored(const std::string& key, uint64_t size, uint32_t writer)
{
    if (events_ != nullptr) {
        auto client = clients_.find(writer);
        // A writer that is no longer registered is reported with an empty backend id.
        events_->Stored(key, size, client != clients_.end() ? client->second.backend_id : std::string());
    }
}

void MetaStore::LinkReplicas(Version& version)
{
    for (uint32_t i = 0; i < version.replica_count; ++i) {
        ReplicaSlot& replica = version.replicas[i];
        auto segment = segments_.find(replica.segment_id);
        // Replicas whose segment was dropped are skipped. Each linked replica adds its rounded
        // size to that segment's linked_bytes, and crossing the trigger wakes the evictor.
        if (replica.segment_id != 0 && segment != segments_.end()) {
            segment->second->lru.PushFront(&replica.hook);
            segment->second->linked_bytes += OffsetAllocator::Rounded(version.size == 0 ? 1 : version.size);
            NoteGrowth(*segment->second);
        }
    }
}

void MetaStore::UnlinkReplicas(Version& version)
{
    for (uint32_t i = 0; i < version.replica_count; ++i) {
        // Only linked hooks are subtracted, with the same rounding LinkReplicas added, so
        // linked_bytes stays the sum over what is linked. Unlinking a version twice subtracts
        // nothing the second time.
        if (version.replicas[i].hook.linked()) {
            LruList::Unlink(&version.replicas[i].hook);
            auto segment = segments_.find(version.replicas[i].segment_id);
            if (segment != segments_.end()) {
                segment->second->linked_bytes -= OffsetAllocator::Rounded(version.size == 0 ? 1 : version.size);
            }
        }
    }
}

void MetaStore::FreeVersion(std::unique_ptr<Version> version)
{
    // A version with live read holds has a readHeld_ record pointing at it, which must go before
    // the version does.
    if (version->readers > 0) {
        readHeld_.erase(version->write_id);
    }
    UnlinkReplicas(*version);
    for (uint32_t i = 0; i < version->replica_count; ++i) {
        const ReplicaSlot& replica = version->replicas[i];
        if (replica.segment_id == 0) {
            continue;
        }
        auto segment = segments_.find(replica.segment_id);
        if (segment == segments_.end()) {
            continue;
        }
        // The space is tagged with the journal's latest sequence number. RetireCurrent journals
        // the drop before calling here, so the tag is at or after it. Without a journal, or for a
        // version not journaled, the space returns to the allocator at once.
        if (version->journaled && journal_ != nullptr) {
            // A successor may still find this object's record: the space waits for its removal.
            quarantine_.push_back({journal_->Last(), replica.segment_id, replica.offset, version->size});
            segment->second->quarantined += OffsetAllocator::Rounded(version->size == 0 ? 1 : version->size);
        } else {
            segment->second->allocator.Free(replica.offset, version->size);
        }
    }
}

void MetaStore::RetireCurrent(KeyEntry& entry, uint64_t now)
{
    std::unique_ptr<Version> version = std::move(entry.current);
    // objects_ counts published versions: it falls here and rises only in PutFinish.
    --objects_;
    if (version->journaled && journal_ != nullptr && version->key != nullptr) {
        journal_->Dropped(*version->key);
    }
    UnlinkReplicas(*version);
    // A null key marks the version as retired; EndRead uses it to tell such versions from current
    // ones.
    version->key = nullptr;
    // A version kept in retired_ is freed by Sweep once it is no longer leased, or earlier by
    // EndRead when its last reader ends.
    if (Leased(*version, now)) {
        // A reader may still be copying it: its space stays reserved until the lease ends.
        const uint64_t write_id = version->write_id;
        retired_.emplace(write_id, std::move(version));
    } else {
        FreeVersion(std::move(version));
    }
}

void MetaStore::DropPending(KeyEntry& entry)
{
    std::unique_ptr<Version> version = std::move(entry.pending);
    pendingByWriteId_.erase(version->write_id);
    FreeVersion(std::move(version));
}

void MetaStore::EraseIfEmpty(const std::string& key)
{
    auto it = index_.find(key);
    // Erases only when neither a current nor a pending version is left, so an open write keeps the
    // key's node, and the key pointer into it, alive.
    if (it != index_.end() && !it->second.current && !it->second.pending) {
        index_.erase(it);
    }
}

void MetaStore::PutFinish(const PutFinishRequest& request, StatusList& reply)
{
    std::lock_guard lock(mutex_);
    if (Deposed()) {
        reply.set_status(HRD_ERR_BAD_STATE);  // the lease may have lapsed: a successor may lead
        return;
    }
    const uint64_t now = NowMs();
    if (!ClientKnown(request.client_id(), now)) {
        HLOG_ERROR("finish from unknown client %u", request.client_id());
        reply.set_status(HRD_ERR_NOT_CONNECTED);
        return;
    }
    reply.set_status(HRD_OK);
    for (const FinishItem& item : request.items()) {
        auto it = index_.find(item.key());
        Version* pending = it != index_.end() ? it->second.pending.get() : nullptr;
        // An item must name the key's currently open write by write id and come from that write's
        // writer. A write that timed out or was dropped, or a key that now has another write open,
        // is answered HRD_ERR_NOT_FOUND.
        if (pending == nullptr || pending->write_id != item.write_id() ||
            pending->writer != request.client_id()) {
            // Timed out, or dropped with a lost segment: the write never becomes visible.
            HLOG_ERROR("write %llu of client %u is no longer open",
                       static_cast<unsigned long long>(item.write_id()), request.client_id());
            reply.add_results(HRD_ERR_NOT_FOUND);
            continue;
        }
        KeyEntry& entry = it->second;
        // A nonzero result is the writer's own failure: the write is discarded and the item still
        // reports HRD_OK.
        if (item.result() != 0) {
            DropPending(entry);
            EraseIfEmpty(it->first);
            reply.add_results(HRD_OK);
            continue;
        }
        if (item.checks_size() != pending->replica_count) {
            // Readers could not tell the bytes from a late writer's: not published, still open.
            HLOG_ERROR("write %llu of client %u finished with %d checks for %u replicas: refused",
                       static_cast<unsigned long long>(item.write_id()), request.client_id(), item.checks_size(),
                       pending->replica_count);
            // The write stays open, so a corrected finish may still follow until the write times
            // out.
            reply.add_results(HRD_ERR_INVALID_ARGUMENT);
            continue;
        }
        for (uint32_t i = 0; i < pending->replica_count; ++i) {
            TakeCheck(item.checks(static_cast<int>(i)), pending->replicas[i], *pending);
        }
        // The previous version is retired before the pending one takes its place, because
        // RetireCurrent moves entry.current out.
        if (entry.current) {
            RetireCurrent(entry, now);
        }
        pendingByWriteId_.erase(pending->write_id);
        entry.current = std::move(entry.pending);
        // Zero pending_until_ms and zero writer mark a published version.
        entry.current->pending_until_ms = 0;
        entry.current->writer = 0;
        LinkReplicas(*entry.current);
        JournalStored(*entry.current);
        ++objects_;
        NotifyStored(it->first, entry.current->size, request.client_id());
        reply.add_results(HRD_OK);
    }
}

void MetaStore::Lookup(const LookupRequest& request, LookupReply& reply)
{
    std::lock_guard lock(mutex_);
    const uint64_t now = NowMs();
    // Each read holds the object for lease_ttl_ms or min_read_hold_ms, whichever is longer.
    const uint64_t hold = std::max(options_.lease_ttl_ms, options_.min_read_hold_ms);
    // A read lease pins the object: only clients the service knows (and drops when they go
    // silent) may take one. Key information takes none.
    if (!request.info_only() && !CallerKnown(request.client_id(), "read", now)) {
        reply.set_status(HRD_ERR_NOT_CONNECTED);
        return;
    }
    // Ends in the same request are applied before new holds are taken, so a client reading a key
    // again gives back its old hold first.
    if (!request.info_only()) {
        for (const ReadEnd& end : request.ended_reads()) {
            EndRead(end, request.client_id(), now);
        }
    }
    reply.set_status(HRD_OK);
    reply.set_lease_ms(request.info_only() ? 0 : hold);
    for (const std::string& key : request.keys()) {
        Location* location = reply.add_locations();
        auto it = index_.find(key);
        // A key with only an open write reports HRD_ERR_NOT_FOUND to readers.
        if (it == index_.end() || !it->second.current) {
            location->set_status(HRD_ERR_NOT_FOUND);
            continue;
        }
        Version& version = *it->second.current;
        location->set_status(HRD_OK);
        location->set_size(version.size);
        location->set_media(version.media);
        for (uint32_t i = 0; i < version.replica_count; ++i) {
            ReplicaSlot& replica = version.replicas[i];
            if (replica.segment_id == 0) {
                continue;
            }
            auto* out = location->add_replicas();
            out->set_segment_id(replica.segment_id);
            out->set_offset(replica.offset);
            ReplicaCheck* check = out->mutable_check();
            check->set_page_sum(replica.page_sum);
            check->set_edge_crc(replica.edge_crc);
            check->set_whole(version.whole_crc);
            if (!request.info_only()) {
                // Each readable replica moves to the front of its segment's LRU list, so reads
                // keep objects from eviction.
                segments_.at(replica.segment_id)->lru.MoveToFront(&replica.hook);
            }
        }
        if (!request.info_only()) {
            TakeRead(version, request.client_id(), now, hold);
            // The version and the salted epoch are what the client sends back in a ReadEnd.
            location->set_version(version.write_id);
            location->set_read_epoch(version.read_epoch ^ epochSalt_);
        }
    }
}

void MetaStore::TakeRead(Version& version, uint32_t client_id, uint64_t now, uint64_t hold)
{
    // Holds are counted per epoch. Once every hold of the current epoch has lapsed, the count
    // restarts and a new epoch begins, so ends still carrying the old epoch fail EndRead's epoch
    // match. For example, two reads held until 5000 and a new read at 6000 reset readers to 0 and
    // raise read_epoch.
    if (version.readers > 0 && version.read_until_ms <= now) {
        // Every read of the last epoch is past its lease: ends that still come for them count
        // for nothing.
        version.readers = 0;
        readHeld_.erase(version.write_id);
    }
    if (version.readers == 0) {
        ++version.read_epoch;
        readHeld_[version.write_id] = HeldReads{&version, {}};
    }
    ++version.readers;
    // Per-client counts let EndRead give back only the holds that the ending client took.
    std::vector<std::pair<uint32_t, uint32_t>>& clients = readHeld_.at(version.write_id).clients;
    auto reader = std::find_if(clients.begin(), clients.end(),
                               [client_id](const auto& read) { return read.first == client_id; });
    if (reader == clients.end()) {
        clients.emplace_back(client_id, 1);
    } else {
        ++reader->second;
    }
    // read_until_ms only grows, so a shorter hold never cuts an earlier, longer one.
    version.read_until_ms = std::max(version.read_until_ms, now + hold);
}

void MetaStore::EndRead(const ReadEnd& end, uint32_t client_id, uint64_t now)
{
    auto held = readHeld_.find(end.version());
    if (held == readHeld_.end() || held->second.version->read_epoch != (end.read_epoch() ^ epochSalt_)) {
        return;  // ended already, lapsed or gone
    }
    Version& version = *held->second.version;
    // Only the client's own reads: another member's ends (repeated, or for a read it never
    // made) must not give back a hold a read in flight still needs.
    std::vector<std::pair<uint32_t, uint32_t>>& clients = held->second.clients;
    auto reader = std::find_if(clients.begin(), clients.end(),
                               [client_id](const auto& read) { return read.first == client_id; });
    if (reader == clients.end()) {
        return;
    }
    // A client whose count reaches zero leaves the list. The version's own reader count falls with
    // every accepted end.
    if (--reader->second == 0) {
        clients.erase(reader);
    }
    if (--version.readers > 0) {
        return;
    }
    readHeld_.erase(held);
    // With the last reader gone, a retired version that is no longer leased is freed now instead
    // of waiting for Sweep.
    if (version.key == nullptr && !Leased(version, now)) {
        // Replaced or evicted while read: nobody reads it any more.
        auto retired = retired_.find(version.write_id);
        if (retired != retired_.end()) {
            std::unique_ptr<Version> done = std::move(retired->second);
            retired_.erase(retired);
            FreeVersion(std::move(done));
        }
    }
}

// Needs no registered client and takes no hold. A key with only an open write reports 0.
void MetaStore::Exist(const KeyList& request, StatusList& reply)
{
    std::lock_guard lock(mutex_);
    reply.set_status(HRD_OK);
    auto* results = reply.mutable_results();
    results->Reserve(request.keys_size());
    for (const std::string& key : request.keys()) {
        auto it = index_.find(key);
        results->Add(it != index_.end() && it->second.current ? 1 : 0);
    }
}

void MetaStore::Remove(const KeyList& request, StatusList& reply)
{
    std::lock_guard lock(mutex_);
    if (Deposed()) {
        reply.set_status(HRD_ERR_BAD_STATE);  // the lease may have lapsed: a successor may lead
        return;
    }
    const uint64_t now = NowMs();
    if (!CallerKnown(request.client_id(), "remove", now)) {
        reply.set_status(HRD_ERR_NOT_CONNECTED);
        return;
    }
    for (const ReadEnd& end : request.ended_reads()) {
        EndRead(end, request.client_id(), now);  // a removal right after the caller's own read
    }
    reply.set_status(HRD_OK);
    for (const std::string& key : request.keys()) {
        auto it = index_.find(key);
        if (it == index_.end() || !it->second.current) {
            reply.add_results(HRD_ERR_NOT_FOUND);
            continue;
        }
        // A leased object is refused with HRD_ERR_LEASE_HELD and stays. The log line gives the
        // time left on the later of its lease and its read hold.
        if (Leased(*it->second.current, now)) {
            const Version& leased = *it->second.current;
            const uint64_t until = std::max(leased.lease_until_ms, leased.read_until_ms);
            HLOG_ERROR("key of %zu bytes is leased for another %llu ms (a read holds a key for the lease ttl, "
                       "batch_add_lease for longer): not removed",
                       key.size(), static_cast<unsigned long long>(until - now));
            reply.add_results(HRD_ERR_LEASE_HELD);
            continue;
        }
        if (events_ != nullptr) {
            events_->Removed(it->first, RemoveCause::kRemoved);
        }
        RetireCurrent(it->second, now);
        EraseIfEmpty(it->first);
        reply.add_results(HRD_OK);
    }
}

// Clears the whole store, not just the caller's objects: every unleased published object goes,
// while leased ones and open writes stay.
void MetaStore::RemoveAll(const ClientRef& request, StatusReply& reply)
{
    std::lock_guard lock(mutex_);
    if (Deposed()) {
        reply.set_status(HRD_ERR_BAD_STATE);  // the lease may have lapsed: a successor may lead
        return;
    }
    const uint64_t now = NowMs();
    if (!CallerKnown(request.client_id(), "remove all", now)) {
        reply.set_status(HRD_ERR_NOT_CONNECTED);
        return;
    }
    uint64_t kept = 0;
    std::vector<std::string> removed;  // named one by one only when leased objects stay
    for (auto it = index_.begin(); it != index_.end();) {
        KeyEntry& entry = it->second;
        if (entry.current) {
            if (Leased(*entry.current, now)) {
                ++kept;
            } else {
                if (events_ != nullptr) {
                    removed.push_back(it->first);
                }
                RetireCurrent(entry, now);
            }
        }
        if (!entry.current && !entry.pending) {
            // The loop erases entries itself, taking the next iterator from erase, instead of
            // calling EraseIfEmpty, which would leave it invalid.
            it = index_.erase(it);
        } else {
            ++it;
        }
    }
    if (kept > 0) {
        HLOG_WARN("remove all kept %llu leased objects", static_cast<unsigned long long>(kept));
    }
    // Listeners get one Cleared when nothing stayed, and otherwise one Removed per key, sent after
    // the walk.
    if (events_ != nullptr) {
        if (kept == 0) {
            events_->Cleared();
        } else {
            for (const std::string& key : removed) {
                events_->Removed(key, RemoveCause::kRemoved);
            }
        }
    }
    reply.set_status(HRD_OK);
}

void MetaStore::AddLease(const LeaseRequest& request, StatusList& reply)
{
    std::lock_guard lock(mutex_);
    const uint64_t now = NowMs();
    if (!CallerKnown(request.client_id(), "lease", now)) {
        reply.set_status(HRD_ERR_NOT_CONNECTED);
        return;
    }
    // 0 asks for lease_ttl_ms, and anything longer than kMaxLeaseMs is cut to one hour.
    uint64_t ttl = request.lease_ms() > 0 ? request.lease_ms() : options_.lease_ttl_ms;
    if (ttl > kMaxLeaseMs) {
        HLOG_WARN("lease of %llu ms shortened to %llu ms", static_cast<unsigned long long>(ttl),
                  static_cast<unsigned long long>(kMaxLeaseMs));
        ttl = kMaxLeaseMs;
    }
    reply.set_status(HRD_OK);
    for (const std::string& key : request.keys()) {
        auto it = index_.find(key);
        if (it == index_.end() || !it->second.current) {
            reply.add_results(HRD_ERR_NOT_FOUND);
            continue;
        }
        Version& version = *it->second.current;
        // A lease only extends: asking for 1000 ms on an object leased until now + 5000 leaves it
        // at now + 5000.
        version.lease_until_ms = std::max(version.lease_until_ms, now + ttl);
        reply.add_results(HRD_OK);
    }
}

void MetaStore::RemoveLease(const KeyList& request, StatusReply& reply)
{
    std::lock_guard lock(mutex_);
    const uint64_t now = NowMs();
    if (!CallerKnown(request.client_id(), "end of lease", now)) {
        reply.set_status(HRD_ERR_NOT_CONNECTED);
        return;
    }
    for (const ReadEnd& end : request.ended_reads()) {
        EndRead(end, request.client_id(), now);
    }
    // A missing key turns the whole reply into HRD_ERR_NOT_FOUND, but the other keys' leases are
    // still ended.
    int32_t status = HRD_OK;
    for (const std::string& key : request.keys()) {
        auto it = index_.find(key);
        if (it == index_.end() || !it->second.current) {
            status = HRD_ERR_NOT_FOUND;
            continue;
        }
        // Only the lease is ended; read holds taken by Lookup are untouched.
        it->second.current->lease_until_ms = 0;
    }
    reply.set_status(status);
}

void MetaStore::DropClient(uint32_t client_id)
{
    auto client = clients_.find(client_id);
    if (client == clients_.end()) {
        return;
    }
    const bool had_segment = client->second.has_segment;
    clients_.erase(client);
    DropReservations(client_id, 0);
    // Caller holds mutex_. Open writes are collected first and dropped afterwards, because
    // DropPending erases from pendingByWriteId_ while the loop would be walking it.
    std::vector<KeyIndex::value_type*> writes;
    for (auto& [write_id, entry] : pendingByWriteId_) {
        if (entry->second.pending->writer == client_id) {
            writes.push_back(entry);
        }
    }
    for (auto* entry : writes) {
        DropPending(entry->second);
        EraseIfEmpty(entry->first);
    }
    // The segment's id is the client's id (see MountSegment), so the client's segment goes with
    // it, along with objects that had no copy elsewhere.
    if (had_segment) {
        DropSegment(client_id);
    }
    HLOG_INFO("client %u gone: %zu unfinished writes dropped", client_id, writes.size());
}

void MetaStore::DropSegment(uint32_t segment_id)
{
    auto found = segments_.find(segment_id);
    if (found == segments_.end()) {
        return;
    }
    Segment& segment = *found->second;
    uint64_t lost = 0;
    // Each round unlinks the back hook, so the loop ends when the list is empty. The replica's
    // segment_id is zeroed first so LiveReplicas no longer counts it.
    while (LruHook* hook = segment.lru.Back()) {
        auto* replica = reinterpret_cast<ReplicaSlot*>(hook);
        LruList::Unlink(hook);
        replica->segment_id = 0;
        Version& version = *replica->version;
        // With no live copy left the object is lost and retired. With copies elsewhere, a
        // journaled object's record is written again without this segment.
        if (version.LiveReplicas() == 0) {
            auto it = index_.find(*version.key);
            if (it != index_.end() && it->second.current.get() == &version) {
                ++lost;
                if (events_ != nullptr) {
                    events_->Removed(it->first, RemoveCause::kLost);
                }
                RetireCurrent(it->second, NowMs());
                EraseIfEmpty(it->first);
            }
        } else if (version.journaled) {
            JournalStored(version);  // its record must not name this segment any more
        }
    }
    DropReservations(0, segment_id);
    std::vector<KeyIndex::value_type*> writes;
    // Open writes with a replica in this segment are dropped whole. FreeVersion skips the zeroed
    // replica, whose space goes with the segment.
    for (auto& [write_id, entry] : pendingByWriteId_) {
        Version& version = *entry->second.pending;
        for (uint32_t i = 0; i < version.replica_count; ++i) {
            if (version.replicas[i].segment_id == segment_id) {
                version.replicas[i].segment_id = 0;
                writes.push_back(entry);
            }
        }
    }
    for (auto* entry : writes) {
        DropPending(entry->second);
        EraseIfEmpty(entry->first);
    }
    // Retired versions keep their other replicas; zeroing this one makes a later FreeVersion skip
    // a segment that no longer exists.
    for (auto& [write_id, version] : retired_) {
        for (uint32_t i = 0; i < version->replica_count; ++i) {
            if (version->replicas[i].segment_id == segment_id) {
                version->replicas[i].segment_id = 0;
            }
        }
    }
    segments_.erase(found);
    HLOG_INFO("segment %u unmounted: %llu objects lost with it, %zu writes dropped", segment_id,
              static_cast<unsigned long long>(lost), writes.size());
}

void MetaStore::Sweep()
{
    std::lock_guard lock(mutex_);
    const uint64_t now = NowMs();
    std::vector<uint32_t> silent;
    for (const auto& [id, client] : clients_) {
        // A client is silent when no call has touched it for client_ttl_ms. With a TTL of 10000
        // ms, a client last seen at 1000 is dropped by a sweep at 11001.
        if (client.last_seen_ms + options_.client_ttl_ms < now) {
            silent.push_back(id);
        }
    }
    // Silent clients are dropped first, which also drops their writes, so the overdue pass below
    // sees only the writes of live clients.
    for (uint32_t id : silent) {
        HLOG_WARN("client %u sent no heartbeat for %llu ms: dropping it", id,
                  static_cast<unsigned long long>(options_.client_ttl_ms));
        DropClient(id);
    }
    std::vector<KeyIndex::value_type*> overdue;
    for (auto& [write_id, entry] : pendingByWriteId_) {
        if (entry->second.pending->pending_until_ms < now) {
            overdue.push_back(entry);
        }
    }
    // Overdue writes are collected before any is dropped, since DropPending erases from
    // pendingByWriteId_.
    for (auto* entry : overdue) {
        HLOG_WARN("write %llu of client %u not finished in time: discarded",
                  static_cast<unsigned long long>(entry->second.pending->write_id),
                  entry->second.pending->writer);
        DropPending(entry->second);
        EraseIfEmpty(entry->first);
    }
    ExpireReservations(now);
    ExpireRecovered(now);
    for (const auto& [id, segment] : segments_) {
        NoteGrowth(*segment);  // e.g. held objects whose leases ran out since the last pass
    }
    // Retired versions are freed once no lease holds them. Those still leased wait for a later
    // sweep or their last EndRead.
    for (auto it = retired_.begin(); it != retired_.end();) {
        if (Leased(*it->second, now)) {
            ++it;
            continue;
        }
        FreeVersion(std::move(it->second));
        it = retired_.erase(it);
    }
}

void MetaStore::Reset()
{
    std::lock_guard lock(mutex_);
    // Listeners get one Cleared, and only when published objects existed.
    if (objects_ > 0 && events_ != nullptr) {
        events_->Cleared();  // none of them is served here any more
    }
    // Replicas are unlinked before the maps are cleared, as in the destructor. nextClientId_,
    // nextWriteId_ and evictions_ are not reset.
    for (auto& [key, entry] : index_) {
        if (entry.current) {
            UnlinkReplicas(*entry.current);
        }
    }
    pendingByWriteId_.clear();
    retired_.clear();
    readHeld_.clear();
    index_.clear();
    segments_.clear();
    clients_.clear();
    reservations_.clear();
    objects_ = 0;
    quarantine_.clear();
    allocateFromMs_ = 0;
    awaitedClients_.clear();
    term_ = 0;
    adopted_ = 0;
    adoptUntilMs_ = 0;
    recovered_.clear();
    recoveredWriteId_.clear();
    recoveredByKey_.clear();
    awaiting_.clear();
}

MetaStore::Stats MetaStore::GetStats()
{
    std::lock_guard lock(mutex_);
    Stats stats;
    stats.objects = objects_;
    // used_bytes is what the allocators report, which includes quarantined space, since that space
    // is not freed until later.
    stats.pending_writes = pendingByWriteId_.size();
    stats.segments = segments_.size();
    stats.clients = clients_.size();
    stats.evictions = evictions_;
    for (const auto& [id, segment] : segments_) {
        stats.used_bytes += segment->allocator.used();
        stats.capacity_bytes += segment->allocator.capacity();
    }
    stats.reservations = reservations_.size();
    for (const auto& [id, reservation] : reservations_) {
        for (const auto& [offset, length] : reservation.unclaimed) {
            stats.reserved_bytes += length;
        }
    }
    stats.term = term_;
    stats.takeover_clients_awaited = awaitedClients_.size();
    for (uint64_t write_id : recoveredWriteId_) {
        stats.takeover_objects_awaited += write_id == 0 ? 1 : 0;
    }
    stats.takeover_objects_adopted = adopted_;
    // Space counts as held for a takeover while allocateFromMs_ is still ahead and some awaited
    // client has not yet come back.
    stats.takeover_space_held = NowMs() < allocateFromMs_ && !awaitedClients_.empty();
    return stats;
}

}  // namespace hoard::meta
