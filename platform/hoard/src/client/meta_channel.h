// MetaChannel: the client's connection to the meta service. Every call carries a deadline of
// the configured timeout; a call that finds the service unreachable is retried until the retry
// time is spent. Transport failures become HRD_ERR_TIMEOUT or HRD_ERR_RPC with an ERROR line.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "client/client_options.h"
#include "support/service_run.h"
#include "support/meta_proto.h"

namespace hoard::client {

class MetaChannel {
public:
    // Opens the channel and waits for a health answer within the timeout, retrying for the
    // retry time. HRD_* status.
    int32_t Connect(const ClientOptions& options);
    // The service run this client registered with; later calls carry it.
    void SetServiceRun(uint64_t run) { run_.store(run); }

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
            if (const uint64_t run = run_.load(); run != 0) {
                context.AddMetadata(kServiceRunMetadata, std::to_string(run));
            }
            const grpc::Status status = ((*stub_).*method)(&context, request, &reply);
            if (status.ok()) {
                return HRD_OK;
            }
            if (status.error_code() == grpc::StatusCode::UNAVAILABLE && NowMsForRetry() < give_up) {
                BackOff(attempt);
                continue;
            }
            return Failed(name, status, failure);
        }
    }

private:
    static uint64_t NowMsForRetry();
    static void BackOff(uint32_t attempt);
    int32_t Failed(const char* name, const grpc::Status& status, std::string* failure) const;

    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<meta::MetaService::Stub> stub_;
    uint32_t timeoutMs_ = 5000;
    uint32_t retryMs_ = 0;
    std::atomic<uint64_t> run_{0};
};

}  // namespace hoard::client
