/*
 * Creates, hands out and destroys the process's one accelerator stream through runtime function
 * pointers, each checked for null so that an unloaded runtime yields failure rather than a call
 * through null.
 */
#include "kvc/trove_kvc_stream_manager.h"

#include "kvc/dl_acl_api.h"
#include "utils/trove_log.h"

namespace vor::trove {

std::atomic<void *> KvcStreamManager::stream_{nullptr};
std::mutex KvcStreamManager::mutex_;

int32_t KvcStreamManager::InitAclStream(int32_t deviceId)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // A stream made earlier counts as success, whatever deviceId is now passed.
    if (stream_.load(std::memory_order_acquire) != nullptr) {
        return 0;
    }
    if (ACLApi::pAclrtSetDevice == nullptr) {
        TROVE_LOG_ERROR_MSG << "Set device failed, device id:" << deviceId;
        return 1;
    }
    int32_t current = -1;
    // SetDevice is skipped only when GetDevice exists, succeeds and names deviceId; otherwise it
    // is called.
    const bool alreadyCurrent = ACLApi::pAclrtGetDevice != nullptr && ACLApi::pAclrtGetDevice(&current) == 0 &&
                                current == deviceId;
    if (!alreadyCurrent) {
        const int32_t ret = ACLApi::pAclrtSetDevice(deviceId);
        if (ret != 0) {
            TROVE_LOG_ERROR_MSG << "Set device failed, device id:" << deviceId;
            return 1;
        }
    }
    aclrtStream stream = nullptr;
    // A missing create function is treated like a failed call and returns 1.
    const int32_t ret = ACLApi::pAclrtCreateStreamWithConfig == nullptr
                            ? 1
                            : ACLApi::pAclrtCreateStreamWithConfig(&stream, 0, 3);
    if (ret != 0) {
        TROVE_LOG_ERROR_MSG << "Create stream failed, ret:" << ret;
        return 1;
    }
    stream_.store(stream, std::memory_order_release);
    TROVE_LOG_INFO_MSG << "Init acl stream success, device id:" << deviceId;
    return 0;
}

void *KvcStreamManager::GetAclStream()
{
    return stream_.load(std::memory_order_acquire);
}

void KvcStreamManager::DestroyAclStream()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Swapping in null first means a repeat or concurrent destroy finds nothing, so the stream is
    // destroyed once.
    void *stream = stream_.exchange(nullptr, std::memory_order_acq_rel);
    if (stream != nullptr && ACLApi::pAclrtDestroyStream != nullptr) {
        (void)ACLApi::pAclrtDestroyStream(stream);
    }
}

}  // namespace vor::trove
