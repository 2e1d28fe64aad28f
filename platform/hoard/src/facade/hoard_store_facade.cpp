// HoardStore: the one file that crosses between the class interface (older std::string layout)
// and the store's inner code (default layout). Members convert strings and vectors into plain
// pointers, lengths and spans before they reach inner code, and never let an exception out.
//
// No store client is wired in yet: every data call answers HRD_ERR_NOT_CONNECTED (per key in
// batches) with one ERROR line.
#include <cstdint>
#include <string>
#include <vector>

#include "hoard/hoard_store.h"
#include "log/hrd_log.h"

namespace vor::hrd {
namespace {

int32_t NotConnected(const char* call) {
    HRD_LOGE("%s: store not connected (%s)", call, hrd_status_name(HRD_ERR_NOT_CONNECTED));
    return HRD_ERR_NOT_CONNECTED;
}

std::vector<int32_t> NotConnectedEach(const char* call, size_t count) {
    NotConnected(call);
    return std::vector<int32_t>(count, HRD_ERR_NOT_CONNECTED);
}

}  // namespace

HoardStore::HoardStore() = default;
HoardStore::~HoardStore() = default;

int32_t HoardStore::Setup(const local_config&) { return NotConnected("Setup"); }

int32_t HoardStore::Init(uint32_t, bool) { return NotConnected("Init"); }

int32_t HoardStore::Close() { return HRD_OK; }

int32_t HoardStore::RegisterBuffer(uint64_t, uint64_t) { return NotConnected("RegisterBuffer"); }

int32_t HoardStore::UnRegisterBuffer(uint64_t, uint64_t) {
    return NotConnected("UnRegisterBuffer");
}

int32_t HoardStore::GetInto(const std::string&, uint64_t, uint64_t, smem_bm_copy_type) {
    return NotConnected("GetInto");
}

std::vector<int32_t> HoardStore::BatchGetInto(const std::vector<std::string>& keys,
                                              const std::vector<void*>&,
                                              const std::vector<uint64_t>&, smem_bm_copy_type) {
    return NotConnectedEach("BatchGetInto", keys.size());
}

int32_t HoardStore::GetIntoLayers(const std::string&, const std::vector<void*>&,
                                  const std::vector<uint64_t>&, smem_bm_copy_type) {
    return NotConnected("GetIntoLayers");
}

std::vector<int32_t> HoardStore::BatchGetIntoLayers(const std::vector<std::string>& keys,
                                                    const std::vector<std::vector<void*>>&,
                                                    const std::vector<std::vector<uint64_t>>&,
                                                    smem_bm_copy_type) {
    return NotConnectedEach("BatchGetIntoLayers", keys.size());
}

int32_t HoardStore::PutFrom(const std::string&, uint64_t, uint64_t, smem_bm_copy_type,
                            const ReplicateConfig&) {
    return NotConnected("PutFrom");
}

int32_t HoardStore::GetLocalServiceId(uint32_t&) { return NotConnected("GetLocalServiceId"); }

std::vector<int32_t> HoardStore::BatchPutFrom(const std::vector<std::string>& keys,
                                              const std::vector<void*>&,
                                              const std::vector<uint64_t>&, smem_bm_copy_type,
                                              const ReplicateConfig&) {
    return NotConnectedEach("BatchPutFrom", keys.size());
}

int32_t HoardStore::PutFromLayers(const std::string&, const std::vector<void*>&,
                                  const std::vector<uint64_t>&, smem_bm_copy_type,
                                  const ReplicateConfig&) {
    return NotConnected("PutFromLayers");
}

std::vector<int32_t> HoardStore::BatchPutFromLayers(const std::vector<std::string>& keys,
                                                    const std::vector<std::vector<void*>>&,
                                                    const std::vector<std::vector<uint64_t>>&,
                                                    smem_bm_copy_type, const ReplicateConfig&) {
    return NotConnectedEach("BatchPutFromLayers", keys.size());
}

int32_t HoardStore::Remove(const std::string&) { return NotConnected("Remove"); }

std::vector<int32_t> HoardStore::RemoveBatch(const std::vector<std::string>& keys) {
    return NotConnectedEach("RemoveBatch", keys.size());
}

int32_t HoardStore::RemoveAll() { return NotConnected("RemoveAll"); }

int32_t HoardStore::IsExist(const std::string&) { return NotConnected("IsExist"); }

std::vector<int32_t> HoardStore::BatchIsExist(const std::vector<std::string>& keys) {
    return NotConnectedEach("BatchIsExist", keys.size());
}

KeyInfo HoardStore::GetKeyInfo(const std::string&, uint32_t) {
    NotConnected("GetKeyInfo");
    return KeyInfo{};
}

std::vector<KeyInfo> HoardStore::BatchGetKeyInfo(const std::vector<std::string>&, uint32_t) {
    NotConnected("BatchGetKeyInfo");
    return {};
}

std::vector<int32_t> HoardStore::BatchAddLease(const std::vector<std::string>& keys, uint64_t) {
    return NotConnectedEach("BatchAddLease", keys.size());
}

int32_t HoardStore::BatchRemoveLease(const std::vector<std::string>&) {
    return NotConnected("BatchRemoveLease");
}

std::vector<uint64_t> HoardStore::BatchAlloc(const std::vector<std::string>&,
                                             const std::vector<uint64_t>&, uint16_t, uint64_t) {
    NotConnected("BatchAlloc");
    return {};
}

int32_t HoardStore::BatchCopy(const std::vector<void*>&, const std::vector<void*>&,
                              const std::vector<uint64_t>&, smem_bm_copy_type) {
    return NotConnected("BatchCopy");
}

std::vector<int32_t> HoardStore::BatchWriteFinish(const std::vector<std::string>& keys,
                                                  const std::vector<int32_t>&) {
    return NotConnectedEach("BatchWriteFinish", keys.size());
}

int32_t HoardStore::Put(const std::string&, const hrd_buffer&, const ReplicateConfig&) {
    return NotConnected("Put");
}

int32_t HoardStore::PutBatch(const std::vector<std::string>&, const std::vector<hrd_buffer>&,
                             const ReplicateConfig&) {
    return NotConnected("PutBatch");
}

hrd_buffer HoardStore::Get(const std::string&) {
    NotConnected("Get");
    return hrd_buffer{nullptr, HRD_MEM_HOST, 0, 0, 0};
}

std::vector<hrd_buffer> HoardStore::GetBatch(const std::vector<std::string>&) {
    NotConnected("GetBatch");
    return {};
}

}  // namespace vor::hrd
