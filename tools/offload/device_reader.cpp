/*
 * Moves stored values into accelerator memory and checks them. Allocate reserves one device region
 * sized for a full batch, and each later ReadAndVerify call handles one batch: it floods that
 * region with a sentinel byte, gives the library per-key K and V destinations and times the read.
 * It then copies each half back into one reusable host buffer and compares it with the layout's
 * expected bytes. The destructor frees the region only when allocation succeeded and the runtime's
 * free entry is loaded.
 */
#include "offload/device_reader.h"

#include <chrono>
#include <cstdio>

#include "kvc/dl_acl_api.h"
#include "kvc/trove_kvc_instance.h"

namespace offload {

namespace {
// Device memory is filled with this before every read, so a block that never lands shows.
constexpr int32_t SENTINEL = 0x5C;
}  // namespace

using vor::trove::ACLApi;

// half_ is the size of K or of V alone; host_ holds one whole value, K in its first half and V
// after it, which is the order Verify expects.
DeviceReader::DeviceReader(const KvLayout &layout, uint32_t batchKeys)
    : layout_(layout), batchKeys_(batchKeys), half_(layout.ValueBytes() / 2), host_(layout.ValueBytes())
{
}

DeviceReader::~DeviceReader()
{
    if (device_ != nullptr && ACLApi::pAclrtFree != nullptr) {
        (void)ACLApi::pAclrtFree(device_);
    }
}

bool DeviceReader::Allocate()
{
    deviceBytes_ = static_cast<uint64_t>(batchKeys_) * layout_.ValueBytes();
    if (ACLApi::pAclrtMalloc == nullptr || ACLApi::pAclrtMemcpy == nullptr || ACLApi::pAclrtMemset == nullptr) {
        std::fprintf(stderr, "trove_kvc_offload: the accelerator runtime is not loaded\n");
        return false;
    }
    const aclError ret = ACLApi::pAclrtMalloc(&device_, deviceBytes_, ACL_MEM_MALLOC_HUGE_FIRST);
    if (ret != ACL_SUCCESS) {
        std::fprintf(stderr, "trove_kvc_offload: aclrtMalloc of %llu bytes failed with %d\n",
                     static_cast<unsigned long long>(deviceBytes_), ret);
        device_ = nullptr;
        return false;
    }
    return true;
}

uint64_t DeviceReader::ReadAndVerify(const std::vector<std::string> &keys, uint64_t first, double &seconds)
{
    const size_t count = keys.size();
    auto *base = static_cast<uint8_t *>(device_);
    uint8_t *kArea = base;
    // The V area starts after batchKeys_ K slots; for example, 512 keys of 256 KiB values give
    // half_ 128 KiB and put the V area 64 MiB into the region.
    uint8_t *vArea = base + static_cast<uint64_t>(batchKeys_) * half_;
    if (ACLApi::pAclrtMemset(device_, deviceBytes_, SENTINEL, deviceBytes_) != ACL_SUCCESS) {
        std::fprintf(stderr, "trove_kvc_offload: aclrtMemset of the device areas failed\n");
        return count;
    }
    std::vector<std::vector<uint64_t>> destinations(count);
    const std::vector<std::vector<uint64_t>> sizes(count, std::vector<uint64_t>{half_, half_});
    for (size_t i = 0; i < count; ++i) {
        destinations[i] = {reinterpret_cast<uint64_t>(kArea + i * half_), reinterpret_cast<uint64_t>(vArea + i * half_)};
    }
    // Each result starts non-zero, so a key the read does not report on is not counted as good.
    std::vector<int32_t> results(count, 1);
    const auto start = std::chrono::steady_clock::now();
    const int32_t ret = vor::trove::KvcInstance::Instance()->Read(keys, destinations, sizes, results.data());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A failed call counts every key of the batch as failed.
    if (ret != 0) {
        return count;
    }
    uint64_t failures = 0;
    for (size_t i = 0; i < count; ++i) {
        // Back to the host through the runtime, K then V, and compared with what was put.
        const bool good = results[i] == 0 &&
                          ACLApi::pAclrtMemcpy(host_.data(), half_, kArea + i * half_, half_,
                                               ACL_MEMCPY_DEVICE_TO_HOST) == ACL_SUCCESS &&
                          ACLApi::pAclrtMemcpy(host_.data() + half_, half_, vArea + i * half_, half_,
                                               ACL_MEMCPY_DEVICE_TO_HOST) == ACL_SUCCESS &&
                          layout_.Verify(first + i, host_.data());
        failures += good ? 0 : 1;
    }
    return failures;
}

}  // namespace offload
