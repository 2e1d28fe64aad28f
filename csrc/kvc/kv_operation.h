#ifndef TROVE_KVC_KV_OPERATION_H
#define TROVE_KVC_KV_OPERATION_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cask_sdk.h"
#include "kvc/late_put_fence.h"
#include "utils/trove_export.h"
#include "utils/trove_kvc_execution.h"

namespace vor::trove {

// Turns key-value requests into block-cache engine calls. Single keys run on the caller's thread;
// batch put, delete and length run as per-key tasks on the object's 16-worker executor, in
// sub-batches of 1000 keys awaited one after another (a sub-batch that stops making progress gives up
// on its tasks not yet started, and after a second wait on those still inside the engine); batch get
// and exist make one engine call.
// `lock_` guards Initialize/UnInitialize and the release of the executor; the executor pointer is
// set and cleared only by the entry functions that bring the library up and down, which never
// overlap with operations.
class TROVE_EXPORT KvOperation {
public:
    static constexpr uint16_t EXECUTOR_THREADS = 16;
    static constexpr uint32_t EXECUTOR_CAPACITY = 8192;
    static constexpr size_t SUB_BATCH_SIZE = 1000;
    // A sub-batch in which no task finishes for this long gives up on its tasks not yet started.
    static constexpr std::chrono::milliseconds DEFAULT_TASK_STALL{60000};

    static KvOperation *Instance();

    int32_t Initialize(const std::string &name);
    int32_t InitKvExecutor();
    void UnInitialize();

    int32_t KvPutData(const std::string &key, const void *value, uint64_t length);
    int32_t KvGetData(const std::string &key, void *buffer, uint64_t length);
    int32_t KvDeleteKey(const std::string &key);
    bool KvExistKey(const std::string &key);
    int32_t KvGetLengthKey(const std::string &key, uint32_t &length);

    int32_t BatchKvGetData(const std::vector<std::string> &keys, void **values, const std::vector<uint64_t> &lengths,
                           std::vector<int32_t> &results);
    int32_t BatchKvExistKey(const std::vector<std::string> &keys, bool *exists);
    int32_t BatchKvPutData(const std::vector<std::string> &keys, const std::vector<void *> &values,
                           const std::vector<uint64_t> &lengths, std::vector<int32_t> &results);
    int32_t BatchKvDeleteKey(const std::vector<std::string> &keys, std::vector<int32_t> &results);
    int32_t BatchGetLengthKey(const std::vector<std::string> &keys, std::vector<uint32_t> &lengths,
                              std::vector<int32_t> &results);

    ExecutorService *Executor() const { return executor_; }
    // Reads that do not go through this object (direct reads) take the mark before they read and
    // then fail (results[i] = 1) the keys read successfully that a batch put left inside the engine
    // may have written meanwhile; RefuseLatePuts returns how many.
    uint64_t LatePutMark() const { return latePuts_.Mark(); }
    uint32_t RefuseLatePuts(const std::vector<std::string> &keys, uint64_t mark, int32_t *results) const;
    void SetTaskStallLimit(std::chrono::milliseconds limit);
    std::chrono::milliseconds TaskStallLimit() const;
    // Stops and releases the executor (KvcExit); a second call finds none and does nothing. False
    // when a worker was still inside a task (left behind, still in the engine).
    bool ReleaseExecutor();

    static KvOperation *gInstance;
    static std::mutex gLock;

private:
    KvOperation() = default;
    bool ReleaseExecutorLocked();  // with lock_ held

    // Engine location of a key, from the standard 64-bit string hash of its bytes.
    int32_t CalcLocation(const std::string &key, ObjLocation &location) const;
    // Engine loaded and location computed; otherwise logs `failText` + status as `function` and fails.
    bool Locate(const std::string &key, ObjLocation &location, const char *function, const char *failText) const;
    // CaskStat of the key; `length` gets the stored length (0 = absent).
    int32_t StatLength(const std::string &key, const ObjLocation &location, uint32_t &length) const;
    int32_t CalcLocations(const std::vector<std::string> &keys, std::vector<ObjLocation> &locations,
                          std::vector<const char *> &keyPointers) const;
    // The work of one key, on its own copies of the inputs; it may set the length it reports.
    using KeyTask = std::function<int32_t(uint32_t &length)>;
    using MakeTask = std::function<KeyTask(size_t index)>;
    // For tasks the call returns without (still inside the engine): `leave(i)` runs on the calling
    // thread before it returns; the task itself runs `settle(i)(code)` once its engine call ended.
    using LateSettle = std::function<void(int32_t code)>;
    struct LateTasks {
        std::function<void(size_t index)> leave;
        std::function<LateSettle(size_t index)> settle;
    };
    // Runs makeTask(i) for every key on the executor, sub-batch by sub-batch; results[i] gets its
    // code and, when `lengths` is given, lengths[i] the length of each key that succeeded.
    int32_t RunPerKeyTasks(size_t count, std::vector<int32_t> &results, std::vector<uint32_t> *lengths,
                           const char *submitText, const char *taskText, MakeTask makeTask,
                           const LateTasks &late = LateTasks());


    std::mutex lock_;
    bool initialized_ = false;
    uint64_t cacheId_ = 1;
    ExecutorService *executor_ = nullptr;
    LatePutFence latePuts_;
    std::atomic<uint64_t> taskStallMs_{static_cast<uint64_t>(DEFAULT_TASK_STALL.count())};
};

}  // namespace vor::trove

#endif  // TROVE_KVC_KV_OPERATION_H
