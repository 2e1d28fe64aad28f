#include "kvc/trove_kvc_instance.h"

#include <memory>
#include <new>

#include "kvc/dl_acl_api.h"
#include "kvc/trove_kvc_operation.h"
#include "kvc/trove_kvc_stream_manager.h"
#include "kvc/trove_log.h"
#include "nds/trove_nds_manager.h"

namespace vor::trove {

namespace {
constexpr int32_t NDS_NOT_ENABLED = 7;
}

KvcInstance *KvcInstance::Instance()
{
    static KvcInstance instance;
    return &instance;
}

KvcInstance::~KvcInstance()
{
    UnInitialize();
}

int32_t KvcInstance::Initialize(int32_t deviceId)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (executor_ != nullptr) {
            deviceId_ = deviceId;
            return 0;
        }
    }
    auto *executor = new (std::nothrow) ExecutorService(RELEASE_THREADS, RELEASE_CAPACITY, -1, "");
    if (executor == nullptr) {
        TROVE_LOG_ERROR_MSG << "Nds thread pool init failed.";
        return 1;
    }
    if (!executor->Start()) {
        executor->DecreaseRef();
        TROVE_LOG_ERROR_MSG << "kv instance thread pool start failed.";
        return 1;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    executor_ = executor;
    stopping_ = false;
    deviceId_ = deviceId;
    return 0;
}

void KvcInstance::UnInitialize()
{
    ExecutorService *executor = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        // Every release already handed to the pool finishes before the pool stops.
        releaseDone_.wait(lock, [this] { return pendingReleases_ == 0; });
        executor = executor_;
        executor_ = nullptr;
    }
    if (executor != nullptr) {
        executor->Stop();
        executor->DecreaseRef();
    }
    deviceId_ = -1;
}

uint64_t KvcInstance::PendingReleases()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return pendingReleases_;
}

bool KvcInstance::Stopping()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return stopping_;
}

ExecutorService *KvcInstance::Executor()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return executor_;
}

void KvcInstance::Release(void **addresses, uint32_t count)
{
    const int32_t ret = KvcBatchFreeGetAddress(addresses, count);
    if (ret != 0) {
        // Reported as the release task's body, wherever it runs.
        TROVE_LOG_IN(TROVE_LOG_ERROR, "operator()") << "Kvc batch free dram failed, ret:" << ret;
    }
}

void KvcInstance::ReleaseFinished()
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (pendingReleases_ > 0) {
        --pendingReleases_;
    }
    releaseDone_.notify_all();
}

void KvcInstance::FreeDramAddrs(std::vector<void *> addresses, uint32_t count)
{
    if (count > addresses.size()) {
        count = static_cast<uint32_t>(addresses.size());
    }
    ExecutorService *executor = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (executor_ != nullptr && !stopping_) {
            executor = executor_;
            executor->IncreaseRef();
            ++pendingReleases_;
        }
    }
    if (executor == nullptr) {
        Release(addresses.data(), count);
        return;
    }
    // The task owns the addresses; they go back to the engine exactly once, either there or below.
    std::shared_ptr<std::vector<void *>> owned;
    bool queued = false;
    try {
        owned = std::make_shared<std::vector<void *>>(std::move(addresses));
        queued = executor->Execute([this, owned, count]() {
            Release(owned->data(), count);
            ReleaseFinished();
        });
    } catch (...) {
        queued = false;  // no memory for the task: release on this thread instead
    }
    if (!queued) {
        ReleaseFinished();
        Release(owned != nullptr ? owned->data() : addresses.data(), count);
    }
    executor->DecreaseRef();
}

int32_t KvcInstance::Read(const std::vector<std::string> &keys, std::vector<std::vector<uint64_t>> &destinations,
                          const std::vector<std::vector<uint64_t>> &sizes, int32_t *results)
{
    const size_t n = keys.size();
    if (results == nullptr || destinations.size() != n || sizes.size() != n) {
        TROVE_LOG_ERROR_MSG << "Invalid read request, keys: " << n << ", destinations: " << destinations.size()
                            << ", sizes: " << sizes.size();
        return 1;
    }
    const int32_t direct = nds::NdsManager::Instance()->BatchDirectRead(keys, destinations, sizes);
    if (direct == 0) {
        for (size_t i = 0; i < n; ++i) {
            results[i] = 0;
        }
        return 0;
    }
    if (direct != NDS_NOT_ENABLED) {
        TROVE_LOG_WARN_MSG << "nds read failed, ret: " << direct << ", try to read from disk";
    }

    std::vector<int32_t> engineResults(n, 1);
    std::vector<void *> buffers(n, nullptr);
    std::vector<uint64_t> totals(n, 0);
    for (size_t i = 0; i < n; ++i) {
        for (uint64_t size : sizes[i]) {
            totals[i] += size;
        }
    }
    int32_t ret = KvcBatchGetData(keys, buffers.data(), totals, engineResults, 0);
    if (ret != 0) {
        TROVE_LOG_ERROR_MSG << "Kv cache batch get data failed, ret:" << ret;
        return 1;
    }
    void *stream = KvcStreamManager::GetAclStream();
    if (stream == nullptr) {
        TROVE_LOG_ERROR_MSG << "Kv cache stream is nullptr, can not do memcpy";
        FreeDramAddrs(std::move(buffers), static_cast<uint32_t>(n));
        return 1;
    }
    auto memcpyAsync = ACLApi::pAclrtMemcpyAsync;
    for (size_t i = 0; i < n; ++i) {
        results[i] = engineResults[i];
        if (results[i] != 0 || destinations[i].empty()) {
            continue;
        }
        // Offsets are summed in 64 bits: a wrapped 32-bit offset would copy the wrong bytes.
        uint64_t offset = 0;
        const auto *source = static_cast<const uint8_t *>(buffers[i]);
        const size_t blocks = std::min(destinations[i].size(), sizes[i].size());
        for (size_t j = 0; j < blocks; ++j) {
            const uint64_t size = sizes[i][j];
            const int32_t copyRet =
                memcpyAsync == nullptr
                    ? 1
                    : memcpyAsync(reinterpret_cast<void *>(destinations[i][j]), size, source + offset, size,
                                  ACL_MEMCPY_HOST_TO_DEVICE, stream);
            if (copyRet != 0) {
                TROVE_LOG_ERROR_MSG << "Aclrt memcpy async failed, ret: " << copyRet;
                results[i] = 1;
                break;
            }
            offset += size;
        }
    }
    auto synchronize = ACLApi::pAclrtSynchronizeStream;
    ret = synchronize == nullptr ? 1 : synchronize(stream);
    if (ret != 0) {
        TROVE_LOG_ERROR_MSG << "Aclrt synchronize stream failed, ret: " << ret;
        FreeDramAddrs(std::move(buffers), static_cast<uint32_t>(n));
        return 1;
    }
    FreeDramAddrs(std::move(buffers), static_cast<uint32_t>(n));
    return 0;
}

}  // namespace vor::trove
