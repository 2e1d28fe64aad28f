// EtcdClient: the calls the store makes to etcd (its v3 gRPC API), each with a deadline.
//
// The configured endpoints are tried in turn: a call that finds its endpoint unreachable moves
// on to the next one, at most once around the list, all within the one deadline; its channel is
// opened afresh (at most once a second), as gRPC can keep waiting on a connection that a
// starting etcd accepted before it served. Failures come
// back as HRD_ERR_TIMEOUT (deadline passed) or HRD_ERR_RPC, with an ERROR line.
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "etcd_rpc.grpc.pb.h"
#include "etcd_rpc.pb.h"
#include "ha/config_store_options.h"

namespace hoard::ha {

class EtcdClient {
public:
    // Checks the url and the TLS files and opens channels (no network traffic yet). HRD_* status.
    int32_t Open(const ConfigStoreOptions& options);

    // The value of key: found false when absent.
    int32_t Get(const std::string& key, std::string& value, bool& found, int64_t* create_revision = nullptr);
    // Every key-value pair whose key starts with prefix, in key order, fetched in pages.
    int32_t List(const std::string& prefix, std::vector<mvccpb::KeyValue>& out);
    int32_t Txn(const etcdserverpb::TxnRequest& request, etcdserverpb::TxnResponse& reply);
    int32_t LeaseGrant(int64_t ttl_s, int64_t& id, int64_t& granted_ttl_s);
    // One keep-alive round: ttl_s is what is left afterwards (0 or less: the lease is gone).
    int32_t LeaseKeepAlive(int64_t id, int64_t& ttl_s);
    int32_t LeaseRevoke(int64_t id);

    uint32_t timeout_ms() const { return options_.timeout_ms; }

    // The first key after every key that starts with prefix (etcd's range end of a prefix).
    static std::string PrefixEnd(const std::string& prefix);

private:
    struct Stubs {
        std::shared_ptr<etcdserverpb::KV::Stub> kv;
        std::shared_ptr<etcdserverpb::Lease::Stub> lease;
    };
    struct Endpoint {
        std::string target;
        Stubs stubs;             // guarded by mutex_
        uint64_t built_ms = 0;   // guarded by mutex_
    };
    void Build(Endpoint& endpoint);  // under mutex_
    template <typename Attempt>
    int32_t WithFailover(const char* name, Attempt attempt);

    ConfigStoreOptions options_;
    std::shared_ptr<grpc::ChannelCredentials> credentials_;
    std::vector<std::unique_ptr<Endpoint>> endpoints_;
    std::mutex mutex_;
    size_t current_ = 0;  // guarded by mutex_
};

}  // namespace hoard::ha
