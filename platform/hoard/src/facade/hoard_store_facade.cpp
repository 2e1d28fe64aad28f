// HoardStore: the one file that crosses between the class interface (older std::string layout)
// and the store's inner code (default layout). Members convert strings and vectors into plain
// pointers, lengths and spans before they reach inner code, and never let an exception out.
//
// Each HoardStore holds only its virtual-table pointer: its client core lives in a registry keyed
// by the object's address, created by the constructor and freed by the destructor.
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hoard/hoard_store.h"
#include "inner/client_api.h"
#include "log/call_barrier.h"
#include "log/hrd_log.h"
#include "records/staged_key_info.h"

namespace vor::hrd {
namespace {

namespace core = ::hoard::client;

// Maps each HoardStore's address to its client core. Find takes the shared lock, so calls on
// stores run side by side, while Add and Take take the exclusive one.
class ClientRegistry {
public:
    // Overwrites any entry already under this address; the destructor's Take removes it, so a
    // later store at a reused address gets its own client.
    void Add(const HoardStore* store, core::ClientCore* client) {
        std::unique_lock lock(mutex_);
        clients_[store] = client;
    }
    // Removes the entry while returning it, so the client is handed out once: a second Take for
    // the same store returns null and nothing is freed twice.
    core::ClientCore* Take(const HoardStore* store) {
        std::unique_lock lock(mutex_);
        auto it = clients_.find(store);
        if (it == clients_.end()) {
            return nullptr;
        }
        core::ClientCore* client = it->second;
        clients_.erase(it);
        return client;
    }
    // Returns the pointer without ownership; the entry stays registered until Take.
    core::ClientCore* Find(const HoardStore* store) {
        std::shared_lock lock(mutex_);
        auto it = clients_.find(store);
        return it == clients_.end() ? nullptr : it->second;
    }

private:
    std::shared_mutex mutex_;
    std::unordered_map<const HoardStore*, core::ClientCore*> clients_;
};

ClientRegistry& Registry() {
    static ClientRegistry* registry = new ClientRegistry();  // outlives every static HoardStore
    return *registry;
}

// Shared answer when the constructor got no client: logs the call's name and returns
// HRD_ERR_OUT_OF_MEMORY, which batch members repeat into every key's slot.
int32_t NoClient(const char* call) {
    HRD_LOGE("%s: no store client (out of memory when the store was built)", call);
    return HRD_ERR_OUT_OF_MEMORY;
}

// The views point into the strings' own storage, so they stay valid only while keys is alive and
// unchanged; each member builds them and uses them within the same call.
std::vector<core::KeyView> Keys(const std::vector<std::string>& keys) {
    std::vector<core::KeyView> views;
    views.reserve(keys.size());
    for (const std::string& key : keys) {
        views.push_back({key.data(), key.size()});
    }
    return views;
}

core::KeyView Key(const std::string& key) { return {key.data(), key.size()}; }

// Passes both counts as they are; the two lists are not compared with each other here.
core::PiecesView Pieces(const std::vector<void*>& addresses, const std::vector<uint64_t>& sizes) {
    return {addresses.data(), addresses.size(), sizes.data(), sizes.size()};
}

// The view borrows preferredLocalServiceIDs' storage, so policy must outlive the call that takes
// the view.
core::PolicyView Policy(const ReplicateConfig& policy) {
    return {policy.replicaNum, policy.preferredLocalServiceIDs.data(),
            policy.preferredLocalServiceIDs.size()};
}

// A record with any status other than HRD_OK yields a default KeyInfo; otherwise the first
// blob_num entries of loc, type and gva fill the three lists in step, e.g. blob_num 2 gives two
// entries in each.
KeyInfo ToKeyInfo(const core::KeyInfoRecord& record) {
    KeyInfo info;
    if (record.status != HRD_OK) {
        return info;
    }
    info.size = record.size;
    info.blobNum = record.blob_num;
    for (uint32_t b = 0; b < record.blob_num; ++b) {
        info.locList.push_back(record.loc[b]);
        info.typeList.push_back(record.type[b]);
        info.gvaList.push_back(record.gva[b]);
    }
    return info;
}

// Logs all three counts on a mismatch, e.g. "BatchGetInto: 3 keys, 2 address lists, 3 size lists".
bool SameLengths(const char* call, size_t keys, size_t addresses, size_t sizes) {
    if (keys == addresses && keys == sizes) {
        return true;
    }
    HRD_LOGE("%s: %zu keys, %zu address lists, %zu size lists", call, keys, addresses, sizes);
    return false;
}

// Runs fn through hoard::CallBarrier under the call's name; batch members return HRD_OK from fn
// and treat any other result as a failure of the whole batch.
template <typename Fn>
int32_t Guarded(const char* call, Fn&& fn) {
    return hoard::CallBarrier(call, std::forward<Fn>(fn));
}

// One status repeated count times, so a failed batch still returns one entry per key; zero keys
// give an empty vector.
std::vector<int32_t> Each(size_t count, int32_t status) { return std::vector<int32_t>(count, status); }

}  // namespace

// When CreateClient returns null nothing is registered, and every member then finds no client:
// most return NoClient's error, Close returns HRD_OK.
HoardStore::HoardStore() {
    core::ClientCore* client = core::CreateClient();
    if (client != nullptr) {
        Registry().Add(this, client);
    }
}

// Take rather than Find, so the entry is gone before the client is destroyed and no later Find can
// return a freed client.
HoardStore::~HoardStore() {
    core::ClientCore* client = Registry().Take(this);
    if (client != nullptr) {
        core::DestroyClient(client);
    }
}

int32_t HoardStore::Setup(const local_config& config) {
    core::ClientCore* client = Registry().Find(this);
    return client != nullptr ? core::ClientSetup(client, &config) : NoClient("Setup");
}

int32_t HoardStore::Init(uint32_t deviceId, bool initBm) {
    core::ClientCore* client = Registry().Find(this);
    return client != nullptr ? core::ClientInit(client, deviceId, initBm) : NoClient("Init");
}

// Without a client there is nothing to close, so HRD_OK rather than an error.
int32_t HoardStore::Close() {
    core::ClientCore* client = Registry().Find(this);
    return client != nullptr ? core::ClientClose(client) : HRD_OK;
}

int32_t HoardStore::RegisterBuffer(uint64_t address, uint64_t size) {
    core::ClientCore* client = Registry().Find(this);
    return client != nullptr ? core::ClientRegisterBuffer(client, address, size)
                             : NoClient("RegisterBuffer");
}

int32_t HoardStore::UnRegisterBuffer(uint64_t address, uint64_t size) {
    core::ClientCore* client = Registry().Find(this);
    return client != nullptr ? core::ClientUnregisterBuffer(client, address, size)
                             : NoClient("UnRegisterBuffer");
}

// The single address and size become a one-piece list pointing at these locals; the status starts
// as HRD_ERR_INTERNAL and is returned as ClientGetInto leaves it.
int32_t HoardStore::GetInto(const std::string& key, uint64_t address, uint64_t size,
                            smem_bm_copy_type dir) {
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        return NoClient("GetInto");
    }
    void* target = reinterpret_cast<void*>(address);
    core::KeyView view = Key(key);
    core::PiecesView pieces{&target, 1, &size, 1};
    int32_t status = HRD_ERR_INTERNAL;
    core::ClientGetInto(client, &view, &pieces, 1, dir, false, &status);
    return status;
}

std::vector<int32_t> HoardStore::BatchGetInto(const std::vector<std::string>& keys,
                                              const std::vector<void*>& addresses,
                                              const std::vector<uint64_t>& sizes,
                                              smem_bm_copy_type dir) {
    // Every slot starts at HRD_ERR_INTERNAL, so a slot that ClientGetInto does not write reports
    // that value.
    std::vector<int32_t> statuses(keys.size(), HRD_ERR_INTERNAL);
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        return Each(keys.size(), NoClient("BatchGetInto"));
    }
    // Checked before any view is built, because the loop below takes addresses[i] and sizes[i] for
    // every key and a shorter list would be read past its end.
    if (!SameLengths("BatchGetInto", keys.size(), addresses.size(), sizes.size())) {
        return Each(keys.size(), HRD_ERR_INVALID_ARGUMENT);
    }
    const int32_t status = Guarded("BatchGetInto", [&] {
        std::vector<core::KeyView> views = Keys(keys);
        std::vector<core::PiecesView> pieces(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            // Each key gets a one-piece view pointing straight into addresses and sizes, which
            // stay alive for the whole call.
            pieces[i] = {&addresses[i], 1, &sizes[i], 1};
        }
        core::ClientGetInto(client, views.data(), pieces.data(), keys.size(), dir, false,
                            statuses.data());
        return HRD_OK;
    });
    // A non-OK result from the guarded call replaces the per-key statuses with that one status for
    // every key.
    return status == HRD_OK ? statuses : Each(keys.size(), status);
}

// Same path as GetInto, but the key's pieces come from the two lists and the flag passed to
// ClientGetInto is true.
int32_t HoardStore::GetIntoLayers(const std::string& key, const std::vector<void*>& addresses,
                                  const std::vector<uint64_t>& sizes, smem_bm_copy_type dir) {
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        return NoClient("GetIntoLayers");
    }
    core::KeyView view = Key(key);
    core::PiecesView pieces = Pieces(addresses, sizes);
    int32_t status = HRD_ERR_INTERNAL;
    core::ClientGetInto(client, &view, &pieces, 1, dir, true, &status);
    return status;
}

std::vector<int32_t> HoardStore::BatchGetIntoLayers(
    const std::vector<std::string>& keys, const std::vector<std::vector<void*>>& addresses,
    const std::vector<std::vector<uint64_t>>& sizes, smem_bm_copy_type dir) {
    std::vector<int32_t> statuses(keys.size(), HRD_ERR_INTERNAL);
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        return Each(keys.size(), NoClient("BatchGetIntoLayers"));
    }
    if (!SameLengths("BatchGetIntoLayers", keys.size(), addresses.size(), sizes.size())) {
        return Each(keys.size(), HRD_ERR_INVALID_ARGUMENT);
    }
    const int32_t status = Guarded("BatchGetIntoLayers", [&] {
        std::vector<core::KeyView> views = Keys(keys);
        std::vector<core::PiecesView> pieces(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            // Each key's own address and size lists become its piece view; the lengths of these
            // inner lists are not compared here.
            pieces[i] = Pieces(addresses[i], sizes[i]);
        }
        core::ClientGetInto(client, views.data(), pieces.data(), keys.size(), dir, true,
                            statuses.data());
        return HRD_OK;
    });
    return status == HRD_OK ? statuses : Each(keys.size(), status);
}

// Same one-piece wrapping as GetInto, plus the replication policy passed as a view.
int32_t HoardStore::PutFrom(const std::string& key, uint64_t address, uint64_t size,
                            smem_bm_copy_type dir, const ReplicateConfig& policy) {
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        return NoClient("PutFrom");
    }
    void* source = reinterpret_cast<void*>(address);
    core::KeyView view = Key(key);
    core::PiecesView pieces{&source, 1, &size, 1};
    const core::PolicyView rule = Policy(policy);
    int32_t status = HRD_ERR_INTERNAL;
    core::ClientPut(client, &view, &pieces, 1, dir, true, &rule, &status);
    return status;
}

int32_t HoardStore::GetLocalServiceId(uint32_t& id) {
    core::ClientCore* client = Registry().Find(this);
    return client != nullptr ? core::ClientLocalServiceId(client, &id)
                             : NoClient("GetLocalServiceId");
}

// Same shape as BatchGetInto: one-piece views per key, one policy view shared by every key, and a
// whole-batch failure repeated for every key.
std::vector<int32_t> HoardStore::BatchPutFrom(const std::vector<std::string>& keys,
                                              const std::vector<void*>& addresses,
                                              const std::vector<uint64_t>& sizes,
                                              smem_bm_copy_type dir,
                                              const ReplicateConfig& policy) {
    std::vector<int32_t> statuses(keys.size(), HRD_ERR_INTERNAL);
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        return Each(keys.size(), NoClient("BatchPutFrom"));
    }
    if (!SameLengths("BatchPutFrom", keys.size(), addresses.size(), sizes.size())) {
        return Each(keys.size(), HRD_ERR_INVALID_ARGUMENT);
    }
    const int32_t status = Guarded("BatchPutFrom", [&] {
        std::vector<core::KeyView> views = Keys(keys);
        std::vector<core::PiecesView> pieces(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            pieces[i] = {&addresses[i], 1, &sizes[i], 1};
        }
        const core::PolicyView rule = Policy(policy);
        core::ClientPut(client, views.data(), pieces.data(), keys.size(), dir, true, &rule,
                        statuses.data());
        return HRD_OK;
    });
    return status == HRD_OK ? statuses : Each(keys.size(), status);
}

int32_t HoardStore::PutFromLayers(const std::string& key, const std::vector<void*>& addresses,
                                  const std::vector<uint64_t>& sizes, smem_bm_copy_type dir,
                                  const ReplicateConfig& policy) {
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        return NoClient("PutFromLayers");
    }
    core::KeyView view = Key(key);
    core::PiecesView pieces = Pieces(addresses, sizes);
    const core::PolicyView rule = Policy(policy);
    int32_t status = HRD_ERR_INTERNAL;
    core::ClientPut(client, &view, &pieces, 1, dir, true, &rule, &status);
    return status;
}

// Each key's inner lists become its pieces, as in BatchGetIntoLayers, with one shared policy view.
std::vector<int32_t> HoardStore::BatchPutFromLayers(
    const std::vector<std::string>& keys, const std::vector<std::vector<void*>>& addresses,
    const std::vector<std::vector<uint64_t>>& sizes, smem_bm_copy_type dir,
    const ReplicateConfig& policy) {
    std::vector<int32_t> statuses(keys.size(), HRD_ERR_INTERNAL);
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        return Each(keys.size(), NoClient("BatchPutFromLayers"));
    }
    if (!SameLengths("BatchPutFromLayers", keys.size(), addresses.size(), sizes.size())) {
        return Each(keys.size(), HRD_ERR_INVALID_ARGUMENT);
    }
    const int32_t status = Guarded("BatchPutFromLayers", [&] {
        std::vector<core::KeyView> views = Keys(keys);
        std::vector<core::PiecesView> pieces(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            pieces[i] = Pieces(addresses[i], sizes[i]);
        }
        const core::PolicyView rule = Policy(policy);
        core::ClientPut(client, views.data(), pieces.data(), keys.size(), dir, true, &rule,
                        statuses.data());
        return HRD_OK;
    });
    return status == HRD_OK ? statuses : Each(keys.size(), status);
}

int32_t HoardStore::Remove(const std::string& key) {
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        return NoClient("Remove");
    }
    core::KeyView view = Key(key);
    int32_t status = HRD_ERR_INTERNAL;
    core::ClientRemove(client, &view, 1, &status);
    return status;
}

// No length check: only keys are passed, and each gets its own status slot.
std::vector<int32_t> HoardStore::RemoveBatch(const std::vector<std::string>& keys) {
    std::vector<int32_t> statuses(keys.size(), HRD_ERR_INTERNAL);
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        return Each(keys.size(), NoClient("RemoveBatch"));
    }
    const int32_t status = Guarded("RemoveBatch", [&] {
        std::vector<core::KeyView> views = Keys(keys);
        core::ClientRemove(client, views.data(), keys.size(), statuses.data());
        return HRD_OK;
    });
    return status == HRD_OK ? statuses : Each(keys.size(), status);
}

int32_t HoardStore::RemoveAll() {
    core::ClientCore* client = Registry().Find(this);
    return client != nullptr ? core::ClientRemoveAll(client) : NoClient("RemoveAll");
}

// Returns the int32 value ClientIsExist writes, not a bool; it starts at HRD_ERR_INTERNAL.
int32_t HoardStore::IsExist(const std::string& key) {
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        return NoClient("IsExist");
    }
    core::KeyView view = Key(key);
    int32_t result = HRD_ERR_INTERNAL;
    core::ClientIsExist(client, &view, 1, &result);
    return result;
}

std::vector<int32_t> HoardStore::BatchIsExist(const std::vector<std::string>& keys) {
    std::vector<int32_t> results(keys.size(), HRD_ERR_INTERNAL);
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        return Each(keys.size(), NoClient("BatchIsExist"));
    }
    const int32_t status = Guarded("BatchIsExist", [&] {
        std::vector<core::KeyView> views = Keys(keys);
        core::ClientIsExist(client, views.data(), keys.size(), results.data());
        return HRD_OK;
    });
    return status == HRD_OK ? results : Each(keys.size(), status);
}

// The second argument is ignored.
KeyInfo HoardStore::GetKeyInfo(const std::string& key, uint32_t) {
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        NoClient("GetKeyInfo");
        return KeyInfo{};
    }
    core::KeyView view = Key(key);
    core::KeyInfoRecord record{};
    core::ClientKeyInfo(client, &view, 1, &record);
    // Any exception while converting is logged as out of memory and gives a default KeyInfo
    // instead of leaving the call.
    try {
        KeyInfo staged;
        // Only a HRD_ERR_NOT_CONNECTED record looks for a staged one; with none staged, the record
        // itself is converted and gives a default KeyInfo.
        if (record.status == HRD_ERR_NOT_CONNECTED && CopyStagedKeyInfo(staged)) {
            return staged;  // test support: a record staged for a store without connection
        }
        return ToKeyInfo(record);
    } catch (...) {
        HRD_LOGE("GetKeyInfo: out of memory");
        return KeyInfo{};
    }
}

std::vector<KeyInfo> HoardStore::BatchGetKeyInfo(const std::vector<std::string>& keys, uint32_t) {
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        NoClient("BatchGetKeyInfo");
        return {};
    }
    try {
        std::vector<core::KeyView> views = Keys(keys);
        std::vector<core::KeyInfoRecord> records(keys.size());
        core::ClientKeyInfo(client, views.data(), keys.size(), records.data());
        KeyInfo staged;
        // Only the first record's status is checked: when it is HRD_ERR_NOT_CONNECTED and a record
        // is staged, every key gets a copy of that one staged record. No keys give an empty
        // result.
        if (!records.empty() && records[0].status == HRD_ERR_NOT_CONNECTED && CopyStagedKeyInfo(staged)) {
            return std::vector<KeyInfo>(keys.size(), staged);
        }
        std::vector<KeyInfo> infos;
        infos.reserve(keys.size());
        for (const auto& record : records) {
            infos.push_back(ToKeyInfo(record));
        }
        return infos;
    } catch (...) {
        HRD_LOGE("BatchGetKeyInfo: out of memory");
        return {};
    }
}

std::vector<int32_t> HoardStore::BatchAddLease(const std::vector<std::string>& keys,
                                               uint64_t leaseTtlMs) {
    std::vector<int32_t> statuses(keys.size(), HRD_ERR_INTERNAL);
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        return Each(keys.size(), NoClient("BatchAddLease"));
    }
    const int32_t status = Guarded("BatchAddLease", [&] {
        std::vector<core::KeyView> views = Keys(keys);
        core::ClientAddLease(client, views.data(), keys.size(), leaseTtlMs, statuses.data());
        return HRD_OK;
    });
    return status == HRD_OK ? statuses : Each(keys.size(), status);
}

// Returns the single status of the whole removal, not one per key.
int32_t HoardStore::BatchRemoveLease(const std::vector<std::string>& keys) {
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        return NoClient("BatchRemoveLease");
    }
    return Guarded("BatchRemoveLease", [&] {
        std::vector<core::KeyView> views = Keys(keys);
        return core::ClientRemoveLease(client, views.data(), keys.size());
    });
}

// media and leaseTtlMs go to ClientAlloc unchanged; no client or an exception give an empty
// vector.
std::vector<uint64_t> HoardStore::BatchAlloc(const std::vector<std::string>& keys,
                                             const std::vector<uint64_t>& sizes, uint16_t media,
                                             uint64_t leaseTtlMs) {
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        NoClient("BatchAlloc");
        return {};
    }
    try {
        std::vector<uint64_t> gvas(keys.size(), 0);
        // A size count that differs from the key count returns one zero per key without calling
        // ClientAlloc: 3 keys and 2 sizes give {0, 0, 0}.
        if (sizes.size() != keys.size()) {
            HRD_LOGE("BatchAlloc: %zu keys but %zu sizes", keys.size(), sizes.size());
            return gvas;
        }
        std::vector<core::KeyView> views = Keys(keys);
        core::ClientAlloc(client, views.data(), sizes.data(), keys.size(), media, leaseTtlMs,
                          gvas.data());
        return gvas;
    } catch (...) {
        HRD_LOGE("BatchAlloc: out of memory");
        return {};
    }
}

// Only the global addresses are converted, to integers; the three lengths go to ClientCopy
// separately, with no comparison here.
int32_t HoardStore::BatchCopy(const std::vector<void*>& globalAddresses,
                              const std::vector<void*>& localAddresses,
                              const std::vector<uint64_t>& sizes, smem_bm_copy_type dir) {
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        return NoClient("BatchCopy");
    }
    return Guarded("BatchCopy", [&] {
        std::vector<uint64_t> gvas;
        gvas.reserve(globalAddresses.size());
        for (void* address : globalAddresses) {
            gvas.push_back(reinterpret_cast<uint64_t>(address));
        }
        return core::ClientCopy(client, gvas.data(), gvas.size(), localAddresses.data(),
                                localAddresses.size(), sizes.data(), sizes.size(), dir);
    });
}

// results carries one value per key into ClientWriteFinish, hence the length check below.
std::vector<int32_t> HoardStore::BatchWriteFinish(const std::vector<std::string>& keys,
                                                  const std::vector<int32_t>& results) {
    std::vector<int32_t> statuses(keys.size(), HRD_ERR_INTERNAL);
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        return Each(keys.size(), NoClient("BatchWriteFinish"));
    }
    if (results.size() != keys.size()) {
        HRD_LOGE("BatchWriteFinish: %zu keys but %zu results", keys.size(), results.size());
        return Each(keys.size(), HRD_ERR_INVALID_ARGUMENT);
    }
    const int32_t status = Guarded("BatchWriteFinish", [&] {
        std::vector<core::KeyView> views = Keys(keys);
        core::ClientWriteFinish(client, views.data(), results.data(), keys.size(),
                                statuses.data());
        return HRD_OK;
    });
    return status == HRD_OK ? statuses : Each(keys.size(), status);
}

// The buffer's pointer and length are copied into locals the piece view points at; the direction
// is fixed to SMEM_BM_COPY_L2G and the flag is false, unlike PutFrom.
int32_t HoardStore::Put(const std::string& key, const hrd_buffer& buffer,
                        const ReplicateConfig& policy) {
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        return NoClient("Put");
    }
    void* source = buffer.data;
    uint64_t size = buffer.length;
    core::KeyView view = Key(key);
    core::PiecesView pieces{&source, 1, &size, 1};
    const core::PolicyView rule = Policy(policy);
    int32_t status = HRD_ERR_INTERNAL;
    core::ClientPut(client, &view, &pieces, 1, SMEM_BM_COPY_L2G, false, &rule, &status);
    return status;
}

int32_t HoardStore::PutBatch(const std::vector<std::string>& keys,
                             const std::vector<hrd_buffer>& buffers,
                             const ReplicateConfig& policy) {
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        return NoClient("PutBatch");
    }
    if (keys.size() != buffers.size()) {
        HRD_LOGE("PutBatch: %zu keys but %zu buffers", keys.size(), buffers.size());
        return HRD_ERR_INVALID_ARGUMENT;
    }
    return Guarded("PutBatch", [&] {
        std::vector<core::KeyView> views = Keys(keys);
        // Sized once before the loop, so the pointers the piece views take into sources and sizes
        // stay valid until ClientPut returns.
        std::vector<void*> sources(keys.size());
        std::vector<uint64_t> sizes(keys.size());
        std::vector<core::PiecesView> pieces(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            sources[i] = buffers[i].data;
            sizes[i] = buffers[i].length;
            pieces[i] = {&sources[i], 1, &sizes[i], 1};
        }
        const core::PolicyView rule = Policy(policy);
        std::vector<int32_t> statuses(keys.size(), HRD_ERR_INTERNAL);
        core::ClientPut(client, views.data(), pieces.data(), keys.size(), SMEM_BM_COPY_L2G, false,
                        &rule, statuses.data());
        // One status for the batch: the first failure, else success.
        for (int32_t status : statuses) {
            // Statuses {HRD_OK, A, B} give A; all HRD_OK give HRD_OK.
            if (status != HRD_OK) {
                return status;
            }
        }
        return HRD_OK;
    });
}

hrd_buffer HoardStore::Get(const std::string& key) {
    // A null host buffer of length 0, which is what the caller gets without a client.
    hrd_buffer buffer{nullptr, HRD_MEM_HOST, 0, 0, 0};
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        NoClient("Get");
        return buffer;
    }
    core::KeyView view = Key(key);
    int32_t status = HRD_ERR_INTERNAL;
    // The status is not returned; the caller sees only the buffer as ClientGet leaves it.
    core::ClientGet(client, &view, 1, &buffer, &status);
    return buffer;
}

std::vector<hrd_buffer> HoardStore::GetBatch(const std::vector<std::string>& keys) {
    core::ClientCore* client = Registry().Find(this);
    if (client == nullptr) {
        NoClient("GetBatch");
        return {};
    }
    try {
        std::vector<hrd_buffer> buffers(keys.size(), hrd_buffer{nullptr, HRD_MEM_HOST, 0, 0, 0});
        std::vector<int32_t> statuses(keys.size(), HRD_ERR_INTERNAL);
        std::vector<core::KeyView> views = Keys(keys);
        // Per-key statuses are dropped as in Get; an exception or a missing client gives an empty
        // vector rather than one entry per key.
        core::ClientGet(client, views.data(), keys.size(), buffers.data(), statuses.data());
        return buffers;
    } catch (...) {
        HRD_LOGE("GetBatch: out of memory");
        return {};
    }
}

}  // namespace vor::hrd
