/*
 * Connects the meta store and its service to etcd-backed leader election and persistence. Open
 * builds the etcd client, then a LeaderElection and a MetaPersister on it, and hooks them into the
 * store as its journal and change gate and into the service for removal sync. Start starts the
 * persister and then the election. On election, TakeOver rebuilds the store from etcd under the
 * new fence; on loss, GiveUp drops all local state. Stop undoes Start and detaches the journal.
 */
#include "ha/high_availability.h"

#include <cstdlib>

#include "ha/ha_keys.h"
#include "records/text_field.h"
#include "support/log.h"
#include "support/env_number.h"

namespace hoard::ha {
namespace {

template <std::size_t K>
std::string Field(const char (&field)[K])
{
    // The string takes the length TextFieldLength reports for the fixed-size array, so it does not
    // depend on finding a terminator.
    return std::string(field, vor::hrd::TextFieldLength(field));
}

}  // namespace

ConfigStoreOptions ConfigStoreFrom(const hrd_meta_service_config_t& config)
{
    ConfigStoreOptions options;
    options.url = Field(config.config_store_url);
    options.tls = config.config_store_tls_enable;
    options.tls_ca_path = Field(config.config_store_tls_ca_path);
    options.tls_cert_path = Field(config.config_store_tls_cert_path);
    options.tls_key_path = Field(config.config_store_tls_key_path);
    // The call deadline comes from HOARD_CONFIG_STORE_TIMEOUT_MS and not from the config struct.
    options.timeout_ms = static_cast<uint32_t>(EnvNumber("HOARD_CONFIG_STORE_TIMEOUT_MS", 2000, 50, UINT32_MAX));
    return options;
}

bool SyncPutsFromEnvironment()
{
    const char* value = std::getenv("HOARD_HA_SYNC_PUTS");
    // Only the exact value "1" turns sync puts on; "10", "true" or an empty value leave them off.
    return value != nullptr && value[0] == '1' && value[1] == '\0';
}

HighAvailability::HighAvailability(meta::MetaStore& store, GuardedService& service)
    : store_(store), service_(service)
{
}

HighAvailability::~HighAvailability() { Stop(); }

int32_t HighAvailability::Open(const hrd_meta_service_config_t& config)
{
    const int32_t status = etcd_.Open(ConfigStoreFrom(config));
    if (status != HRD_OK) {
        return status;
    }
    ElectionOptions options;
    options.key = kLeaderKey;
    options.lease_ttl_s = static_cast<int64_t>(EnvNumber("HOARD_HA_LEASE_TTL_S", 5, 1, 3600));
    LeaderElection::Callbacks callbacks;
    callbacks.elected = [this](int64_t fence) { return TakeOver(fence); };
    callbacks.lost = [this] { GiveUp(); };
    election_ = std::make_unique<LeaderElection>(etcd_, options, std::move(callbacks));
    // The persister is given the fence only while this service leads and 0 otherwise, and on
    // failure it can tell the election that leadership was lost.
    persister_ = std::make_unique<MetaPersister>(
        etcd_, store_, [this] { return election_->IsLeader() ? election_->Fence() : 0; },
        [this] { election_->Lost(); });
    store_.SetJournal(persister_.get());
    // Changes callers see are applied only while the lease surely holds.
    store_.SetChangeGate([this] { return election_->IsLeader(); });
    // Removal sync waits up to two call deadlines: with the default 2000 ms, 4000 ms.
    const uint64_t sync_ms = 2ull * etcd_.timeout_ms();
    service_.SetRemovalSync([this, sync_ms] { return persister_->WaitDurable(sync_ms); });
    service_.SetSyncPuts(SyncPutsFromEnvironment());
    return HRD_OK;
}

void HighAvailability::Start(const std::string& address)
{
    persister_->Start();
    election_->Start(address);
}

void HighAvailability::Stop()
{
    // Null checks let Stop run from the destructor even when Open failed or never ran.
    if (election_) {
        election_->Stop();
    }
    if (persister_) {
        persister_->Stop();
        // The store stops journaling only once the persister has stopped.
        store_.SetJournal(nullptr);
    }
}

bool HighAvailability::TakeOver(int64_t fence)
{
    // Local state is dropped before loading, so nothing from before this election mixes with what
    // etcd holds.
    persister_->Clear();
    store_.Reset();
    std::vector<meta::MetaStore::RecoveredObject> objects;
    std::vector<uint64_t> clients;
    if (persister_->Load(objects) != HRD_OK || persister_->LoadClients(clients) != HRD_OK) {
        // On a load failure the store stays empty and false is returned to the election.
        return false;
    }
    store_.Recover(std::move(objects), std::move(clients), fence);
    service_.NewRun();
    return true;
}

void HighAvailability::GiveUp()
{
    // What this service knew may be changed by the next leader: nothing of it is kept.
    persister_->Clear();
    store_.Reset();
    service_.NewRun();
}

}  // namespace hoard::ha
