/*
 * Wraps etcd's v3 KV and Lease gRPC services behind calls that each share one deadline and fail
 * over across the endpoints parsed from the config store url. Open parses the endpoints, builds
 * credentials and one channel per endpoint; every call then goes through WithFailover, which
 * starts at the endpoint that last succeeded (current_) and moves on only when a member is
 * unavailable. Stubs and build times are read and replaced under mutex_, so a channel can be
 * rebuilt while other threads still hold the old stubs. Open must run before any call, or calls
 * report HRD_ERR_NOT_CONNECTED.
 */
#include "ha/etcd_client.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "records/config_store_url.h"
#include "support/clock.h"
#include "support/log.h"

namespace hoard::ha {
namespace {

// Reads the whole file in binary mode, so PEM bytes are kept exactly; a file that cannot be opened
// is logged with its path and gives false.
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

// Most keys a single List request returns: 2500 keys under a prefix take three requests.
constexpr int64_t kPageSize = 1000;

}  // namespace

// Increments the last byte that is below 0xff and drops any 0xff bytes after it: "abc" gives
// "abd", "a\xff" gives "b". An empty or all-0xff prefix has no such key, so "\0" is returned,
// which etcd reads as every key from the start key on.
std::string EtcdClient::PrefixEnd(const std::string& prefix)
{
    std::string end = prefix;
    while (!end.empty()) {
        if (static_cast<unsigned char>(end.back()) < 0xff) {
            end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
            return end;
        }
        end.pop_back();
    }
    return std::string(1, '\0');  // every key
}

// Endpoint indexes are read from 0 upward until the parser reports NOT_FOUND; any malformed entry
// rejects the whole url before any endpoint is replaced.
int32_t EtcdClient::Open(const ConfigStoreOptions& options)
{
    options_ = options;
    std::vector<std::string> targets;
    bool tls = options.tls;
    for (size_t i = 0;; ++i) {
        char host[1024];
        uint16_t port = 0;
        bool secure = false;
        const int32_t status =
            hrd_config_store_endpoint(options.url.c_str(), i, host, sizeof host, &port, &secure);
        if (status == HRD_ERR_NOT_FOUND) {
            break;
        }
        if (status != HRD_OK) {
            HLOG_ERROR("config_store_url '%s' is not a comma-separated list of host:port, "
                       "http://host:port or https://host:port", options.url.c_str());
            return HRD_ERR_INVALID_ARGUMENT;
        }
        tls = tls || secure;
        targets.push_back(std::string(host) + ":" + std::to_string(port));
    }
    std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
    if (tls) {
        grpc::SslCredentialsOptions ssl;
        // With no CA path, pem_root_certs stays empty and gRPC uses its default roots.
        if (!options.tls_ca_path.empty() && !ReadFile(options.tls_ca_path, ssl.pem_root_certs)) {
            return HRD_ERR_INVALID_ARGUMENT;
        }
        // A client certificate needs its key: when a cert path is set, both files must be readable
        // or Open fails.
        if (!options.tls_cert_path.empty() && (!ReadFile(options.tls_cert_path, ssl.pem_cert_chain) ||
                                                !ReadFile(options.tls_key_path, ssl.pem_private_key))) {
            return HRD_ERR_INVALID_ARGUMENT;
        }
        credentials = grpc::SslCredentials(ssl);
    }
    credentials_ = credentials;
    // Endpoints are replaced under the lock because Build requires mutex_ and calls on other
    // threads copy stubs under it.
    std::lock_guard lock(mutex_);
    endpoints_.clear();
    for (const std::string& target : targets) {
        auto endpoint = std::make_unique<Endpoint>();
        endpoint->target = target;
        Build(*endpoint);
        endpoints_.push_back(std::move(endpoint));
    }
    return HRD_OK;
}

void EtcdClient::Build(Endpoint& endpoint)
{
    grpc::ChannelArguments args;
    // An etcd member that comes back is found again within a second.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1000);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    // A local subchannel pool keeps this channel's connections from being shared with other
    // channels, so a rebuilt channel really connects anew.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(endpoint.target, credentials_, args);
    endpoint.stubs.kv = etcdserverpb::KV::NewStub(channel);
    endpoint.stubs.lease = etcdserverpb::Lease::NewStub(channel);
    // Records when the channel was built; WithFailover rebuilds an endpoint only when at least
    // 1000 ms have passed since this time.
    endpoint.built_ms = NowMs();
}

template <typename Attempt>
int32_t EtcdClient::WithFailover(const char* name, Attempt attempt)
{
    if (endpoints_.empty()) {
        HLOG_ERROR("etcd %s: no config store opened", name);
        return HRD_ERR_NOT_CONNECTED;
    }
    // The deadline is fixed once, so every endpoint tried shares it rather than each getting
    // timeout_ms.
    const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(options_.timeout_ms);
    size_t first = 0;
    {
        std::lock_guard lock(mutex_);
        first = current_;
    }
    grpc::Status status;
    // Tries each endpoint at most once, starting at current_: with three endpoints and current_ 1,
    // the order is 1, 2, 0.
    for (size_t n = 0; n < endpoints_.size(); ++n) {
        const size_t index = (first + n) % endpoints_.size();
        Stubs stubs;
        {
            std::lock_guard lock(mutex_);
            // The stubs are copied under the lock; the shared_ptrs keep this attempt's stubs alive
            // even if another thread rebuilds the endpoint meanwhile.
            stubs = endpoints_[index]->stubs;
        }
        grpc::ClientContext context;
        context.set_deadline(deadline);
        status = attempt(stubs, context);
        if (status.ok()) {
            std::lock_guard lock(mutex_);
            // The endpoint that answered becomes the first one the next call tries.
            current_ = index;
            return HRD_OK;
        }
        // Errors other than UNAVAILABLE and DEADLINE_EXCEEDED come from a member that answered, so
        // they are returned without trying another member.
        if (status.error_code() != grpc::StatusCode::UNAVAILABLE &&
            status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) {
            break;
        }
        std::lock_guard lock(mutex_);
        // UNAVAILABLE moves on to the next endpoint after rebuilding this one, at most once a
        // second.
        if (NowMs() - endpoints_[index]->built_ms >= 1000) {
            Build(*endpoints_[index]);
        }
        if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
            // A member that does not answer (cut off, or a host that is down) takes the whole
            // deadline: the next call starts at the next member instead of waiting on it again.
            // This one may have been applied: it is not sent to another member.
            if (current_ == index) {
                current_ = (index + 1) % endpoints_.size();
            }
            break;
        }
    }
    HLOG_ERROR("etcd %s failed: %s (%d)", name, status.error_message().c_str(),
               static_cast<int>(status.error_code()));
    // Only a passed deadline maps to HRD_ERR_TIMEOUT; every other failure, including an
    // unavailable last endpoint, is HRD_ERR_RPC.
    return status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ? HRD_ERR_TIMEOUT : HRD_ERR_RPC;
}

int32_t EtcdClient::Get(const std::string& key, std::string& value, bool& found, int64_t* create_revision)
{
    etcdserverpb::RangeRequest request;
    request.set_key(key);
    etcdserverpb::RangeResponse reply;
    const int32_t status = WithFailover("Range", [&](Stubs& e, grpc::ClientContext& context) {
        return e.kv->Range(&context, request, &reply);
    });
    if (status != HRD_OK) {
        return status;
    }
    // Only the first pair is used; absent keys give an empty value and a create revision of 0.
    found = reply.kvs_size() > 0;
    value = found ? reply.kvs(0).value() : std::string();
    if (create_revision != nullptr) {
        *create_revision = found ? reply.kvs(0).create_revision() : 0;
    }
    return HRD_OK;
}

int32_t EtcdClient::List(const std::string& prefix, std::vector<mvccpb::KeyValue>& out)
{
    out.clear();
    const std::string end = PrefixEnd(prefix);
    std::string from = prefix;
    // Revision 0 asks for the latest state; after the first page it is pinned to that reply's
    // revision, so later writes do not mix into the listing.
    int64_t revision = 0;  // every page from the first page's snapshot
    for (;;) {
        etcdserverpb::RangeRequest request;
        request.set_key(from);
        request.set_range_end(end);
        request.set_limit(kPageSize);
        request.set_revision(revision);
        etcdserverpb::RangeResponse reply;
        const int32_t status = WithFailover("Range", [&](Stubs& e, grpc::ClientContext& context) {
            return e.kv->Range(&context, request, &reply);
        });
        if (status != HRD_OK) {
            return status;
        }
        revision = reply.header().revision();
        for (auto& kv : *reply.mutable_kvs()) {
            out.push_back(std::move(kv));
        }
        // The empty check also keeps out.back() from being read when nothing was returned.
        if (!reply.more() || out.empty()) {
            return HRD_OK;
        }
        // Appending a zero byte gives the smallest key after the last one seen, so the next page
        // neither repeats nor skips a key.
        from = out.back().key() + std::string(1, '\0');
    }
}

int32_t EtcdClient::Txn(const etcdserverpb::TxnRequest& request, etcdserverpb::TxnResponse& reply)
{
    return WithFailover("Txn", [&](Stubs& e, grpc::ClientContext& context) {
        return e.kv->Txn(&context, request, &reply);
    });
}

int32_t EtcdClient::LeaseGrant(int64_t ttl_s, int64_t& id, int64_t& granted_ttl_s)
{
    etcdserverpb::LeaseGrantRequest request;
    request.set_ttl(ttl_s);
    etcdserverpb::LeaseGrantResponse reply;
    const int32_t status = WithFailover("LeaseGrant", [&](Stubs& e, grpc::ClientContext& context) {
        return e.lease->LeaseGrant(&context, request, &reply);
    });
    if (status != HRD_OK) {
        return status;
    }
    // A reply that carries an error text or a zero id counts as refused, even though the RPC
    // itself succeeded.
    if (!reply.error().empty() || reply.id() == 0) {
        HLOG_ERROR("etcd refused a lease: %s", reply.error().c_str());
        return HRD_ERR_RPC;
    }
    id = reply.id();
    granted_ttl_s = reply.ttl();
    return HRD_OK;
}

int32_t EtcdClient::LeaseKeepAlive(int64_t id, int64_t& ttl_s)
{
    etcdserverpb::LeaseKeepAliveRequest request;
    request.set_id(id);
    etcdserverpb::LeaseKeepAliveResponse reply;
    const int32_t status = WithFailover("LeaseKeepAlive", [&](Stubs& e, grpc::ClientContext& context) {
        // One request and its answer on a stream of their own, all under the call's deadline.
        auto stream = e.lease->LeaseKeepAlive(&context);
        // When the write or read fails, Finish gives the reason; an ok finish without a reply
        // becomes UNAVAILABLE so the next member is tried.
        if (!stream->Write(request) || !stream->Read(&reply)) {
            stream->WritesDone();
            grpc::Status finished = stream->Finish();
            return finished.ok() ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "keep-alive stream ended")
                                 : finished;
        }
        stream->WritesDone();
        return stream->Finish();
    });
    // ttl_s is written only on success and keeps its old value otherwise.
    if (status == HRD_OK) {
        ttl_s = reply.ttl();
    }
    return status;
}

int32_t EtcdClient::LeaseRevoke(int64_t id)
{
    etcdserverpb::LeaseRevokeRequest request;
    request.set_id(id);
    etcdserverpb::LeaseRevokeResponse reply;
    return WithFailover("LeaseRevoke", [&](Stubs& e, grpc::ClientContext& context) {
        return e.lease->LeaseRevoke(&context, request, &reply);
    });
}

}  // namespace hoard::ha
