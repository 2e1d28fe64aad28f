#ifndef TROVE_KVC_TROVE_KVC_INSTANCE_H
#define TROVE_KVC_TROVE_KVC_INSTANCE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "utils/trove_export.h"
#include "utils/trove_kvc_execution.h"

namespace vor::trove {

class KvOperation;

// The process-wide device read path: loads the blocks of many keys into accelerator memory,
// directly from the engine's disks when possible, else through engine-owned host buffers copied on
// the process stream. Engine buffers go back to the engine on a 2-worker release pool.
// mutex_ guards executor_, pendingReleases_ and stopping_; it is never held while the engine runs.
// streamTurn_ gives one read at a time the stream, from its first copy to its synchronisation.
class TROVE_EXPORT KvcInstance {
public:
    static constexpr uint16_t RELEASE_THREADS = 2;
    static constexpr uint32_t RELEASE_CAPACITY = 10000;

    static KvcInstance *Instance();

    static constexpr std::chrono::milliseconds DEFAULT_RELEASE_WAIT{60000};

    int32_t Initialize(int32_t deviceId);
    // Stops the release pool once the releases handed to it have run. False (logged) when some are
    // still pending after `limit`: the pool is left running (releases from now on run on the
    // caller's thread) and the engine must stay loaded; a later call tries again.
    bool UnInitialize(std::chrono::milliseconds limit = DEFAULT_RELEASE_WAIT);

    // 0 when the read ran (per-key outcome in results: 0 delivered), 1 when it failed as a whole.
    int32_t Read(const std::vector<std::string> &keys, std::vector<std::vector<uint64_t>> &destinations,
                 const std::vector<std::vector<uint64_t>> &sizes, int32_t *results);
    // Gives `count` engine buffers back, in the background when the release pool runs.
    void FreeDramAddrs(std::vector<void *> addresses, uint32_t count);

    int32_t DeviceId() const { return deviceId_.load(std::memory_order_acquire); }
    uint64_t PendingReleases();
    // True from UnInitialize until the next successful Initialize: releases then run synchronously.
    bool Stopping();
    ExecutorService *Executor();
    // Engine buffers whose copies may still be queued on the stream after a failed synchronisation.
    size_t ParkedBuffers();
    // Gives the parked buffers back; only once no copy can read them any more (the stream is gone).
    void ReleaseParkedBuffers();

    ~KvcInstance();
    KvcInstance(const KvcInstance &) = delete;
    KvcInstance &operator=(const KvcInstance &) = delete;

private:
    KvcInstance() = default;
    static constexpr size_t RELEASE_BATCH = 16384;

    enum class DirectOutcome { DELIVERED, FAILED, FALL_BACK };

    // The steps of Read. Reads the keys straight from the engine's disks; FALL_BACK when the engine
    // must fetch them instead.
    static DirectOutcome ReadDirect(KvOperation &operation, const std::vector<std::string> &keys,
                                    const std::vector<std::vector<uint64_t>> &destinations,
                                    const std::vector<std::vector<uint64_t>> &sizes, int32_t *results);
    // Fetches the keys into engine buffers; false (logged) when the batch get failed as a whole.
    static bool FetchFromEngine(const std::vector<std::string> &keys, const std::vector<std::vector<uint64_t>> &sizes,
                                std::vector<void *> &buffers, std::vector<int32_t> &engineResults);
    // Copies the fetched keys to their destinations on the process stream and settles the buffers.
    int32_t CopyToDevice(const std::vector<std::vector<uint64_t>> &destinations,
                         const std::vector<std::vector<uint64_t>> &sizes, std::vector<void *> buffers,
                         const std::vector<int32_t> &engineResults, int32_t *results);
    // Queues each delivered key's copies; which keys had copies queued. Holds streamTurn_.
    static std::vector<bool> QueueCopies(const std::vector<std::vector<uint64_t>> &destinations,
                                         const std::vector<std::vector<uint64_t>> &sizes,
                                         const std::vector<void *> &buffers, const std::vector<int32_t> &engineResults,
                                         void *stream, int32_t *results);
    static void Release(void **addresses, uint32_t count);
    void ReleaseFinished();
    void ReleaseBuffers(std::vector<void *> buffers);
    // Gives the parked buffers back when a synchronisation of the stream succeeds.
    void SettleParkedBuffers();

    ExecutorService *executor_ = nullptr;
    std::atomic<int32_t> deviceId_{-1};
    std::mutex mutex_;
    std::condition_variable releaseDone_;
    uint64_t pendingReleases_ = 0;
    bool stopping_ = false;
    // Held by a read from its first copy to its synchronisation; guards parkedBuffers_.
    std::mutex streamTurn_;
    std::vector<void *> parkedBuffers_;
};

}  // namespace vor::trove

#endif  // TROVE_KVC_TROVE_KVC_INSTANCE_H
