// Calls the MetaStore tests make of a store without the RPC layer, shared where they are alike.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "hoard/hrd_records.h"
#include "meta/meta_store.h"

namespace hoard_test {

// Registers a client (on host_id); with segment_bytes > 0 it mounts a segment of that size, uuid
// and medium, which must succeed. The client's id.
inline uint32_t AddStoreClient(hoard::meta::MetaStore& store, uint64_t segment_bytes,
                               const std::string& host_id = "", uint64_t uuid = 0, uint32_t media = 0)
{
    hoard::meta::RegisterClientRequest request;
    request.set_host_id(host_id);
    hoard::meta::RegisterClientReply reply;
    store.RegisterClient(request, reply);
    if (segment_bytes > 0) {
        hoard::meta::MountSegmentRequest mount;
        mount.set_client_id(reply.client_id());
        mount.mutable_segment()->set_size(segment_bytes);
        mount.mutable_segment()->set_uuid(uuid);
        mount.mutable_segment()->set_media(media);
        hoard::meta::StatusReply mounted;
        store.MountSegment(mount, mounted);
        EXPECT_EQ(mounted.status(), HRD_OK);
    }
    return reply.client_id();
}

// Where key lies, as caller looks it up (info_only: no read lease, no use recorded).
inline hoard::meta::Location LookUpKey(hoard::meta::MetaStore& store, uint32_t caller, const std::string& key,
                                       bool info_only = true)
{
    hoard::meta::LookupRequest request;
    request.set_client_id(caller);
    request.add_keys(key);
    request.set_info_only(info_only);
    hoard::meta::LookupReply reply;
    store.Lookup(request, reply);
    return reply.locations(0);
}

}  // namespace hoard_test
