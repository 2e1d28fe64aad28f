// Reserved space for one-round-trip writes. A client asks for a block of a segment ahead of its
// writes, places objects inside it itself, copies, and publishes them in one call. The block is
// held only while the client keeps renewing it: once a segment is past its eviction threshold the
// service stops renewing reservations there, so that unused reserved space lapses back to the pool
// within one reservation time instead of making a full pool refuse writes.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>

#include "hoard/hrd_records.h"
#include "meta/meta_store.h"

#include <tuple>
#include "support/clock.h"
#include "support/log.h"

namespace hoard::meta {

uint64_t MetaStore::Headroom(const Segment& segment) const
{
    const OffsetAllocator& allocator = segment.allocator;
    const uint64_t high = allocator.capacity() / 100 * options_.evict_high_percent;
    return high > allocator.used() ? high - allocator.used() : 0;
}

uint64_t MetaStore::Grant(uint32_t client_id, uint64_t bytes, uint64_t min_bytes, uint64_t now,
                          meta::Reservation& out)
{
    // Where a single-replica write from host memory without preferred services goes (writes
    // from device memory are placed two-phase, in device segments first): the writer's own host
    // segment (its copies are local) when it has one, else the emptiest, host segments before
    // device ones. No room there: no reservation, and the writer's two-phase writes evict in its
    // own segment as before.
    std::vector<std::tuple<bool, uint64_t, uint32_t>> order;  // device memory, headroom, id
    const auto own = segments_.find(client_id);
    if (own != segments_.end() && own->second->descriptor.media() != kSegmentMediaDevice) {
        order.emplace_back(false, 0, client_id);
    } else {
        for (auto& [id, segment] : segments_) {
            order.emplace_back(segment->descriptor.media() == kSegmentMediaDevice, Headroom(*segment), id);
        }
    }
    std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
        if (std::get<0>(x) != std::get<0>(y)) {
            return !std::get<0>(x);
        }
        return std::get<1>(x) != std::get<1>(y) ? std::get<1>(x) > std::get<1>(y) : std::get<2>(x) < std::get<2>(y);
    });
    min_bytes = OffsetAllocator::Rounded(std::max<uint64_t>(min_bytes, 1));
    for (const auto& [device, rank, id] : order) {
        Segment& segment = *segments_.at(id);
        if (!HandsOutSpace(segment, now)) {
            continue;
        }
        // At most half the room left below the threshold, so that a few clients' reservations
        // cannot take a segment's free space between them.
        uint64_t size = std::min({bytes, Headroom(segment) / 2, options_.max_reservation_bytes});
        size = size / OffsetAllocator::kAlignment * OffsetAllocator::kAlignment;
        std::optional<uint64_t> offset;
        while (size >= min_bytes && !(offset = segment.allocator.Allocate(size))) {
            size = size / 2 / OffsetAllocator::kAlignment * OffsetAllocator::kAlignment;  // fragmented
        }
        if (!offset) {
            continue;
        }
        const uint64_t reservation_id = nextReservationId_++;
        Reservation& reservation = reservations_[reservation_id];
        reservation.client = client_id;
        reservation.segment_id = id;
        reservation.until_ms = now + options_.reservation_ttl_ms;
        reservation.unclaimed.emplace(*offset, size);
        out.set_id(reservation_id);
        out.set_segment_id(id);
        out.set_offset(*offset);
        out.set_size(size);
        out.set_open_ms(options_.reservation_ttl_ms);
        return reservation_id;
    }
    return 0;
}

void MetaStore::Reserve(const ReserveRequest& request, ReserveReply& reply)
{
    std::lock_guard lock(mutex_);
    const uint64_t now = NowMs();
    const uint32_t client_id = request.client_id();
    if (!ClientKnown(client_id, now)) {
        HLOG_ERROR("reservation asked by unknown client %u", client_id);
        reply.set_status(HRD_ERR_NOT_CONNECTED);
        return;
    }
    for (uint64_t id : request.release()) {
        Release(client_id, id);
    }
    if (request.bytes() == 0 || request.min_bytes() > request.bytes()) {
        HLOG_ERROR("reservation of %llu bytes (at least %llu) asked",
                   static_cast<unsigned long long>(request.bytes()),
                   static_cast<unsigned long long>(request.min_bytes()));
        reply.set_status(HRD_ERR_INVALID_ARGUMENT);
        return;
    }
    // No room is no fault: the client writes in two phases instead, which may evict.
    reply.set_status(Grant(client_id, request.bytes(), request.min_bytes(), now,
                           *reply.mutable_reservation()) != 0
                         ? HRD_OK
                         : HRD_ERR_NO_SPACE);
}

void MetaStore::PutPublish(const PutPublishRequest& request, PutPublishReply& reply)
{
    std::lock_guard lock(mutex_);
    if (Deposed()) {
        reply.set_status(HRD_ERR_BAD_STATE);  // the lease may have lapsed: a successor may lead
        return;
    }
    const uint64_t now = NowMs();
    const uint32_t client_id = request.client_id();
    if (!ClientKnown(client_id, now)) {
        HLOG_ERROR("publish from unknown client %u", client_id);
        reply.set_status(HRD_ERR_NOT_CONNECTED);
        return;
    }
    reply.set_status(HRD_OK);
    auto* results = reply.mutable_results();
    results->Reserve(request.items_size());
    for (const PublishItem& item : request.items()) {
        results->Add(PublishOne(client_id, item, now));
    }
    for (uint64_t id : request.release()) {
        Release(client_id, id);
    }
    if (request.renew_id() != 0) {
        auto it = reservations_.find(request.renew_id());
        if (it != reservations_.end() && it->second.client == client_id && it->second.until_ms >= now) {
            auto segment = segments_.find(it->second.segment_id);
            if (segment != segments_.end() && Headroom(*segment->second) > 0) {
                it->second.until_ms = now + options_.reservation_ttl_ms;
                reply.set_renewed_open_ms(options_.reservation_ttl_ms);
            }
        }
    }
    if (request.refill_bytes() > 0) {
        Grant(client_id, request.refill_bytes(), std::min(request.refill_min_bytes(), request.refill_bytes()), now,
              *reply.mutable_refill());
    }
}

int32_t MetaStore::PublishOne(uint32_t client_id, const PublishItem& item, uint64_t now)
{
    if (!item.has_check()) {
        HLOG_ERROR("object of %llu bytes published without its writer's check: refused",
                   static_cast<unsigned long long>(item.size()));
        return HRD_ERR_INVALID_ARGUMENT;
    }
    auto found = reservations_.find(item.reservation_id());
    if (found == reservations_.end() || found->second.client != client_id || found->second.until_ms < now) {
        // Lapsed, released or lost with its segment: the space may hold another object by now.
        HLOG_ERROR("reservation %llu of client %u is no longer open: object of %llu bytes not published",
                   static_cast<unsigned long long>(item.reservation_id()), client_id,
                   static_cast<unsigned long long>(item.size()));
        return HRD_ERR_NOT_FOUND;
    }
    {
        auto existing = index_.find(item.key());
        if (existing != index_.end() && existing->second.pending) {
            HLOG_ERROR("key of %zu bytes is being written by client %u", item.key().size(),
                       existing->second.pending->writer);
            return HRD_ERR_ALREADY_EXISTS;
        }
    }
    Reservation& reservation = found->second;
    const uint64_t offset = item.offset();
    const uint64_t length = OffsetAllocator::Rounded(item.size() == 0 ? 1 : item.size());
    auto piece = reservation.unclaimed.upper_bound(offset);
    const bool inside = offset % OffsetAllocator::kAlignment == 0 && piece != reservation.unclaimed.begin() &&
                        offset + length > offset &&
                        offset + length <= std::prev(piece)->first + std::prev(piece)->second;
    if (!inside) {
        HLOG_ERROR("object of %llu bytes at %llu is not in an unused part of reservation %llu",
                   static_cast<unsigned long long>(item.size()), static_cast<unsigned long long>(offset),
                   static_cast<unsigned long long>(item.reservation_id()));
        return HRD_ERR_INVALID_ARGUMENT;
    }
    --piece;
    const uint64_t piece_start = piece->first;
    const uint64_t piece_end = piece->first + piece->second;
    reservation.unclaimed.erase(piece);
    if (offset > piece_start) {
        reservation.unclaimed.emplace(piece_start, offset - piece_start);
    }
    if (offset + length < piece_end) {
        reservation.unclaimed.emplace(offset + length, piece_end - offset - length);
    }

    auto version = std::make_unique<Version>();
    version->replicas = std::make_unique<ReplicaSlot[]>(1);
    version->replica_count = 1;
    version->replicas[0].version = version.get();
    version->replicas[0].segment_id = reservation.segment_id;
    version->replicas[0].offset = offset;
    TakeCheck(item.check(), version->replicas[0], *version);
    version->size = item.size();
    version->media = HRD_MEM_HOST;
    version->write_id = nextWriteId_++;
    auto [it, inserted] = index_.try_emplace(item.key());
    version->key = &it->first;
    KeyEntry& entry = it->second;
    if (entry.current) {
        // Readers saw the old value up to now and see the new one from now on.
        RetireCurrent(entry, now);
    }
    entry.current = std::move(version);
    LinkReplicas(*entry.current);
    JournalStored(*entry.current);
    ++objects_;
    NotifyStored(it->first, entry.current->size, client_id);
    return HRD_OK;
}

void MetaStore::FreeUnclaimed(Reservation& reservation)
{
    auto segment = segments_.find(reservation.segment_id);
    if (segment != segments_.end()) {
        for (const auto& [offset, length] : reservation.unclaimed) {
            segment->second->allocator.Free(offset, length);
        }
    }
    reservation.unclaimed.clear();
}

void MetaStore::Release(uint32_t client_id, uint64_t reservation_id)
{
    auto it = reservations_.find(reservation_id);
    if (it == reservations_.end() || it->second.client != client_id) {
        return;  // lapsed already
    }
    FreeUnclaimed(it->second);
    reservations_.erase(it);
}

void MetaStore::DropReservations(uint32_t client_id, uint32_t segment_id)
{
    for (auto it = reservations_.begin(); it != reservations_.end();) {
        if (it->second.client == client_id || it->second.segment_id == segment_id) {
            FreeUnclaimed(it->second);
            it = reservations_.erase(it);
        } else {
            ++it;
        }
    }
}

void MetaStore::ExpireReservations(uint64_t now)
{
    for (auto it = reservations_.begin(); it != reservations_.end();) {
        if (it->second.until_ms < now) {
            FreeUnclaimed(it->second);
            it = reservations_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace hoard::meta
