#include "client/meta_channel.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/clock.h"
#include "support/log.h"

namespace hoard::client {
namespace {

bool ReadFile(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        HLOG_ERROR("cannot read '%s'", path.c_str());
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

}  // namespace

uint64_t MetaChannel::NowMsForRetry() { return NowMs(); }

void MetaChannel::BackOff(uint32_t attempt)
{
    // Bounded pause between attempts at an unreachable service: 20 ms doubling to 200 ms.
    const uint32_t ms = std::min<uint32_t>(20u << std::min<uint32_t>(attempt, 4u), 200u);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int32_t MetaChannel::Failed(const char* name, const grpc::Status& status) const
{
    HLOG_ERROR("meta service call %s failed: %s (%d)", name, status.error_message().c_str(),
               static_cast<int>(status.error_code()));
    if (status.error_code() == grpc::StatusCode::FAILED_PRECONDITION) {
        return HRD_ERR_NOT_CONNECTED;  // registered with an earlier run: Close and Setup again
    }
    return status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ? HRD_ERR_TIMEOUT : HRD_ERR_RPC;
}

int32_t MetaChannel::Connect(const ClientOptions& options)
{
    timeoutMs_ = options.timeout_ms;
    retryMs_ = options.retry_ms;
    std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
    if (options.tls) {
        grpc::SslCredentialsOptions ssl;
        if (!ReadFile(options.tls_ca_path, ssl.pem_root_certs)) {
            return HRD_ERR_INVALID_ARGUMENT;
        }
        if (!options.tls_cert_path.empty() && (!ReadFile(options.tls_cert_path, ssl.pem_cert_chain) ||
                                                !ReadFile(options.tls_key_path, ssl.pem_private_key))) {
            return HRD_ERR_INVALID_ARGUMENT;
        }
        credentials = grpc::SslCredentials(ssl);
    }
    grpc::ChannelArguments args;
    // A restarted service is found again within a second, not after gRPC's minutes-long backoff.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    args.SetMaxReceiveMessageSize(256 << 20);
    args.SetMaxSendMessageSize(256 << 20);
    // Each client its own connection, even when several live in one process.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Call() retries an unreachable service itself; gRPC's own retries would only keep a copy
    // of every request for replay on each call.
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    channel_ = grpc::CreateCustomChannel(options.meta.HostPort(), credentials, args);
    stub_ = meta::MetaService::NewStub(channel_);

    const uint64_t give_up = NowMs() + options.retry_ms;
    for (uint32_t attempt = 0;; ++attempt) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs_));
        context.set_wait_for_ready(true);
        meta::HealthRequest request;
        meta::HealthReply reply;
        const grpc::Status status = stub_->Health(&context, request, &reply);
        if (status.ok()) {
            return HRD_OK;
        }
        if (NowMs() >= give_up) {
            HLOG_ERROR("meta service at %s not reachable within %u ms (+%u ms of retries): %s",
                       options.meta.HostPort().c_str(), timeoutMs_, retryMs_,
                       status.error_message().c_str());
            return status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ? HRD_ERR_TIMEOUT
                                                                              : HRD_ERR_RPC;
        }
        BackOff(attempt);
    }
}

}  // namespace hoard::client
