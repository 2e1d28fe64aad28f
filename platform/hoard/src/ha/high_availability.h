// HighAvailability: a meta service started with ha_enable. It listens at once but serves only
// while it leads the meta services that share its config_store_url (see LeaderElection); the
// others answer "not the leader". The leader records its finished objects in etcd (see
// MetaPersister); a new leader starts from a clean store and a new run id, so clients register
// again, loads those records and takes each object back when a segment holding it is mounted
// again (see meta_store_recovery.cpp). Removals and registrations are answered once durable;
// finished puts too with HOARD_HA_SYNC_PUTS=1 (else within the journal's flush time).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ha/etcd_client.h"
#include "ha/leader_election.h"
#include "ha/meta_persister.h"
#include "hoard/hrd_records.h"
#include "meta/meta_store.h"

namespace hoard::ha {

// The etcd side of a meta service configuration: url, TLS files, call deadline
// (HOARD_CONFIG_STORE_TIMEOUT_MS, default 2000).
ConfigStoreOptions ConfigStoreFrom(const hrd_meta_service_config_t& config);
// HOARD_HA_SYNC_PUTS=1: a put is answered once its record is durable (group commit).
bool SyncPutsFromEnvironment();

// What high availability asks of the RPC service it guards; the service implements it, so this
// folder stays below the one that wires the service.
class GuardedService {
public:
    virtual ~GuardedService() = default;
    // Removals and registrations are answered once `sync` says their records are durable.
    virtual void SetRemovalSync(std::function<bool()> sync) = 0;
    // Finished puts wait for their records too.
    virtual void SetSyncPuts(bool sync) = 0;
    // A new leadership: clients must register again.
    virtual void NewRun() = 0;
};

class HighAvailability {
public:
    HighAvailability(meta::MetaStore& store, GuardedService& service);
    ~HighAvailability();
    HighAvailability(const HighAvailability&) = delete;
    HighAvailability& operator=(const HighAvailability&) = delete;

    // Opens the config store (HRD_ERR_INVALID_ARGUMENT for a bad url or TLS file) and prepares
    // the election, before the server starts. The election lease's TTL is HOARD_HA_LEASE_TTL_S
    // seconds (default 5).
    int32_t Open(const hrd_meta_service_config_t& config);
    // Joins the election, publishing address (host:port) when elected.
    void Start(const std::string& address);
    void Stop();
    bool Serving() const { return election_ && election_->IsLeader(); }
    // For /health: the leader's address when known, and whether etcd answered lately.
    std::string LeaderAddress() const { return election_ ? election_->LeaderAddress() : std::string(); }
    bool ConfigStoreReachable() const { return election_ && election_->ConfigStoreReachable(); }

private:
    bool TakeOver(int64_t fence);
    void GiveUp();

    meta::MetaStore& store_;
    GuardedService& service_;
    EtcdClient etcd_;
    std::unique_ptr<MetaPersister> persister_;
    std::unique_ptr<LeaderElection> election_;
};

}  // namespace hoard::ha
