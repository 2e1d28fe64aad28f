#include "client/meta_channel.h"

#include <algorithm>
#include <thread>

#include "ha/ha_keys.h"
#include "support/call_limits.h"
#include "tls/tls_probe.h"
#include "support/clock.h"
#include "support/log.h"

namespace hoard::client {

namespace {
// How long a publish stream lives at most; it is replaced after half of it.
constexpr uint64_t kStreamLifeMs = 10 * 60 * 1000;
// A stream unused this long is replaced before the next publish: the service ends streams that
// idle (by default after a minute, StreamLimits), and one it ended may take a request with it.
constexpr uint64_t kStreamIdleMs = 20 * 1000;
// Connect: the first health call's time, and the direct handshake's after a failed call.
constexpr uint32_t kFirstTryMs = 500;
constexpr uint32_t kProbeMs = 1000;
}  // namespace

uint64_t MetaChannel::NowMsForRetry() { return NowMs(); }

const grpc::Status MetaChannel::kSilent(grpc::StatusCode::UNAVAILABLE,
                                        "the meta service did not answer its last call nor a health check in time");

bool MetaChannel::Responsive(const std::shared_ptr<meta::MetaService::Stub>& stub)
{
    if (!configStore_ || suspect_.load() != stub.get()) {
        return true;  // without a config store there is no other service to turn to
    }
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(std::min<uint32_t>(timeoutMs_, 500)));
    meta::HealthReply reply;
    if (!stub->Health(&context, meta::HealthRequest(), &reply).ok()) {
        return false;
    }
    const meta::MetaService::Stub* expected = stub.get();
    suspect_.compare_exchange_strong(expected, nullptr);
    return true;
}

void MetaChannel::BackOff(uint32_t attempt)
{
    // Bounded pause between attempts at an unreachable service: 20 ms doubling to 200 ms.
    const uint32_t ms = std::min<uint32_t>(20u << std::min<uint32_t>(attempt, 4u), 200u);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int32_t MetaChannel::Failed(const char* name, const grpc::Status& status, std::string* failure) const
{
    if (failure != nullptr) {
        *failure = status.error_message() + " (" + std::to_string(static_cast<int>(status.error_code())) + ")";
    } else {
        HLOG_ERROR("meta service call %s failed: %s (%d)", name, status.error_message().c_str(),
                   static_cast<int>(status.error_code()));
    }
    if (status.error_code() == grpc::StatusCode::FAILED_PRECONDITION) {
        if (staleRegistration_) {
            staleRegistration_();
        }
        return HRD_ERR_NOT_CONNECTED;  // registered with an earlier run: registering again
    }
    return status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ? HRD_ERR_TIMEOUT : HRD_ERR_RPC;
}

void MetaChannel::AddRegistration(grpc::ClientContext& context)
{
    std::lock_guard lock(registrationMutex_);
    if (run_ != 0) {
        context.AddMetadata(kServiceRunMetadata, std::to_string(run_));
    }
    if (!secret_.empty()) {
        context.AddMetadata(kClientSecretMetadata, secret_);
    }
}

PublishStream::Metadata MetaChannel::RegistrationMetadata(uint64_t& registration)
{
    std::lock_guard lock(registrationMutex_);
    registration = registration_;
    PublishStream::Metadata metadata;
    if (run_ != 0) {
        metadata.emplace_back(kServiceRunMetadata, std::to_string(run_));
    }
    if (!secret_.empty()) {
        metadata.emplace_back(kClientSecretMetadata, secret_);
    }
    if (clientId_ != 0) {
        metadata.emplace_back(kClientIdMetadata, std::to_string(clientId_));
    }
    return metadata;
}

std::shared_ptr<meta::MetaService::Stub> MetaChannel::CurrentStub()
{
    std::lock_guard lock(stubMutex_);
    return stub_;
}

void MetaChannel::UseAddress(const std::string& address)
{
    {
        std::lock_guard lock(stubMutex_);
        if (stub_ && address == address_) {
            return;
        }
    }
    grpc::ChannelArguments args;
    // A restarted service is found again within a second, not after gRPC's minutes-long backoff.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    // The service's limits: a larger message would be refused there anyway.
    args.SetMaxReceiveMessageSize(kMaxCallMessageBytes);
    args.SetMaxSendMessageSize(kMaxCallMessageBytes);
    // Each client its own connection, even when several live in one process.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Call() retries an unreachable service itself; gRPC's own retries would only keep a copy
    // of every request for replay on each call.
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    std::shared_ptr<meta::MetaService::Stub> stub =
        meta::MetaService::NewStub(grpc::CreateCustomChannel(address, credentials_, args));
    std::lock_guard lock(stubMutex_);
    if (!address_.empty()) {
        HLOG_WARN("meta service leader now at %s (was %s)", address.c_str(), address_.c_str());
    }
    address_ = address;
    stub_ = std::move(stub);
}

int32_t MetaChannel::FindLeader()
{
    if (!configStore_) {
        return HRD_ERR_NOT_FOUND;
    }
    std::lock_guard lock(findMutex_);
    std::string address;
    bool found = false;
    const int32_t status = configStore_->Get(ha::kLeaderKey, address, found);
    if (status != HRD_OK) {
        return status;
    }
    if (!found || address.empty()) {
        HLOG_ERROR("no meta service leads at the moment (config store key %s absent)", ha::kLeaderKey);
        return HRD_ERR_NOT_FOUND;
    }
    UseAddress(address);
    return HRD_OK;
}

int32_t MetaChannel::Publish(const meta::PutPublishRequest& request, meta::PutPublishReply& reply)
{
    std::unique_lock lock(streamMutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return Call(&meta::MetaService::Stub::PutPublish, request, reply, "PutPublish");
    }
    const std::shared_ptr<meta::MetaService::Stub> stub = CurrentStub();
    if (configStore_ && suspect_.load() == stub.get()) {
        lock.unlock();
        return Call(&meta::MetaService::Stub::PutPublish, request, reply, "PutPublish");  // asks its health first
    }
    uint64_t registration = 0;
    PublishStream::Metadata metadata = RegistrationMetadata(registration);
    const uint64_t now = NowMs();
    if (!stream_ || !stream_->Usable() || stub != streamStub_ || registration != streamRegistration_ ||
        now >= streamRenewAtMs_ || now - streamUsedMs_ >= kStreamIdleMs) {
        // A new leader or registration needs a new stream; an old one is replaced well before
        // gRPC would end it mid-request.
        stream_.reset();
        stream_ = std::make_unique<PublishStream>(*stub, metadata, std::chrono::milliseconds(kStreamLifeMs));
        streamStub_ = stub;
        streamRegistration_ = registration;
        streamRenewAtMs_ = now + kStreamLifeMs / 2;
    }
    streamUsedMs_ = now;
    bool sent = false;
    const grpc::Status status = stream_->Exchange(request, reply, std::chrono::milliseconds(timeoutMs_), sent);
    if (status.ok()) {
        return HRD_OK;
    }
    stream_.reset();
    lock.unlock();
    if (!sent || status.error_code() == grpc::StatusCode::UNAVAILABLE ||
        status.error_code() == grpc::StatusCode::UNIMPLEMENTED ||
        status.error_code() == grpc::StatusCode::UNAUTHENTICATED ||
        status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ||
        status.error_code() == grpc::StatusCode::CANCELLED) {
        // Unreachable, not leading, or the stream refused (its caller unproven, or too many
        // streams open: refused before the first read) or ended for idling (before the request
        // was served), as a plain call would have found:
        // that call finds the leader and retries. A lost reply after the service applied the
        // request leaves the same doubt as a plain call's.
        reply.Clear();
        return Call(&meta::MetaService::Stub::PutPublish, request, reply, "PutPublish");
    }
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
        suspect_.store(stub.get());  // as Call does: the next call asks its health first
        FindLeader();
    }
    return Failed("PutPublish", status, nullptr);
}

bool MetaChannel::TlsRefused(const ClientOptions& options)
{
    Endpoint endpoint;
    const std::string address = Address();
    if (address.empty() || !ParseEndpoint(address, endpoint, false, "meta service address")) {
        return false;
    }
    const TlsProbeResult probe = ProbeTls(endpoint, options.tls ? &options.tls_material : nullptr, kProbeMs);
    if (probe.kind != TlsProbeResult::kRefused) {
        return false;
    }
    HLOG_ERROR("meta service at %s refused the TLS handshake: %s", address.c_str(), probe.cause.c_str());
    return true;
}

int32_t MetaChannel::Connect(const ClientOptions& options)
{
    timeoutMs_ = options.timeout_ms;
    retryMs_ = options.retry_ms;
    credentials_ = grpc::InsecureChannelCredentials();
    if (options.tls) {
        grpc::SslCredentialsOptions ssl;
        ssl.pem_root_certs = options.tls_material.ca;
        ssl.pem_cert_chain = options.tls_material.cert;
        ssl.pem_private_key = options.tls_material.key;
        credentials_ = grpc::SslCredentials(ssl);
    }
    if (!options.config_store.url.empty()) {
        configStore_ = std::make_unique<ha::EtcdClient>();
        const int32_t status = configStore_->Open(options.config_store);
        if (status != HRD_OK) {
            return status;
        }
    } else {
        UseAddress(options.meta.HostPort());
    }

    const uint64_t started = NowMs();
    const uint64_t give_up = started + options.retry_ms;
    // The first attempt starts with a short look: when that fails, a direct handshake tells at
    // once whether TLS is what keeps the channel down (gRPC would only wait for its deadline);
    // else the attempt goes on for the rest of its time.
    bool looked = timeoutMs_ <= kFirstTryMs;
    for (uint32_t attempt = 0;;) {
        grpc::Status status(grpc::StatusCode::UNAVAILABLE, "no leader named in the config store");
        bool serving = false;
        const bool short_try = !looked;
        uint64_t wait_ms = timeoutMs_;
        if (short_try) {
            wait_ms = kFirstTryMs;
        } else if (attempt == 0) {
            wait_ms = std::max<uint64_t>(started + timeoutMs_ - std::min(NowMs(), started + timeoutMs_), 1);
        }
        if (!configStore_ || FindLeader() == HRD_OK) {
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(wait_ms));
            context.set_wait_for_ready(true);
            meta::HealthRequest request;
            meta::HealthReply reply;
            status = CurrentStub()->Health(&context, request, &reply);
            // A service that does not lead (high availability) answers, but NOT_SERVING.
            serving = status.ok() && (reply.status() == meta::HealthReply::SERVING || !configStore_);
        }
        if (serving) {
            return HRD_OK;
        }
        if (!status.ok() && TlsRefused(options)) {
            return HRD_ERR_TLS_REFUSED;
        }
        if (short_try) {
            looked = true;  // the same attempt goes on
            continue;
        }
        if (NowMs() >= give_up) {
            std::string where;
            {
                std::lock_guard lock(stubMutex_);
                where = address_.empty() ? options.config_store.url : address_;
            }
            HLOG_ERROR("meta service at %s not reachable: %u attempt(s) in %llu ms (each up to %u ms, new ones "
                       "for %u ms): %s",
                       where.c_str(), attempt + 1, static_cast<unsigned long long>(NowMs() - started), timeoutMs_,
                       retryMs_, status.ok() ? "not leading" : status.error_message().c_str());
            return status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ? HRD_ERR_TIMEOUT : HRD_ERR_RPC;
        }
        BackOff(attempt++);
    }
}

}  // namespace hoard::client
