/*
 * Maps segment ids to SegmentAccess handles through which their bytes are reached. The client's
 * own segment is added directly. Others are described by GetSegments and reached by shared memory
 * when the segment is on this host with a path that opens, else through a TCP peer pool shared by
 * every TCP access. Resolve asks only for ids not yet known, while Prune asks about every known id
 * except the own one and drops those the service no longer lists. One mutex guards the map and is
 * never held across a service call.
 */
#include "client/segment_directory.h"

#include <algorithm>
#include <vector>

#include "client/meta_channel.h"
#include "support/endpoint.h"
#include "support/call_limits.h"
#include "support/log.h"

namespace hoard::client {

// The pool gets timeout_ms for both of its timeouts.
SegmentDirectory::SegmentDirectory(MetaChannel& channel, std::string host_id, uint32_t timeout_ms,
                                   std::shared_ptr<const DataTls> data_tls, TcpBatching batching)
    : channel_(channel), hostId_(std::move(host_id)),
      pool_(std::make_shared<TcpPeerPool>(timeout_ms, timeout_ms, std::move(data_tls))), batching_(batching)
{
}

void SegmentDirectory::AddOwn(uint32_t segment_id, std::shared_ptr<SegmentAccess> access)
{
    std::lock_guard lock(mutex_);
    // Replaces any handle already held for the id, whereas ResolveSome keeps the first one.
    known_[segment_id] = std::move(access);
}

void SegmentDirectory::Resolve(const std::set<uint32_t>& segment_ids)
{
    // Unknown ids are gathered under the lock and resolved without it. Two callers may therefore
    // ask for the same id at the same time.
    std::vector<uint32_t> unknown;
    {
        std::lock_guard lock(mutex_);
        for (uint32_t id : segment_ids) {
            if (known_.count(id) == 0) {
                unknown.push_back(id);
            }
        }
    }
    // In calls of at most kMaxKeysPerCall ids each.
    for (size_t first = 0; first < unknown.size(); first += kMaxKeysPerCall) {
        meta::GetSegmentsRequest request;
        const size_t end = std::min(unknown.size(), first + kMaxKeysPerCall);
        for (size_t i = first; i < end; ++i) {
            request.add_segment_ids(unknown[i]);
        }
        ResolveSome(request);
    }
}

void SegmentDirectory::ResolveSome(meta::GetSegmentsRequest& request)
{
    request.set_client_id(clientId_.load());
    meta::GetSegmentsReply reply;
    // A failed call, or an id the reply omits, leaves those ids unknown, and a later Resolve asks
    // for them again.
    if (channel_.CallChecked(&meta::MetaService::Stub::GetSegments, request, reply, "GetSegments") != HRD_OK) {
        return;
    }
    for (const auto& descriptor : reply.segments()) {
        auto access = Connect(descriptor);
        if (access) {
            std::lock_guard lock(mutex_);
            // emplace keeps an access that another thread added meanwhile and drops this new one.
            known_.emplace(descriptor.segment_id(), std::move(access));
        }
    }
}

std::shared_ptr<SegmentAccess> SegmentDirectory::Connect(const meta::SegmentDescriptor& descriptor)
{
    // A shared-memory open that fails falls through to TCP instead of failing the segment.
    if (descriptor.host_id() == hostId_ && !descriptor.shm_path().empty()) {
        std::shared_ptr<SharedSegment> segment =
            SharedSegment::Open(descriptor.shm_path(), descriptor.uuid(), descriptor.size());
        if (segment) {
            return MakeShmAccess(std::move(segment));
        }
    }
    if (!descriptor.tcp_endpoint().empty()) {
        Endpoint endpoint;
        if (ParseEndpoint(descriptor.tcp_endpoint(), endpoint, false, "peer data endpoint")) {
            return MakeTcpAccess(pool_, endpoint.host, endpoint.port, descriptor.uuid(), descriptor.access_token(),
                                 descriptor.size(), batching_);
        }
    }
    // Reached when neither path worked: the caller gets null and the id stays unknown.
    HLOG_ERROR("segment %u (host %s) is reachable neither by shared memory nor by TCP",
               descriptor.segment_id(), descriptor.host_id().c_str());
    return nullptr;
}

std::shared_ptr<SegmentAccess> SegmentDirectory::Get(uint32_t segment_id)
{
    std::lock_guard lock(mutex_);
    auto it = known_.find(segment_id);
    return it == known_.end() ? nullptr : it->second;
}

void SegmentDirectory::Forget(uint32_t segment_id)
{
    std::lock_guard lock(mutex_);
    known_.erase(segment_id);
}

bool SegmentDirectory::IsLocal(uint32_t segment_id)
{
    std::lock_guard lock(mutex_);
    auto it = known_.find(segment_id);
    // An unknown id counts as not local, as does a known one reached over TCP.
    return it != known_.end() && it->second->shared_memory();
}

void SegmentDirectory::Prune(uint32_t own_segment_id)
{
    std::vector<uint32_t> ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, access] : known_) {
            if (id != own_segment_id) {
                ids.push_back(id);
            }
        }
    }
    // In calls of at most kMaxKeysPerCall ids each (a larger one would be refused whole).
    for (size_t first = 0; first < ids.size(); first += kMaxKeysPerCall) {
        meta::GetSegmentsRequest request;
        request.set_client_id(clientId_.load());
        const size_t end = std::min(ids.size(), first + kMaxKeysPerCall);
        for (size_t i = first; i < end; ++i) {
            request.add_segment_ids(ids[i]);
        }
        meta::GetSegmentsReply reply;
        if (channel_.CallChecked(&meta::MetaService::Stub::GetSegments, request, reply, "GetSegments") != HRD_OK) {
            // A failed call stops pruning. Batches already checked stay pruned, and the remaining
            // ids are kept.
            return;
        }
        std::set<uint32_t> alive;
        for (const auto& descriptor : reply.segments()) {
            alive.insert(descriptor.segment_id());
        }
        std::lock_guard lock(mutex_);
        // Only ids of this batch that are missing from the reply are erased. An id added after the
        // snapshot is not in the request and is left alone.
        for (uint32_t id : request.segment_ids()) {
            if (alive.count(id) == 0) {
                known_.erase(id);
            }
        }
    }
}

void SegmentDirectory::Clear()
{
    std::lock_guard lock(mutex_);
    known_.clear();
}

}  // namespace hoard::client
