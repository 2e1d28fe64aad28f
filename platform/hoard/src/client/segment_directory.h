// SegmentDirectory: how to reach each segment, by id. Filled from the meta service on first use
// and kept; the transport is chosen per peer: shared memory when the peer is on this host (even
// when TCP is configured), TCP to its data server otherwise. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dataplane/segment_access.h"
#include "dataplane/tcp_peer_pool.h"
#include "support/meta_proto.h"

namespace hoard::client {

class MetaChannel;

class SegmentDirectory {
public:
    // data_tls: the TCP data plane's TLS, null for clear text.
    SegmentDirectory(MetaChannel& channel, std::string host_id, uint32_t timeout_ms,
                     std::shared_ptr<const DataTls> data_tls = nullptr, TcpBatching batching = {});

    // The id this client is registered under: segment lookups are answered to registered
    // clients only, since they carry the data servers' access tokens.
    void SetClientId(uint32_t client_id) { clientId_.store(client_id); }
    // This client's own segment.
    void AddOwn(uint32_t segment_id, std::shared_ptr<SegmentAccess> access);
    // Learns every id not yet known, in as few calls to the meta service as its limits allow.
    void Resolve(const std::set<uint32_t>& segment_ids);
    // Access to a segment, or null when it is unknown or unreachable.
    std::shared_ptr<SegmentAccess> Get(uint32_t segment_id);
    // Forgets a segment whose transfers failed (its owner may be gone).
    void Forget(uint32_t segment_id);
    bool IsLocal(uint32_t segment_id);
    // Drops the peers that the meta service no longer lists (unmounted or dead owners), so
    // their mappings and connections do not outlive them. One call to the service for
    // each kMaxKeysPerCall peers.
    void Prune(uint32_t own_segment_id);
    void Clear();

private:
    // One call of Resolve: learns the ids of request.
    void ResolveSome(meta::GetSegmentsRequest& request);
    std::shared_ptr<SegmentAccess> Connect(const meta::SegmentDescriptor& descriptor);

    MetaChannel& channel_;
    const std::string hostId_;
    std::shared_ptr<TcpPeerPool> pool_;
    const TcpBatching batching_;
    std::atomic<uint32_t> clientId_{0};
    std::mutex mutex_;
    std::map<uint32_t, std::shared_ptr<SegmentAccess>> known_;
};

}  // namespace hoard::client
