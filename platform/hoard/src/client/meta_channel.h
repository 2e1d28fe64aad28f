// MetaChannel: the client's connection to the meta service. Every call carries a deadline of
// the configured timeout; a call that finds the service unreachable is retried until the retry
// time is spent. Transport failures become HRD_ERR_TIMEOUT or HRD_ERR_RPC with an ERROR line.
//
// With a config store (config_store_url), the service is the leader named there: looked up at
// Connect and again after every call that found its service unreachable or not leading, so the
// next attempt goes to whichever service leads by then.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "client/client_options.h"
#include "client/publish_stream.h"
#include "hoard/hrd_records.h"
#include "ha/etcd_client.h"
#include "support/client_secret.h"
#include "support/service_run.h"
#include "support/meta_proto.h"

namespace hoard::client {

class MetaChannel {
public:
    // Opens the channel and waits for a health answer within the timeout, retrying for the
    // retry time. HRD_* status: HRD_ERR_TLS_REFUSED, within about a second, when a TLS handshake
    // cannot work (an ERROR line names the cause).
    int32_t Connect(const ClientOptions& options);
    // What a registration handed out: the service run, the client's id and secret. Later calls
    // carry run and secret (publish streams the id too), so that the service knows them for this
    // client's.
    void SetRegistration(uint64_t run, uint32_t client_id, const std::string& secret)
    {
        std::lock_guard lock(registrationMutex_);
        run_ = run;
        clientId_ = client_id;
        secret_ = secret;
        ++registration_;
    }

    // Called when a call finds the registration stale (the service restarted, or a new leader
    // took over): the owner registers again at once. Set once, before calls are made.
    void SetStaleRegistrationHook(std::function<void()> hook) { staleRegistration_ = std::move(hook); }

    // The address (host:port) calls go to now.
    std::string Address()
    {
        std::lock_guard lock(stubMutex_);
        return address_;
    }

    template <typename Request, typename Reply>
    using Method = grpc::Status (meta::MetaService::Stub::*)(grpc::ClientContext*, const Request&, Reply*);

    // failure: when given, a failed call's reason goes there instead of an ERROR line (for
    // callers that report repeated failures themselves).
    template <typename Request, typename Reply>
    int32_t Call(Method<Request, Reply> method, const Request& request, Reply& reply, const char* name,
                 std::string* failure = nullptr)
    {
        const uint64_t give_up = NowMsForRetry() + retryMs_;
        for (uint32_t attempt = 0;; ++attempt) {
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs_));
            AddRegistration(context);
            const std::shared_ptr<meta::MetaService::Stub> stub = CurrentStub();
            grpc::Status status = Responsive(stub) ? ((*stub).*method)(&context, request, &reply) : kSilent;
            if (status.ok()) {
                return HRD_OK;
            }
            if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
                suspect_.store(stub.get());
            }
            if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
                FindLeader();
                if (NowMsForRetry() < give_up) {
                    BackOff(attempt);
                    continue;
                }
            } else if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
                // A service that does not answer may be a paused or cut-off leader: the next call
                // goes to whichever service leads by then. This one may have been applied: it is
                // not retried.
                FindLeader();
            }
            return Failed(name, status, failure);
        }
    }

    // Call, then the reply's own status: the first failure of the two. A refusal by the service
    // goes to failure as its status name when failure is given.
    template <typename Request, typename Reply>
    int32_t CallChecked(Method<Request, Reply> method, const Request& request, Reply& reply, const char* name,
                        std::string* failure = nullptr)
    {
        const int32_t status = Call(method, request, reply, name, failure);
        if (status != HRD_OK || reply.status() == HRD_OK) {
            return status;
        }
        if (failure != nullptr) {
            *failure = hrd_status_name(reply.status());
        }
        return reply.status();
    }

    // PutPublish over this channel's publish stream, opened (again) as needed: the same deadline,
    // refusals and statuses as Call. A request the service cannot have seen (the stream had
    // ended, or reached no service) goes as a plain call, which retries as every call does; so
    // does the publish of a thread that finds the stream busy with another thread's.
    int32_t Publish(const meta::PutPublishRequest& request, meta::PutPublishReply& reply);

private:
    // A service whose last call ran into its deadline (paused, or cut off) is asked for its
    // health, briefly, before the next call goes there: a silent one is treated as unreachable
    // (the leader is looked up again and the call retried), so that later calls do not each wait
    // out their whole deadline on it.
    bool Responsive(const std::shared_ptr<meta::MetaService::Stub>& stub);
    static const grpc::Status kSilent;
    std::atomic<const meta::MetaService::Stub*> suspect_{nullptr};

    static uint64_t NowMsForRetry();
    void AddRegistration(grpc::ClientContext& context);
    // The metadata AddRegistration adds, and which registration it belongs to.
    PublishStream::Metadata RegistrationMetadata(uint64_t& registration);
    std::shared_ptr<meta::MetaService::Stub> CurrentStub();
    // With a config store: points the channel at the leader it names. HRD_OK when one is named.
    int32_t FindLeader();
    void UseAddress(const std::string& address);
    static void BackOff(uint32_t attempt);
    // After a failed call at Connect: whether a direct handshake with the service shows that TLS
    // keeps it out (this end's or the service's setting or certificates), with an ERROR line
    // naming the cause.
    bool TlsRefused(const ClientOptions& options);
    int32_t Failed(const char* name, const grpc::Status& status, std::string* failure) const;

    std::shared_ptr<grpc::ChannelCredentials> credentials_;
    std::function<void()> staleRegistration_;
    std::unique_ptr<ha::EtcdClient> configStore_;
    std::mutex stubMutex_;  // guards address_ and stub_; taken only to copy or swap them
    std::string address_;
    std::shared_ptr<meta::MetaService::Stub> stub_;
    std::mutex findMutex_;  // one leader lookup at a time
    uint32_t timeoutMs_ = 5000;
    uint32_t retryMs_ = 0;
    std::mutex registrationMutex_;  // guards run_, clientId_, secret_ and registration_: a call carries one registration's pair
    uint64_t run_ = 0;
    std::string secret_;
    uint32_t clientId_ = 0;
    uint64_t registration_ = 0;  // counts SetRegistration calls: a stream carries one registration

    std::mutex streamMutex_;  // one publish on the stream at a time; guards the stream_* fields
    std::unique_ptr<PublishStream> stream_;
    std::shared_ptr<meta::MetaService::Stub> streamStub_;  // the stub (leader) it was opened on
    uint64_t streamRegistration_ = 0;
    uint64_t streamRenewAtMs_ = 0;
    uint64_t streamUsedMs_ = 0;  // the last publish over the stream
};

}  // namespace hoard::client
