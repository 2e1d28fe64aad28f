#include "kvc/trove_kvc_instance.h"

#include <algorithm>
#include <memory>
#include <new>

#include "kvc/dl_acl_api.h"
#include "kvc/engine_call_gate.h"
#include "kvc/kv_operation.h"
#include "kvc/trove_kvc_operation.h"
#include "kvc/trove_kvc_stream_manager.h"
#include "utils/trove_log.h"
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
            // Still running after an exit that gave up on pending releases: in use again.
            stopping_ = false;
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

bool KvcInstance::UnInitialize(std::chrono::milliseconds limit)
{
    SettleParkedBuffers();
    ExecutorService *executor = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        // Every release already handed to the pool finishes before the pool stops.
        if (!releaseDone_.wait_for(lock, limit, [this] { return pendingReleases_ == 0; })) {
            TROVE_LOG_ERROR_MSG << "Kv instance stop gave up after " << limit.count() << " ms with "
                                << pendingReleases_ << " releases of engine buffers still pending";
            return false;
        }
        executor = executor_;
        executor_ = nullptr;
    }
    if (executor != nullptr) {
        executor->Stop();
        executor->DecreaseRef();
    }
    deviceId_ = -1;
    return true;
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
    const int32_t ret = KvcFreeEngineBuffers(addresses, count);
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
        // Still counted as pending while the engine runs it, so a shutdown cannot unload the engine
        // under this call.
        Release(owned != nullptr ? owned->data() : addresses.data(), count);
        ReleaseFinished();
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
    // Exit waits for this read before it destroys the stream and unloads the engine.
    EngineCallPass pass;
    if (!pass.Admitted()) {
        TROVE_LOG_ERROR_MSG << ENGINE_CALL_REFUSED;
        return 1;
    }
    KvOperation *operation = KvOperation::Instance();
    if (operation == nullptr) {
        return 1;
    }
    switch (ReadDirect(*operation, keys, destinations, sizes, results)) {
        case DirectOutcome::DELIVERED:
            return 0;
        case DirectOutcome::FAILED:
            return 1;
        case DirectOutcome::FALL_BACK:
            break;
    }
    std::vector<void *> buffers(n, nullptr);
    std::vector<int32_t> engineResults(n, 1);
    if (!FetchFromEngine(keys, sizes, buffers, engineResults)) {
        return 1;
    }
    return CopyToDevice(destinations, sizes, std::move(buffers), engineResults, results);
}

KvcInstance::DirectOutcome KvcInstance::ReadDirect(KvOperation &operation, const std::vector<std::string> &keys,
                                                   const std::vector<std::vector<uint64_t>> &destinations,
                                                   const std::vector<std::vector<uint64_t>> &sizes,
                                                   int32_t *results)
{
    const size_t n = keys.size();
    const uint64_t mark = operation.LatePutMark();
    const int32_t direct = nds::NdsManager::Instance()->BatchDirectRead(keys, destinations, sizes);
    if (direct == 0) {
        for (size_t i = 0; i < n; ++i) {
            results[i] = 0;
        }
        (void)operation.RefuseLatePuts(keys, mark, results);
        return DirectOutcome::DELIVERED;
    }
    if (direct == NDS_NOT_ENABLED) {
        return DirectOutcome::FALL_BACK;
    }
    if (nds::NdsManager::Instance()->MayStillBeWritten(destinations, sizes)) {
        // A direct read that gave up may still land in this memory, on top of what the engine
        // copies there: fail instead of reporting bytes that can change after the call.
        TROVE_LOG_ERROR_MSG << "nds read failed, ret: " << direct
                            << ", and its destination may still be written by a direct read that gave up";
        for (size_t i = 0; i < n; ++i) {
            results[i] = 1;
        }
        return DirectOutcome::FAILED;
    }
    TROVE_LOG_WARN_MSG << "nds read failed, ret: " << direct << ", try to read from disk";
    return DirectOutcome::FALL_BACK;
}

bool KvcInstance::FetchFromEngine(const std::vector<std::string> &keys, const std::vector<std::vector<uint64_t>> &sizes,
                                  std::vector<void *> &buffers, std::vector<int32_t> &engineResults)
{
    std::vector<uint64_t> totals(keys.size(), 0);
    for (size_t i = 0; i < keys.size(); ++i) {
        for (uint64_t size : sizes[i]) {
            totals[i] += size;
        }
    }
    const int32_t ret = KvcBatchGetData(keys, buffers.data(), totals, engineResults, 0);
    if (ret != 0) {
        TROVE_LOG_ERROR_MSG << "Kv cache batch get data failed, ret:" << ret;
        return false;
    }
    return true;
}

int32_t KvcInstance::CopyToDevice(const std::vector<std::vector<uint64_t>> &destinations,
                                  const std::vector<std::vector<uint64_t>> &sizes, std::vector<void *> buffers,
                                  const std::vector<int32_t> &engineResults, int32_t *results)
{
    const size_t n = buffers.size();
    void *stream = KvcStreamManager::GetAclStream();
    if (stream == nullptr) {
        TROVE_LOG_ERROR_MSG << "Kv cache stream is nullptr, can not do memcpy";
        FreeDramAddrs(std::move(buffers), static_cast<uint32_t>(n));
        return 1;
    }
    // A synchronisation reports (and clears) the first failure of any copy queued since the previous
    // one, whoever queued it: reads take turns on the stream from their first copy to their own
    // synchronisation, so the outcome a read sees is that of its own copies.
    std::unique_lock<std::mutex> turn(streamTurn_);
    const std::vector<bool> copied = QueueCopies(destinations, sizes, buffers, engineResults, stream, results);
    auto synchronize = ACLApi::pAclrtSynchronizeStream;
    const int32_t ret = synchronize == nullptr ? 1 : synchronize(stream);
    if (ret != 0) {
        TROVE_LOG_ERROR_MSG << "Aclrt synchronize stream failed, ret: " << ret;
        // Which copy failed is unknown, so no copied key counts as delivered. The copies may still be
        // queued (a timed-out synchronisation): the engine buffers stay parked until a later
        // synchronisation, or the stream's destruction, shows that no copy can read them any more.
        for (size_t i = 0; i < n; ++i) {
            if (copied[i]) {
                results[i] = 1;
            }
        }
        parkedBuffers_.insert(parkedBuffers_.end(), buffers.begin(), buffers.end());
        return 1;
    }
    // Everything queued before this synchronisation has run, copies of earlier reads included.
    std::vector<void *> settled = std::move(parkedBuffers_);
    parkedBuffers_.clear();
    turn.unlock();
    FreeDramAddrs(std::move(buffers), static_cast<uint32_t>(n));
    ReleaseBuffers(std::move(settled));
    return 0;
}

std::vector<bool> KvcInstance::QueueCopies(const std::vector<std::vector<uint64_t>> &destinations,
                                           const std::vector<std::vector<uint64_t>> &sizes,
                                           const std::vector<void *> &buffers,
                                           const std::vector<int32_t> &engineResults, void *stream, int32_t *results)
{
    const size_t n = buffers.size();
    std::vector<bool> copied(n, false);
    auto memcpyAsync = ACLApi::pAclrtMemcpyAsync;
    for (size_t i = 0; i < n; ++i) {
        results[i] = engineResults[i];
        if (results[i] == 0 && destinations[i].size() != sizes[i].size()) {
            // Blocks without a destination (or destinations without a size) leave part of the
            // value undelivered: never report such a key as read.
            TROVE_LOG_ERROR_MSG << "Read of key index " << i << " refused: " << destinations[i].size()
                                << " destination addresses and " << sizes[i].size() << " block sizes";
            results[i] = 1;
        }
        if (results[i] != 0 || destinations[i].empty()) {
            continue;
        }
        // Offsets are summed in 64 bits: a wrapped 32-bit offset would copy the wrong bytes.
        uint64_t offset = 0;
        const auto *source = static_cast<const uint8_t *>(buffers[i]);
        for (size_t j = 0; j < sizes[i].size(); ++j) {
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
            copied[i] = true;
            offset += size;
        }
    }
    return copied;
}

void KvcInstance::ReleaseBuffers(std::vector<void *> buffers)
{
    // At most RELEASE_BATCH addresses per engine call, whatever piled up.
    for (size_t first = 0; first < buffers.size(); first += RELEASE_BATCH) {
        const size_t count = std::min(RELEASE_BATCH, buffers.size() - first);
        FreeDramAddrs(std::vector<void *>(buffers.begin() + static_cast<std::ptrdiff_t>(first),
                                          buffers.begin() + static_cast<std::ptrdiff_t>(first + count)),
                      static_cast<uint32_t>(count));
    }
}

void KvcInstance::SettleParkedBuffers()
{
    std::unique_lock<std::mutex> turn(streamTurn_);
    if (parkedBuffers_.empty()) {
        return;
    }
    void *stream = KvcStreamManager::GetAclStream();
    auto synchronize = ACLApi::pAclrtSynchronizeStream;
    if (stream == nullptr || synchronize == nullptr || synchronize(stream) != 0) {
        return;  // still unsettled: given back after the stream is destroyed
    }
    std::vector<void *> settled = std::move(parkedBuffers_);
    parkedBuffers_.clear();
    turn.unlock();
    ReleaseBuffers(std::move(settled));
}

void KvcInstance::ReleaseParkedBuffers()
{
    std::vector<void *> parked;
    {
        std::lock_guard<std::mutex> turn(streamTurn_);
        parked = std::move(parkedBuffers_);
        parkedBuffers_.clear();
    }
    ReleaseBuffers(std::move(parked));
}

size_t KvcInstance::ParkedBuffers()
{
    std::lock_guard<std::mutex> turn(streamTurn_);
    return parkedBuffers_.size();
}

}  // namespace vor::trove
