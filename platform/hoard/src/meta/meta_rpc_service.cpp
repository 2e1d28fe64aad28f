/*
 * Serves the meta gRPC interface: Health is answered here, and every other call is handed to
 * store_ with its request and reply as they are. The gRPC status is always OK; the outcome travels
 * in the reply's own status field.
 */
#include "meta/meta_rpc_service.h"


namespace hoard::meta {

grpc::Status MetaRpcService::Health(grpc::ServerContext*, const HealthRequest*, HealthReply* reply)
{
    reply->set_status(HealthReply::SERVING);
    reply->set_version(HOARD_VERSION);
    return grpc::Status::OK;
}

// Expands to a method that passes the decoded request and the reply message to the MetaStore
// method of the same name.
#define HOARD_FORWARD(Name, Request, Reply)                                                  \
    grpc::Status MetaRpcService::Name(grpc::ServerContext*, const Request* request, Reply* reply) \
    {                                                                                        \
        store_.Name(*request, *reply);                                                       \
        return grpc::Status::OK;                                                             \
    }

HOARD_FORWARD(RegisterClient, RegisterClientRequest, RegisterClientReply)
HOARD_FORWARD(Heartbeat, HeartbeatRequest, HeartbeatReply)
HOARD_FORWARD(MountSegment, MountSegmentRequest, StatusReply)
HOARD_FORWARD(Unregister, ClientRef, StatusReply)
HOARD_FORWARD(GetSegments, GetSegmentsRequest, GetSegmentsReply)
HOARD_FORWARD(PutStart, PutStartRequest, PutStartReply)
HOARD_FORWARD(PutFinish, PutFinishRequest, StatusList)
HOARD_FORWARD(Lookup, LookupRequest, LookupReply)
HOARD_FORWARD(Exist, KeyList, StatusList)
HOARD_FORWARD(Remove, KeyList, StatusList)
HOARD_FORWARD(RemoveAll, ClientRef, StatusReply)
HOARD_FORWARD(AddLease, LeaseRequest, StatusList)
HOARD_FORWARD(RemoveLease, KeyList, StatusReply)

#undef HOARD_FORWARD

}  // namespace hoard::meta
