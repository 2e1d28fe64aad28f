// MetaRpcService: the gRPC face of the MetaStore. Each call hands its request to the store and
// returns the store's reply; transport failures are gRPC's, store failures are statuses inside
// the reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>

#include "dataplane/data_tls.h"
#include "ha/high_availability.h"
#include "meta/meta_store.h"
#include "metrics/meta_metrics.h"
#include "service/admission.h"
#include "service/mount_check_quota.h"
#include "support/log_throttle.h"
#include "support/meta_proto.h"

namespace hoard::meta {

// Publish streams: each holds one of the server's threads while it is open.
struct StreamLimits {
    size_t max_streams = 256;  // open at once (HOARD_META_MAX_STREAMS)
    // A stream that waits this long for its next request is ended (HOARD_META_STREAM_IDLE_MS);
    // clients replace theirs well before.
    uint64_t idle_ms = 60000;
};
StreamLimits StreamLimitsFromEnvironment();

class MetaRpcService final : public MetaService::Service, public ha::GuardedService {
public:
    // admission decides who may register and call (meta/admission.h); metrics, when given,
    // counts and times every call. Both must outlive the service.
    MetaRpcService(MetaStore& store, Admission& admission, metrics::MetaMetrics* metrics = nullptr);

    // With high availability: serving() tells whether this service leads; while it does not,
    // every call is answered UNAVAILABLE "not the leader" (Health: NOT_SERVING). Set before the
    // server starts.
    void SetLeaderGate(std::function<bool()> serving) { serving_ = std::move(serving); }
    // With high availability: called after a removal, true once it is durable (a removal that is
    // not answers HRD_ERR_TIMEOUT: it may come back after a change of leader).
    // Registrations wait for it too (a successor must know every client that may hold space).
    void SetRemovalSync(std::function<bool()> sync) override { removalSync_ = std::move(sync); }
    // With high availability: finished puts wait for the removal sync as well (group commit), so
    // that no acknowledged object can be lost with the leader. Set before the server starts.
    void SetSyncPuts(bool sync) override { syncPuts_ = sync; }
    // A new run id: clients registered before must register again (after a change of leader).
    void NewRun() override;

    // With TLS on the data plane: the mount check dials data servers with it. Set before the
    // server starts.
    void SetDataTls(std::shared_ptr<const DataTls> tls) { dataTls_ = std::move(tls); }

    grpc::Status Health(grpc::ServerContext*, const HealthRequest*, HealthReply*) override;
    grpc::Status RegisterChallenge(grpc::ServerContext*, const RegisterChallengeRequest*,
                                   RegisterChallengeReply*) override;
    grpc::Status RegisterClient(grpc::ServerContext*, const RegisterClientRequest*,
                                RegisterClientReply*) override;
    grpc::Status Heartbeat(grpc::ServerContext*, const HeartbeatRequest*, HeartbeatReply*) override;
    grpc::Status MountSegment(grpc::ServerContext*, const MountSegmentRequest*, StatusReply*) override;
    grpc::Status Unregister(grpc::ServerContext*, const ClientRef*, StatusReply*) override;
    grpc::Status GetSegments(grpc::ServerContext*, const GetSegmentsRequest*, GetSegmentsReply*) override;
    grpc::Status PutStart(grpc::ServerContext*, const PutStartRequest*, PutStartReply*) override;
    grpc::Status PutFinish(grpc::ServerContext*, const PutFinishRequest*, StatusList*) override;
    grpc::Status Reserve(grpc::ServerContext*, const ReserveRequest*, ReserveReply*) override;
    grpc::Status PutPublish(grpc::ServerContext*, const PutPublishRequest*, PutPublishReply*) override;
    // Holds one of the server's threads while the stream is open: each request is served on the
    // thread that reads it.
    grpc::Status PublishStream(grpc::ServerContext*,
                               grpc::ServerReaderWriter<PutPublishReply, PutPublishRequest>*) override;
    // Ends every open publish stream and refuses new ones: a stopping server then need not wait
    // out its shutdown deadline for streams that stay open by design. A stream waiting for its
    // next request is cancelled at once; one serving a request ends once its reply is out, as a
    // plain call in flight would be answered (the request may be applied already).
    void EndStreams();
    // Ends every publish stream that has waited for its next request longer than the idle time
    // (StreamLimits). Called about once a second.
    void EndIdleStreams();
    grpc::Status Lookup(grpc::ServerContext*, const LookupRequest*, LookupReply*) override;
    grpc::Status Exist(grpc::ServerContext*, const KeyList*, StatusList*) override;
    grpc::Status Remove(grpc::ServerContext*, const KeyList*, StatusList*) override;
    grpc::Status RemoveAll(grpc::ServerContext*, const ClientRef*, StatusReply*) override;
    grpc::Status AddLease(grpc::ServerContext*, const LeaseRequest*, StatusList*) override;
    grpc::Status RemoveLease(grpc::ServerContext*, const KeyList*, StatusReply*) override;

private:
    // False for a call that names another run of the service, with an ERROR line at most once a
    // second (a client left over from an earlier run may keep calling).
    bool SameRun(const grpc::ServerContextBase& context, metrics::MetaMethod method);

    // Whether the caller may act as client_id: a call that names a client (any id but 0) must
    // carry that client's secret (else HRD_ERR_NOT_CONNECTED), and one that names none (0) passes
    // only when open_to_anyone (Exist, Lookup with info_only) and the caller is admitted by its
    // certificate (else HRD_ERR_NOT_ADMITTED; other calls naming none: HRD_ERR_NOT_CONNECTED).
    // Every handler asks this before it acts. Refusals leave log lines (at most one a second for
    // each kind) naming the method and the claimed id, never the secret. HRD_OK when proven.
    int32_t CallerProven(const grpc::ServerContextBase& context, uint32_t client_id, bool open_to_anyone,
                         metrics::MetaMethod method);
    // HRD_OK, or HRD_ERR_INVALID_ARGUMENT (with a line at most once a second) for a request with
    // more keys, items or segment ids than one call may carry.
    template <typename Request>
    int32_t WithinLimits(const Request& request, metrics::MetaMethod method);

    bool Serving() const { return !serving_ || serving_(); }

    // Whether a stream's metadata names a registered client (kClientIdMetadata) and carries its
    // secret; an ERROR line at most once a second when not.
    bool StreamCallerProven(const grpc::ServerContextBase& context);

    // What every call but Health and RegisterClient does: refuse while not leading, for another
    // run of the service, or for a caller that is not the client it names (CallerProven), else
    // storeCall(request, reply), then afterStore(request, reply); count and time the call
    // (afterStore included).
    template <typename Request, typename Reply, typename StoreCall, typename AfterStore>
    grpc::Status Serve(metrics::MetaMethod method, const grpc::ServerContextBase& context, const Request& request,
                       Reply& reply, StoreCall storeCall, AfterStore afterStore);

    // True once the last removal is durable (or when nothing makes removals durable); an ERROR
    // line when it is not.
    bool RemovalDurable() const;
    // At the answer: still leading, under the term (run) the call began in.
    bool ServingRun(uint64_t run) const;
    // After a put's store call: with sync puts, whether its record is durable (else the reply's
    // status becomes HRD_ERR_TIMEOUT).
    template <typename Reply>
    void AwaitPutRecord(Reply& reply) const;

    MetaStore& store_;
    Admission& admission_;
    std::shared_ptr<const DataTls> dataTls_;
    metrics::MetaMetrics* const metrics_;
    std::atomic<uint64_t> run_{0};
    LogThrottle unknownClientLog_{1000};
    LogThrottle wrongSecretLog_{1000};
    LogThrottle earlierRunLog_{1000};
    LogThrottle oversizedLog_{1000};
    LogThrottle mountCheckLog_{1000};
    MountCheckQuota mountChecks_;
    std::function<bool()> serving_;
    std::function<bool()> removalSync_;
    bool syncPuts_ = false;
    const StreamLimits streamLimits_;
    LogThrottle streamRefusalLog_{1000};
    LogThrottle streamLimitLog_{1000};
    struct StreamState {
        bool serving = false;        // a request is being served
        bool cut = false;            // ended for idling: a request read now is not served
        uint64_t idle_since_ms = 0;  // else: waiting for the next one since
    };
    std::mutex streamsMutex_;
    std::map<grpc::ServerContext*, StreamState> streams_;  // open publish streams
    bool streamsEnded_ = false;
};

}  // namespace hoard::meta
