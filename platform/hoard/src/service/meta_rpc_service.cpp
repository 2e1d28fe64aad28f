/*
 * The gRPC front of the meta store. Nearly every call goes through Serve, which checks leadership,
 * the client's run of the service, the call's breadth and the caller's identity. It then runs the
 * store call and an after-step, and checks leadership and run again before answering. A run is a
 * random nonzero id drawn by NewRun and handed to registering clients; a call that carries a
 * different run is refused so the client registers again. Removals, and finished puts when
 * syncPuts_ is set, are answered only once removalSync_ reports them durable. PublishStream serves
 * a stream of PutPublish requests through the same Serve path. It records each stream in streams_
 * under streamsMutex_, so that EndStreams and EndIdleStreams cancel only streams that are not
 * serving a request. Refusals produce ERROR lines throttled per kind.
 */
#include "service/meta_rpc_service.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

#include "dataplane/segment_proof.h"
#include "hoard/hrd_records.h"
#include "support/call_limits.h"
#include "support/client_secret.h"
#include "support/clock.h"
#include "support/env_number.h"
#include "support/log.h"
#include "support/service_run.h"

namespace hoard::meta {

namespace {

// UNAVAILABLE tells the caller to look for the leader and retry there; the call did not touch the
// store.
const grpc::Status kNotLeader(grpc::StatusCode::UNAVAILABLE, "not the leader of the meta services");
// The lease lapsed while the call was served: nothing is acknowledged by a service that may have
// a successor. The caller retries at the leader.
const grpc::Status kLeaseLapsed(grpc::StatusCode::UNAVAILABLE,
                                "leadership lapsed before the answer: not the leader of the meta services");
// How long a mounting client's data server has to prove it serves the segment.
constexpr uint32_t kEndpointCheckMs = 2000;

// Calls that may name no client (for callers admitted by certificate): existence checks and key
// information.
template <typename Request>
bool OpenToAnyone(metrics::MetaMethod method, const Request&)
{
    // In the generic overload only Exist is open to a caller naming no client; Lookup is open only
    // through the overload below.
    return method == metrics::MetaMethod::kExist;
}

// Only an info-only Lookup is open to such a caller.
bool OpenToAnyone(metrics::MetaMethod, const LookupRequest& request) { return request.info_only(); }

// How many keys, items or segment ids a request carries: what one call's cost grows with.
template <typename Request>
size_t Breadth(const Request&)
{
    // A request type without its own overload counts as 0, so it always passes the breadth limit.
    return 0;
}
size_t Breadth(const KeyList& r) { return static_cast<size_t>(r.keys_size()); }
size_t Breadth(const LookupRequest& r) { return static_cast<size_t>(r.keys_size()); }
size_t Breadth(const LeaseRequest& r) { return static_cast<size_t>(r.keys_size()); }
size_t Breadth(const GetSegmentsRequest& r) { return static_cast<size_t>(r.segment_ids_size()); }
size_t Breadth(const PutStartRequest& r)
{
    // The larger of the two lists is what is checked against the limit. For example, 10 items with
    // 70000 preferred segments counts as 70000.
    return std::max(static_cast<size_t>(r.items_size()), static_cast<size_t>(r.preferred_segments_size()));
}
size_t Breadth(const PutFinishRequest& r) { return static_cast<size_t>(r.items_size()); }
size_t Breadth(const ReserveRequest& r) { return static_cast<size_t>(r.release_size()); }
size_t Breadth(const PutPublishRequest& r)
{
    return std::max(static_cast<size_t>(r.items_size()), static_cast<size_t>(r.release_size()));
}

}  // namespace

StreamLimits StreamLimitsFromEnvironment()
{
    StreamLimits limits;
    // Each limit is read from its environment variable through EnvNumber, with the struct's
    // default passed in as the fallback.
    limits.max_streams = EnvNumber("HOARD_META_MAX_STREAMS", limits.max_streams, 1, 1 << 20);
    limits.idle_ms = EnvNumber("HOARD_META_STREAM_IDLE_MS", limits.idle_ms, 100);
    return limits;
}

MetaRpcService::MetaRpcService(MetaStore& store, Admission& admission, metrics::MetaMetrics* metrics)
    : store_(store), admission_(admission), metrics_(metrics), streamLimits_(StreamLimitsFromEnvironment())
{
    NewRun();
}

void MetaRpcService::NewRun()
{
    std::random_device device;
    uint64_t run = 0;
    // The loop redraws until the id is nonzero and differs from the current run, so clients of the
    // previous run always see a change.
    while (run == 0 || run == run_.load()) {
        // Two draws from random_device are combined into one 64-bit value.
        run = (static_cast<uint64_t>(device()) << 32) ^ device();
    }
    run_.store(run);
}

namespace {

// What a throttled refusal line adds about the refusals that got none.
std::string UnloggedSince(uint64_t unlogged)
{
    return unlogged == 0 ? std::string()
                         : "; " + std::to_string(unlogged) + " more such calls refused since the last line";
}

}  // namespace

bool MetaRpcService::SameRun(const grpc::ServerContextBase& context, metrics::MetaMethod method)
{
    const auto& metadata = context.client_metadata();
    auto it = metadata.find(kServiceRunMetadata);
    if (it == metadata.end()) {
        // Only a call whose metadata carries a run can fail this check; that run is compared as
        // decimal text.
        return true;  // a caller that never registered: the request's own checks apply
    }
    if (std::string(it->second.data(), it->second.size()) == std::to_string(run_.load())) {
        return true;
    }
    uint64_t unlogged = 0;
    if (earlierRunLog_.Admit(NowMs(), unlogged)) {
        HLOG_ERROR("%s: call from a client registered with an earlier run of the meta service refused%s",
                   metrics::MethodName(method), UnloggedSince(unlogged).c_str());
    }
    return false;
}

template <typename Request>
int32_t MetaRpcService::WithinLimits(const Request& request, metrics::MetaMethod method)
{
    const size_t breadth = Breadth(request);
    // A breadth equal to kMaxKeysPerCall still passes; one more key is refused with
    // HRD_ERR_INVALID_ARGUMENT.
    if (breadth <= kMaxKeysPerCall) {
        return HRD_OK;
    }
    uint64_t unlogged = 0;
    if (oversizedLog_.Admit(NowMs(), unlogged)) {
        HLOG_ERROR("%s with %zu keys refused: one call carries at most %zu%s", metrics::MethodName(method), breadth,
                   kMaxKeysPerCall, UnloggedSince(unlogged).c_str());
    }
    return HRD_ERR_INVALID_ARGUMENT;
}

int32_t MetaRpcService::CallerProven(const grpc::ServerContextBase& context, uint32_t client_id,
                                     bool open_to_anyone, metrics::MetaMethod method)
{
    // Client 0 on an open method is served only when the admission mode lets anonymous callers in,
    // which is every mode except kSecret.
    if (client_id == 0 && open_to_anyone) {
        // Names no client: the store answers it as it answers any member of the cluster, which
        // only a certificate shows here.
        if (admission_.AdmitsAnonymous()) {
            return HRD_OK;
        }
        admission_.RefusedAnonymous(metrics::MethodName(method), context.peer());
        return HRD_ERR_NOT_ADMITTED;
    }
    // Any other call naming no client is refused here, as one naming an unknown client: no
    // client 0 is ever registered.
    const auto& metadata = context.client_metadata();
    auto it = metadata.find(kClientSecretMetadata);
    // An absent secret is presented as empty, and Identify decides what that means.
    const grpc::string_ref presented = it != metadata.end() ? it->second : grpc::string_ref();
    const MetaStore::Identity identity = store_.Identify(client_id, presented.data(), presented.size());
    if (identity == MetaStore::Identity::kProven) {
        return HRD_OK;
    }
    // Each kind of refusal has its own throttle, so a flood of one kind cannot hide lines about
    // the other.
    LogThrottle& throttle =
        identity == MetaStore::Identity::kUnknownClient ? unknownClientLog_ : wrongSecretLog_;
    uint64_t unlogged = 0;
    if (!throttle.Admit(NowMs(), unlogged)) {
        // A suppressed line still refuses with the same status; both kinds of refusal answer
        // HRD_ERR_NOT_CONNECTED.
        return HRD_ERR_NOT_CONNECTED;
    }
    const std::string since = UnloggedSince(unlogged);
    if (identity == MetaStore::Identity::kUnknownClient) {
        HLOG_ERROR("%s from client %u refused: not registered, or dropped (it must register again)%s",
                   metrics::MethodName(method), client_id, since.c_str());
    } else {
        HLOG_ERROR("%s in the name of client %u refused: the call does not carry that client's secret (%s)%s",
                   metrics::MethodName(method), client_id, it == metadata.end() ? "none" : "another",
                   since.c_str());
    }
    return HRD_ERR_NOT_CONNECTED;
}

grpc::Status MetaRpcService::RegisterChallenge(grpc::ServerContext* context, const RegisterChallengeRequest* request,
                                               RegisterChallengeReply* reply)
{
    // Challenges skip the run and identity checks: they come before a client has either.
    if (!Serving()) {
        return kNotLeader;
    }
    admission_.Challenge(*request, context->peer(), *reply);
    return grpc::Status::OK;
}

grpc::Status MetaRpcService::RegisterClient(grpc::ServerContext* context, const RegisterClientRequest* request,
                                            RegisterClientReply* reply)
{
    if (!Serving()) {
        return kNotLeader;
    }
    const uint64_t start = NowUs();
    // The run is captured before admission, and the reply carries it only if the same run is still
    // serving at the answer.
    const uint64_t run = run_.load();
    const Admission::Verdict verdict = admission_.AdmitRegistration(*request, context->peer());
    if (verdict == Admission::Verdict::kAdmitted) {
        store_.RegisterClient(*request, *reply);
        // A registration is confirmed through the same durability wait as removals; an unconfirmed
        // one answers HRD_ERR_TIMEOUT.
        if (reply->status() == HRD_OK && !RemovalDurable()) {
            reply->set_status(HRD_ERR_TIMEOUT);  // a successor would not know this client
        }
    } else {
        reply->set_status(HRD_ERR_NOT_ADMITTED);
        // nonce_expired lets the client tell a stale nonce, worth a new challenge, from a plain
        // refusal.
        reply->set_nonce_expired(verdict == Admission::Verdict::kNonceExpired);
    }
    if (!ServingRun(run)) {
        return kLeaseLapsed;
    }
    reply->set_service_run(run);
    if (metrics_ != nullptr) {
        metrics_->RecordCall(metrics::MetaMethod::kRegisterClient, NowUs() - start, metrics::MetaMetrics::Failed(*reply));
    }
    return grpc::Status::OK;
}

grpc::Status MetaRpcService::Health(grpc::ServerContext*, const HealthRequest*, HealthReply* reply)
{
    // Health answers even when this service is not the leader, reporting NOT_SERVING, and records
    // a call of zero duration.
    reply->set_status(Serving() ? HealthReply::SERVING : HealthReply::NOT_SERVING);
    reply->set_version(HOARD_VERSION);
    if (metrics_ != nullptr) {
        metrics_->RecordCall(metrics::MetaMethod::kHealth, 0, false);
    }
    return grpc::Status::OK;
}

template <typename Request, typename Reply, typename StoreCall, typename AfterStore>
grpc::Status MetaRpcService::Serve(metrics::MetaMethod method, const grpc::ServerContextBase& context,
                                   const Request& request, Reply& reply, StoreCall storeCall,
                                   AfterStore afterStore)
{
    if (!Serving()) {
        return kNotLeader;
    }
    if (!SameRun(context, method)) {
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "the meta service has restarted: register again");
    }
    const uint64_t start = NowUs();
    const uint64_t run = run_.load();
    // The breadth check runs before identity, so an oversized call never reaches Identify or the
    // store.
    int32_t refusal = WithinLimits(request, method);
    if (refusal == HRD_OK) {
        refusal = CallerProven(context, request.client_id(), OpenToAnyone(method, request), method);
    }
    if (refusal == HRD_OK) {
        storeCall(request, reply);
        // The after-step sees the store's reply and may change its status, as removals and puts do
        // when durability is not confirmed.
        afterStore(request, reply);
    } else {
        // A refusal becomes the reply's status with grpc OK, so the client reads the library
        // status, not a transport error.
        reply.set_status(refusal);
    }
    // Checked again at the answer: a service paused or cut off during the call answers nothing.
    if (!ServingRun(run)) {
        return kLeaseLapsed;
    }
    if (metrics_ != nullptr) {
        metrics_->RecordCall(method, NowUs() - start, metrics::MetaMetrics::Failed(reply));
    }
    return grpc::Status::OK;
}

bool MetaRpcService::ServingRun(uint64_t run) const
{
    // A leader that stepped down and was elected again meanwhile has dropped the old term's store
    // and unwritten records (telling their waiters nothing is pending): the call's change is gone.
    return Serving() && run_.load() == run;
}

bool MetaRpcService::RemovalDurable() const
{
    // With no removalSync_ set, every change counts as durable at once.
    if (!removalSync_ || removalSync_()) {
        return true;
    }
    HLOG_ERROR("removal not confirmed durable in time: it may return after a change of leader");
    return false;
}

template <typename Reply>
void MetaRpcService::AwaitPutRecord(Reply& reply) const
{
    // The durability wait applies only to successful puts and only when syncPuts_ is set.
    if (syncPuts_ && reply.status() == HRD_OK && !RemovalDurable()) {
        reply.set_status(HRD_ERR_TIMEOUT);
    }
}

// Plain calls: the store answers, then the request and reply are passed to metrics Observe when
// metrics are on.
#define HOARD_FORWARD(Name, Request, Reply)                                                               \
    grpc::Status MetaRpcService::Name(grpc::ServerContext* context, const Request* request, Reply* reply) \
    {                                                                                                     \
        return Serve(                                                                                     \
            metrics::MetaMethod::k##Name, *context, *request, *reply,                                     \
            [this](const Request& in, Reply& out) { store_.Name(in, out); },                              \
            [this](const Request& in, const Reply& out) {                                                 \
                if (metrics_ != nullptr) {                                                                \
                    metrics_->Observe(metrics::MetaMethod::k##Name, in, out);                             \
                }                                                                                         \
            });                                                                                           \
    }

HOARD_FORWARD(Heartbeat, HeartbeatRequest, HeartbeatReply)
HOARD_FORWARD(Unregister, ClientRef, StatusReply)
HOARD_FORWARD(GetSegments, GetSegmentsRequest, GetSegmentsReply)
HOARD_FORWARD(PutStart, PutStartRequest, PutStartReply)
HOARD_FORWARD(Reserve, ReserveRequest, ReserveReply)
HOARD_FORWARD(Lookup, LookupRequest, LookupReply)
HOARD_FORWARD(Exist, KeyList, StatusList)
HOARD_FORWARD(AddLease, LeaseRequest, StatusList)
HOARD_FORWARD(RemoveLease, KeyList, StatusReply)

#undef HOARD_FORWARD

// A segment served over TCP takes placements only once its data server proves it holds the
// segment's access token: a client cannot name another host's server as its own.
grpc::Status MetaRpcService::MountSegment(grpc::ServerContext* context, const MountSegmentRequest* request,
                                          StatusReply* reply)
{
    // A mount with no TCP endpoint goes straight to the store; one with an endpoint passes three
    // checks first.
    return Serve(
        metrics::MetaMethod::kMountSegment, *context, *request, *reply,
        [this, context](const MountSegmentRequest& in, StatusReply& out) {
            const SegmentDescriptor& segment = in.segment();
            if (!segment.tcp_endpoint().empty()) {
                // The store's own checks first: a mount it would refuse dials nothing.
                if (const int32_t refusal = store_.CheckMount(in); refusal != HRD_OK) {
                    out.set_status(refusal);
                    return;
                }
                // Endpoint checks are rationed per peer address, because each one dials out; a
                // peer over its quota gets HRD_ERR_BAD_STATE.
                if (!mountChecks_.Take(context->peer(), NowMs())) {
                    uint64_t unlogged = 0;
                    if (mountCheckLog_.Admit(NowMs(), unlogged)) {
                        HLOG_ERROR("mount of client %u refused: its host asks for more endpoint checks than %.0f a "
                                   "second (try again later)%s",
                                   in.client_id(), MountCheckQuota::kPerSecond, UnloggedSince(unlogged).c_str());
                    }
                    out.set_status(HRD_ERR_BAD_STATE);
                    return;
                }
                // The data server must answer within kEndpointCheckMs with proof of the segment's
                // uuid and access token; its refusal status is passed back to the client.
                const int32_t proven = CheckSegmentEndpoint(segment.tcp_endpoint(), segment.uuid(),
                                                            segment.access_token(), kEndpointCheckMs, dataTls_.get());
                if (proven != HRD_OK) {
                    out.set_status(proven);
                    return;
                }
            }
            // The store is called only after every check has passed; its own CheckMount ran first
            // so that a mount it would refuse dials nothing.
            store_.MountSegment(in, out);
        },
        [this](const MountSegmentRequest& in, const StatusReply& out) {
            if (metrics_ != nullptr) {
                metrics_->Observe(metrics::MetaMethod::kMountSegment, in, out);
            }
        });
}

// Removals answer once they are durable: an acknowledged removal must not come back.
#define HOARD_REMOVAL(Name, Request, Reply)                                                               \
    grpc::Status MetaRpcService::Name(grpc::ServerContext* context, const Request* request, Reply* reply) \
    {                                                                                                     \
        return Serve(                                                                                     \
            metrics::MetaMethod::k##Name, *context, *request, *reply,                                     \
            [this](const Request& in, Reply& out) { store_.Name(in, out); },                              \
            [this](const Request&, Reply& out) {                                                          \
                if (!RemovalDurable()) {                                                                  \
                    out.set_status(HRD_ERR_TIMEOUT);                                                      \
                }                                                                                         \
            });                                                                                           \
    }

// The removal after-steps call no metrics Observe; Serve still records each call's duration and
// failure.
HOARD_REMOVAL(Remove, KeyList, StatusList)
HOARD_REMOVAL(RemoveAll, ClientRef, StatusReply)

#undef HOARD_REMOVAL

// Finished puts: with sync puts, answered once their records are durable.
#define HOARD_PUT(Name, Request, Reply)                                                                   \
    grpc::Status MetaRpcService::Name(grpc::ServerContext* context, const Request* request, Reply* reply) \
    {                                                                                                     \
        return Serve(                                                                                     \
            metrics::MetaMethod::k##Name, *context, *request, *reply,                                     \
            [this](const Request& in, Reply& out) { store_.Name(in, out); },                              \
            [this](const Request& in, Reply& out) {                                                       \
                AwaitPutRecord(out);                                                                      \
                if (metrics_ != nullptr) {                                                                \
                    metrics_->Observe(metrics::MetaMethod::k##Name, in, out);                             \
                }                                                                                         \
            });                                                                                           \
    }

HOARD_PUT(PutFinish, PutFinishRequest, StatusList)
HOARD_PUT(PutPublish, PutPublishRequest, PutPublishReply)

#undef HOARD_PUT

grpc::Status MetaRpcService::PublishStream(grpc::ServerContext* context,
                                           grpc::ServerReaderWriter<PutPublishReply, PutPublishRequest>* stream)
{
    // The status is built up front because the request loop can return it from several places.
    const grpc::Status stopping(grpc::StatusCode::UNAVAILABLE, "the meta service is stopping");
    if (!Serving()) {
        return kNotLeader;
    }
    // The run and caller checks happen before the stream is counted, so refused callers never take
    // a slot.
    if (!SameRun(*context, metrics::MetaMethod::kPutPublish)) {
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "the meta service has restarted: register again");
    }
    // The stream holds a thread while it is open: only a proven client opens one (its id and
    // secret in the metadata, checked before the first read), and only so many at once.
    if (!StreamCallerProven(*context)) {
        return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                            "a publish stream needs a registered client's id and secret in its metadata");
    }
    {
        std::lock_guard lock(streamsMutex_);
        if (streamsEnded_) {
            return stopping;
        }
        // The cap counts open streams; a stream over it is refused with RESOURCE_EXHAUSTED before
        // any request is read.
        if (streams_.size() >= streamLimits_.max_streams) {
            uint64_t unlogged = 0;
            if (streamLimitLog_.Admit(NowMs(), unlogged)) {
                HLOG_ERROR("publish stream refused: %zu are open, the most allowed (HOARD_META_MAX_STREAMS)%s",
                           streams_.size(), UnloggedSince(unlogged).c_str());
            }
            return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many publish streams are open");
        }
        // Registered as idle from now, so EndIdleStreams can cut it even before its first request
        // arrives.
        streams_[context] = StreamState{false, false, NowMs()};
    }
    // Every request of the stream passes the checks of a PutPublish call: leader, run of the
    // service and the caller's secret (from the stream's metadata), then the store's own check.
    PutPublishRequest request;
    PutPublishReply reply;
    grpc::Status status = grpc::Status::OK;
    bool open = true;
    while (open && stream->Read(&request)) {
        {
            // A request read after the end was announced is not applied: its sender retries.
            std::lock_guard lock(streamsMutex_);
            if (streamsEnded_) {
                status = stopping;
                break;
            }
            // cut is set only by EndIdleStreams, which distinguishes an idle cut, answered
            // CANCELLED, from a stop.
            if (streams_[context].cut) {
                // Ended for idling as this request came: it is not applied (the client sends it
                // again as a plain call).
                status = grpc::Status(grpc::StatusCode::CANCELLED, "the publish stream idled too long");
                break;
            }
            // While serving is true, neither EndStreams nor EndIdleStreams cancels the stream, so
            // a request is never cut off halfway.
            streams_[context].serving = true;
        }
        // The reply object is reused for every request, so fields from the previous answer must
        // not carry over.
        reply.Clear();
        // A non-OK grpc status from Serve (not leader, restarted, lease lapsed) closes the stream.
        // Refusals by the store or the checks only set the reply's status, and the stream stays
        // open.
        status = Serve(
            metrics::MetaMethod::kPutPublish, *context, request, reply,
            [this](const PutPublishRequest& in, PutPublishReply& out) { store_.PutPublish(in, out); },
            [this](const PutPublishRequest& in, PutPublishReply& out) {
                AwaitPutRecord(out);
                if (metrics_ != nullptr) {
                    metrics_->Observe(metrics::MetaMethod::kPutPublish, in, out);
                }
            });
        open = status.ok() && stream->Write(reply);
        std::lock_guard lock(streamsMutex_);
        // Each answered request marks the stream idle again and restarts its idle clock.
        streams_[context] = StreamState{false, false, NowMs()};
        // An end announced while a request was served lets that answer be written, then closes the
        // stream.
        if (open && streamsEnded_) {
            status = stopping;
            open = false;
        }
    }
    std::lock_guard lock(streamsMutex_);
    // The entry is erased so the end calls no longer see this context once the handler has
    // returned.
    streams_.erase(context);
    return status;
}

void MetaRpcService::EndStreams()
{
    std::lock_guard lock(streamsMutex_);
    // The flag is set before cancelling, so a stream busy with a request sees it at its next check
    // and stops after its answer.
    streamsEnded_ = true;
    for (const auto& [stream, state] : streams_) {
        if (!state.serving) {
            stream->TryCancel();
        }
    }
}

void MetaRpcService::EndIdleStreams()
{
    const uint64_t now = NowMs();
    std::lock_guard lock(streamsMutex_);
    for (auto& [stream, state] : streams_) {
        // For example, with idle_ms 100, a stream idle since 5000 is cut at 5100 or later. cut
        // keeps each stream from being cancelled twice.
        if (!state.serving && !state.cut && now - state.idle_since_ms >= streamLimits_.idle_ms) {
            state.cut = true;
            stream->TryCancel();
        }
    }
}

bool MetaRpcService::StreamCallerProven(const grpc::ServerContextBase& context)
{
    const auto& metadata = context.client_metadata();
    auto id = metadata.find(kClientIdMetadata);
    auto secret = metadata.find(kClientSecretMetadata);
    uint32_t client_id = 0;
    if (id != metadata.end()) {
        // At most 10 characters are parsed, enough for 4294967295. Text that does not start with
        // digits gives 0 and is refused, and "42abc" gives 42.
        const std::string text(id->second.data(), std::min<size_t>(id->second.size(), 10));
        client_id = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    }
    // The stream needs a nonzero id, a secret in the metadata, and Identify's kProven for that
    // pair; any other outcome is refused.
    if (client_id != 0 && secret != metadata.end() &&
        store_.Identify(client_id, secret->second.data(), secret->second.size()) == MetaStore::Identity::kProven) {
        return true;
    }
    uint64_t unlogged = 0;
    if (streamRefusalLog_.Admit(NowMs(), unlogged)) {
        HLOG_ERROR("publish stream from %s refused: it does not carry a registered client's id and secret%s",
                   context.peer().c_str(), UnloggedSince(unlogged).c_str());
    }
    return false;
}

}  // namespace hoard::meta
