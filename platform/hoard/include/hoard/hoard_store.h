// hoard store: the class interface of libvx_hoard.
//
// The store client (HoardStore), the meta service process (HrdMetaServiceProcess), the replica
// policy and key records, and the text forms of the configuration records. Strings and vectors
// cross this interface in the older reference-counted std::string layout: every file including
// this header must be compiled with -D_GLIBCXX_USE_CXX11_ABI=0 (checked below), like the library's
// interface files. The plain records and statuses are in hoard/hrd_records.h.
//
// Statuses are the HRD_* codes of hrd_records.h: 0 success, negative errors, per key in batches.
// Every HoardStore member is safe to call from several threads at once.
#ifndef HOARD_HOARD_STORE_H
#define HOARD_HOARD_STORE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "hoard/hrd_records.h"

#if _GLIBCXX_USE_CXX11_ABI
#error "hoard/hoard_store.h must be compiled with -D_GLIBCXX_USE_CXX11_ABI=0"
#endif

// Text forms of the configuration records (see hrd_local_config_format).
HRD_API std::string local_config_to_string(const local_config& config);
HRD_API std::string meta_config_to_string(const hrd_meta_service_config_t& config);

namespace vor::hrd {

// Replica placement policy of a write.
struct ReplicateConfig {
    uint16_t replicaNum = 1;  // at most 8
    uint8_t reserved_[6] = {};
    // Segments (local service ids) that must hold the replicas: unique, replicaNum of them;
    // empty lets the meta service choose.
    std::vector<int32_t> preferredLocalServiceIDs;
};

// Where one stored key lies: one entry per blob (replica piece) in each list.
struct KeyInfo {
    uint64_t size = 0;                // object size in bytes
    uint32_t blobNum = 0;
    std::vector<int32_t> locList;     // local service id holding each blob
    std::vector<int32_t> typeList;    // medium of each blob (HRD_MEM_*)
    std::vector<uint64_t> gvaList;    // global address of each blob

    uint64_t GetSize() const { return size; }
    uint32_t GetBlobNum() const { return blobNum; }
    const std::vector<int32_t>& GetLocList() const { return locList; }
    const std::vector<int32_t>& GetTypeList() const { return typeList; }
    const std::vector<uint64_t>& GetGvaList() const { return gvaList; }
};

// Client of the distributed store. The object itself holds only its virtual-table pointer: the
// library keeps each client's state beside it, created by the constructor and dropped by the
// destructor, so callers may allocate it as a plain 8-byte object.
//
// Until the client is set up and initialised (Setup, Init) every data call answers
// HRD_ERR_NOT_CONNECTED (per key in batches; empty results for Get, GetBatch, BatchAlloc,
// BatchGetKeyInfo and an empty KeyInfo for GetKeyInfo).
//
// The order of the virtual members is part of the binary interface: never reorder or insert.
class HRD_API HoardStore {
public:
    HoardStore();
    HoardStore(const HoardStore&) = delete;
    HoardStore& operator=(const HoardStore&) = delete;
    virtual ~HoardStore();

    virtual int32_t Setup(const local_config& config);
    virtual int32_t Init(uint32_t deviceId, bool initBm);
    virtual int32_t Close();
    virtual int32_t RegisterBuffer(uint64_t address, uint64_t size);
    virtual int32_t UnRegisterBuffer(uint64_t address, uint64_t size);
    virtual int32_t GetInto(const std::string& key, uint64_t address, uint64_t size,
                            smem_bm_copy_type dir);
    virtual std::vector<int32_t> BatchGetInto(const std::vector<std::string>& keys,
                                              const std::vector<void*>& addresses,
                                              const std::vector<uint64_t>& sizes,
                                              smem_bm_copy_type dir);
    virtual int32_t GetIntoLayers(const std::string& key, const std::vector<void*>& addresses,
                                  const std::vector<uint64_t>& sizes, smem_bm_copy_type dir);
    virtual std::vector<int32_t> BatchGetIntoLayers(
        const std::vector<std::string>& keys, const std::vector<std::vector<void*>>& addresses,
        const std::vector<std::vector<uint64_t>>& sizes, smem_bm_copy_type dir);
    virtual int32_t PutFrom(const std::string& key, uint64_t address, uint64_t size,
                            smem_bm_copy_type dir, const ReplicateConfig& policy);
    // Writes the id of this client's segment into id; leaves it unchanged when there is none.
    virtual int32_t GetLocalServiceId(uint32_t& id);
    virtual std::vector<int32_t> BatchPutFrom(const std::vector<std::string>& keys,
                                              const std::vector<void*>& addresses,
                                              const std::vector<uint64_t>& sizes,
                                              smem_bm_copy_type dir,
                                              const ReplicateConfig& policy);
    virtual int32_t PutFromLayers(const std::string& key, const std::vector<void*>& addresses,
                                  const std::vector<uint64_t>& sizes, smem_bm_copy_type dir,
                                  const ReplicateConfig& policy);
    virtual std::vector<int32_t> BatchPutFromLayers(
        const std::vector<std::string>& keys, const std::vector<std::vector<void*>>& addresses,
        const std::vector<std::vector<uint64_t>>& sizes, smem_bm_copy_type dir,
        const ReplicateConfig& policy);
    virtual int32_t Remove(const std::string& key);
    virtual std::vector<int32_t> RemoveBatch(const std::vector<std::string>& keys);
    virtual int32_t RemoveAll();
    // 1 present, 0 absent, negative on error: like one entry of BatchIsExist.
    virtual int32_t IsExist(const std::string& key);
    virtual std::vector<int32_t> BatchIsExist(const std::vector<std::string>& keys);
    virtual KeyInfo GetKeyInfo(const std::string& key, uint32_t flag);
    virtual std::vector<KeyInfo> BatchGetKeyInfo(const std::vector<std::string>& keys,
                                                 uint32_t flag);
    virtual std::vector<int32_t> BatchAddLease(const std::vector<std::string>& keys,
                                               uint64_t leaseTtlMs);
    virtual int32_t BatchRemoveLease(const std::vector<std::string>& keys);
    // One global address per key, 0 for a key that got no space.
    virtual std::vector<uint64_t> BatchAlloc(const std::vector<std::string>& keys,
                                             const std::vector<uint64_t>& sizes, uint16_t media,
                                             uint64_t leaseTtlMs);
    virtual int32_t BatchCopy(const std::vector<void*>& globalAddresses,
                              const std::vector<void*>& localAddresses,
                              const std::vector<uint64_t>& sizes, smem_bm_copy_type dir);
    // results: 0 for a finished write, anything else for a failed one (the key stays absent).
    virtual std::vector<int32_t> BatchWriteFinish(const std::vector<std::string>& keys,
                                                  const std::vector<int32_t>& results);

    int32_t Put(const std::string& key, const hrd_buffer& buffer, const ReplicateConfig& policy);
    int32_t PutBatch(const std::vector<std::string>& keys, const std::vector<hrd_buffer>& buffers,
                     const ReplicateConfig& policy);
    // Returned data is the caller's: free it with delete[] on (uint8_t*)data.
    hrd_buffer Get(const std::string& key);
    // Empty, or one buffer per key (data NULL for a key not read).
    std::vector<hrd_buffer> GetBatch(const std::vector<std::string>& keys);
};

// The meta service of this process. Holds no data: callers may keep it zero-filled in static
// storage without running a constructor; the service state is process-wide.
class HRD_API HrdMetaServiceProcess {
public:
    // Checks and keeps the configuration for the next MainForPython. Returns HRD_OK, or
    // HRD_ERR_INVALID_ARGUMENT with one ERROR log line per fault, or HRD_ERR_BAD_STATE while the
    // service runs.
    int32_t Setup(const hrd_meta_service_config_t& config);
    // Runs the service (on the defaults when Setup was not called) until SIGINT or SIGTERM, then
    // returns HRD_OK; HRD_ERR_BAD_STATE when a service already runs in this process, another
    // negative status when it cannot start (for example the address is taken).
    int32_t MainForPython();
};

static_assert(sizeof(ReplicateConfig) == 32 && alignof(ReplicateConfig) == 8);
static_assert(offsetof(ReplicateConfig, replicaNum) == 0);
static_assert(offsetof(ReplicateConfig, preferredLocalServiceIDs) == 8);
static_assert(sizeof(KeyInfo) == 88 && alignof(KeyInfo) == 8);
static_assert(offsetof(KeyInfo, size) == 0);
static_assert(offsetof(KeyInfo, blobNum) == 8);
static_assert(offsetof(KeyInfo, locList) == 16);
static_assert(offsetof(KeyInfo, typeList) == 40);
static_assert(offsetof(KeyInfo, gvaList) == 64);
static_assert(sizeof(HoardStore) == sizeof(void*));
static_assert(std::is_trivially_default_constructible_v<HrdMetaServiceProcess>);

}  // namespace vor::hrd

#endif  // HOARD_HOARD_STORE_H
