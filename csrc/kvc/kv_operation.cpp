#include "kvc/kv_operation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <new>

#include "kvc/dl_casksdk_api.h"
#include "utils/trove_log.h"

namespace vor::trove {

KvOperation *KvOperation::gInstance = nullptr;
std::mutex KvOperation::gLock;

namespace {

// Engine calls are only made while the SDK is loaded; before init and after exit every operation
// fails with this status instead of calling through an unresolved pointer.
constexpr int32_t ENGINE_NOT_LOADED = 1;
constexpr const char *LOCATION_FAILED = "CalcLocation failed with returned status ";
constexpr const char *LATE_PUT_REFUSED =
    "Get refused for keys a batch put left inside the engine may have written after its call returned, keys: ";

bool EngineReady()
{
    if (DlCaskSdkApi::Loaded()) {
        return true;
    }
    TROVE_LOG_ERROR_MSG << "Kv cache engine is not loaded, call TroveKvCacheInit first";
    return false;
}

// Completion state of one sub-batch, shared by the submitter and every task it queued, so that it
// outlives whichever of them finishes last. A task works on its own copies of its inputs and leaves
// its status (and length) here, never in the caller's vectors: the submitter copies them out. A task
// runs only between Begin and End; once the submitter has given up waiting, tasks that had not begun
// never do, and those still inside the engine after a second wait are left there: the call returns
// without them and nothing they touch belongs to the caller (a put's value aside, see BatchKvPutData).
struct SubBatchState {
    explicit SubBatchState(uint32_t count) : remaining(count), codes(count, 1), lengths(count, 0), inside(count, 0)
    {
    }
    SubBatchState(const SubBatchState &) = delete;
    SubBatchState &operator=(const SubBatchState &) = delete;

    // False when the submitter gave up: the task must not run (it is counted as finished).
    bool Begin(size_t index)
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (abandoned) {
            FinishLocked(1);
            return false;
        }
        ++running;
        inside[index] = 1;
        return true;
    }
    // True when the call had already returned without this task (see LeaveBehind).
    bool End(size_t index, int32_t code, uint32_t length)
    {
        std::lock_guard<std::mutex> guard(mutex);
        codes[index] = code;
        lengths[index] = length;
        inside[index] = 0;
        --running;
        FinishLocked(1);
        return leftBehind;
    }
    // The submitter stops waiting: `each(index)` runs for every task still inside the engine, before
    // any of them can end; exactly these tasks then see End return true.
    void LeaveBehind(const std::function<void(size_t)> &each)
    {
        std::lock_guard<std::mutex> guard(mutex);
        leftBehind = true;
        if (each) {
            for (size_t i = 0; i < inside.size(); ++i) {
                if (inside[i] != 0) {
                    each(i);
                }
            }
        }
    }
    // Counts `finished` tasks that will never run as done.
    void Finish(uint32_t finished)
    {
        std::lock_guard<std::mutex> guard(mutex);
        FinishLocked(finished);
    }
    // Waits for every task. False when no task finished for `stall`: the tasks not begun are then
    // cancelled; WaitRunning must follow.
    bool Wait(std::chrono::milliseconds stall)
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (remaining > 0) {
            const uint32_t seen = remaining;
            if (!changed.wait_for(lock, stall, [&] { return remaining != seen; })) {
                abandoned = true;
                return false;
            }
        }
        return true;
    }
    // After a stall: waits at most `limit` for the tasks inside an engine call. The number still
    // running (0 when all ended).
    uint32_t WaitRunning(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, limit, [this] { return running == 0; });
        return running;
    }
    // The statuses (and lengths) of the tasks that ended, into the caller's vectors from `first`.
    void CopyOut(std::vector<int32_t> &results, std::vector<uint32_t> *lengthsOut, size_t first)
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (size_t i = 0; i < codes.size(); ++i) {
            results[first + i] = codes[i];
            if (lengthsOut != nullptr && codes[i] == 0) {
                (*lengthsOut)[first + i] = lengths[i];
            }
        }
    }

private:
    void FinishLocked(uint32_t finished)
    {
        remaining -= std::min(remaining, finished);
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    uint32_t remaining;
    uint32_t running = 0;
    bool abandoned = false;
    bool leftBehind = false;
    std::vector<int32_t> codes;     // 1 until the task ended
    std::vector<uint32_t> lengths;
    std::vector<uint8_t> inside;    // 1 while the task is in its body
};

}  // namespace

KvOperation *KvOperation::Instance()
{
    std::lock_guard<std::mutex> guard(gLock);
    if (gInstance == nullptr) {
        gInstance = new (std::nothrow) KvOperation();
        if (gInstance == nullptr) {
            TROVE_LOG_ERROR_MSG << "Failed to new KvOperation object, probably out of memory";
        }
    }
    return gInstance;
}

int32_t KvOperation::Initialize(const std::string &name)
{
    (void)name;
    std::lock_guard<std::mutex> guard(lock_);
    if (initialized_) {
        TROVE_LOG_INFO_MSG << "Kv operation has been initialized";
    } else {
        initialized_ = true;
    }
    return 0;
}

int32_t KvOperation::InitKvExecutor()
{
    if (executor_ != nullptr) {
        return 0;
    }
    executor_ = new (std::nothrow) ExecutorService(EXECUTOR_THREADS, EXECUTOR_CAPACITY, -1, "");
    if (executor_ == nullptr) {
        TROVE_LOG_ERROR_MSG << "Failed to create execution service for get kv, probably out of memory";
        return 1;
    }
    if (!executor_->Start()) {
        TROVE_LOG_ERROR_MSG << "Failed to start execution service for get kv, probably out of memory";
        // A pool without workers must not stay stored: the next init would keep it and every batch
        // would wait forever for tasks nobody runs.
        executor_->DecreaseRef();
        executor_ = nullptr;
        return 1;
    }
    return 0;
}

void KvOperation::SetTaskStallLimit(std::chrono::milliseconds limit)
{
    taskStallMs_.store(static_cast<uint64_t>(std::max<int64_t>(1, limit.count())), std::memory_order_relaxed);
}

std::chrono::milliseconds KvOperation::TaskStallLimit() const
{
    return std::chrono::milliseconds(taskStallMs_.load(std::memory_order_relaxed));
}

bool KvOperation::ReleaseExecutor()
{
    std::lock_guard<std::mutex> guard(lock_);
    return ReleaseExecutorLocked();
}

bool KvOperation::ReleaseExecutorLocked()
{
    bool stopped = true;
    if (executor_ != nullptr) {
        stopped = executor_->Stop();
        executor_->DecreaseRef();  // kept alive by the executor itself while a worker is left behind
        executor_ = nullptr;
    }
    return stopped;
}

void KvOperation::UnInitialize()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!initialized_) {
        TROVE_LOG_INFO_MSG << "KvOperation has not been initialized";
        return;
    }
    (void)ReleaseExecutorLocked();
    initialized_ = false;
}

int32_t KvOperation::CalcLocation(const std::string &key, ObjLocation &location) const
{
    if (key.find('\0') != std::string::npos) {
        // The engine takes keys as C strings: this one would reach it cut short, naming another key.
        TROVE_LOG_ERROR_MSG << "Key of " << key.size() << " bytes holds a NUL byte at index " << key.find('\0')
                            << "; refused";
        return 1;
    }
    const uint64_t hash = std::hash<std::string>{}(key);
    return DlCaskSdkApi::pCaskCalcLocation(cacheId_, hash, &location);
}

bool KvOperation::Locate(const std::string &key, ObjLocation &location, const char *function,
                         const char *failText) const
{
    if (!EngineReady()) {
        return false;
    }
    const int32_t status = CalcLocation(key, location);
    if (status != 0) {
        TROVE_LOG_IN(TROVE_LOG_ERROR, function) << failText << status;
        return false;
    }
    return true;
}

int32_t KvOperation::StatLength(const std::string &key, const ObjLocation &location, uint32_t &length) const
{
    CaskStatInfo info {};
    info.length = 0;
    const int32_t ret = DlCaskSdkApi::pCaskStat(cacheId_, key.c_str(), location, &info);
    length = info.length;
    return ret;
}

int32_t KvOperation::KvPutData(const std::string &key, const void *value, uint64_t length)
{
    ObjLocation location {};
    if (!Locate(key, location, __func__, "Calc location failed, status:")) {
        return 1;
    }
    return DlCaskSdkApi::pCaskPut(cacheId_, key.c_str(), value, length, location);
}

int32_t KvOperation::KvGetData(const std::string &key, void *buffer, uint64_t length)
{
    ObjLocation location {};
    if (!Locate(key, location, __func__, LOCATION_FAILED)) {
        return 1;
    }
    uint64_t read = 0;
    const uint64_t mark = latePuts_.Mark();
    const int32_t ret = DlCaskSdkApi::pCaskGet(cacheId_, key.c_str(), 0, length, location, buffer, &read);
    if (ret == 0 && !latePuts_.Clear(key, mark)) {
        TROVE_LOG_ERROR_MSG << LATE_PUT_REFUSED << 1;
        return 1;
    }
    if (ret == 0 && read != length) {
        // The caller asked for more (or fewer) bytes than the engine delivered: the rest of the buffer
        // holds no part of the value, so the call must not report success.
        TROVE_LOG_ERROR_MSG << "Get data length mismatch, key length: " << read << ", buffer length: " << length;
        return 1;
    }
    return ret;
}

int32_t KvOperation::KvDeleteKey(const std::string &key)
{
    ObjLocation location {};
    if (!Locate(key, location, __func__, LOCATION_FAILED)) {
        return 1;
    }
    return DlCaskSdkApi::pCaskDelete(cacheId_, key.c_str(), location);
}

bool KvOperation::KvExistKey(const std::string &key)
{
    ObjLocation location {};
    if (!Locate(key, location, __func__, LOCATION_FAILED)) {
        return false;
    }
    uint32_t stored = 0;
    return StatLength(key, location, stored) == 0 && stored != 0;
}

int32_t KvOperation::KvGetLengthKey(const std::string &key, uint32_t &length)
{
    ObjLocation location {};
    if (!Locate(key, location, __func__, LOCATION_FAILED)) {
        return 1;
    }
    uint32_t stored = 0;
    const int32_t ret = StatLength(key, location, stored);
    if (ret == 0 && stored != 0) {
        length = stored;
        return 0;
    }
    TROVE_LOG_ERROR_MSG << "Exist data from meta failed, ret: " << ret;
    return 1;
}

int32_t KvOperation::CalcLocations(const std::vector<std::string> &keys, std::vector<ObjLocation> &locations,
                                   std::vector<const char *> &keyPointers) const
{
    locations.resize(keys.size());
    keyPointers.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        const int32_t status = CalcLocation(keys[i], locations[i]);
        if (status != 0) {
            TROVE_LOG_ERROR_MSG << "Calc location failed, status:" << status;
            return 1;
        }
        keyPointers[i] = keys[i].c_str();
    }
    return 0;
}

int32_t KvOperation::BatchKvGetData(const std::vector<std::string> &keys, void **values,
                                    const std::vector<uint64_t> &lengths, std::vector<int32_t> &results)
{
    if (!EngineReady()) {
        return ENGINE_NOT_LOADED;
    }
    const size_t n = keys.size();
    std::vector<ObjLocation> locations;
    std::vector<const char *> keyPointers;
    if (CalcLocations(keys, locations, keyPointers) != 0) {
        return 1;
    }
    std::vector<uint64_t> offsets(n, 0);
    std::vector<uint64_t> readLengths(n, 0);
    std::vector<uint8_t> engineMemory(n, 0);  // null on entry: the engine hands out a buffer
    for (size_t i = 0; i < n; ++i) {
        engineMemory[i] = values[i] == nullptr ? 1 : 0;
    }
    const uint64_t mark = latePuts_.Mark();
    const int32_t ret = DlCaskSdkApi::pCaskBatchGet(cacheId_, keyPointers.data(), static_cast<uint32_t>(n),
                                                    offsets.data(), lengths.data(), locations.data(), values,
                                                    readLengths.data(), results.data());
    if (ret != 0 || RefuseLatePuts(keys, mark, results.data()) == 0) {
        return ret;
    }
    // A refused key's engine buffer goes back now: its caller sees a failure and keeps no address.
    for (size_t i = 0; i < n; ++i) {
        if (results[i] != 0 && engineMemory[i] != 0 && values[i] != nullptr) {
            (void)DlCaskSdkApi::pCaskBatchGetFree(cacheId_, &values[i], 1);
            values[i] = nullptr;
        }
    }
    return ret;
}

uint32_t KvOperation::RefuseLatePuts(const std::vector<std::string> &keys, uint64_t mark, int32_t *results) const
{
    uint32_t refused = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (results[i] == 0 && !latePuts_.Clear(keys[i], mark)) {
            results[i] = 1;
            ++refused;
        }
    }
    if (refused > 0) {
        TROVE_LOG_ERROR_MSG << LATE_PUT_REFUSED << refused;
    }
    return refused;
}

int32_t KvOperation::BatchKvExistKey(const std::vector<std::string> &keys, bool *exists)
{
    if (!EngineReady()) {
        return ENGINE_NOT_LOADED;
    }
    std::vector<ObjLocation> locations;
    std::vector<const char *> keyPointers;
    if (CalcLocations(keys, locations, keyPointers) != 0) {
        return 1;
    }
    const int32_t status = DlCaskSdkApi::pCaskBatchExist(cacheId_, keyPointers.data(), locations.data(),
                                                         static_cast<uint32_t>(keys.size()), exists);
    if (status != 0) {
        TROVE_LOG_ERROR_MSG << "CaskBatchExist failed with returned status " << status;
        return 1;
    }
    return 0;
}

int32_t KvOperation::RunPerKeyTasks(size_t count, std::vector<int32_t> &results, std::vector<uint32_t> *lengths,
                                    const char *submitText, const char *taskText, MakeTask makeTask,
                                    const LateTasks &late)
{
    if (count == 0) {
        return 0;
    }
    ExecutorService *executor = executor_;
    if (executor == nullptr) {
        TROVE_LOG_ERROR_MSG << "Kv operation executor is not running, call TroveKvCacheInit first";
        return 1;
    }
    const std::chrono::milliseconds stall = TaskStallLimit();
    for (size_t start = 0; start < count; start += SUB_BATCH_SIZE) {
        const size_t end = std::min(count, start + SUB_BATCH_SIZE);
        const auto size = static_cast<uint32_t>(end - start);
        std::shared_ptr<SubBatchState> state(new (std::nothrow) SubBatchState(size));
        if (!state) {
            TROVE_LOG_ERROR_MSG << submitText << count << " i:" << start;
            return 1;
        }
        for (size_t i = start; i < end; ++i) {
            results[i] = 1;  // until its task has run
        }
        bool allQueued = true;
        for (size_t i = start; i < end; ++i) {
            bool queued = false;
            try {
                auto task = [state, i, start, count, taskText, body = makeTask(i),
                             settle = late.settle ? late.settle(i) : LateSettle()]() {
                    if (!state->Begin(i - start)) {
                        return;  // the call has given up on this sub-batch and may have returned
                    }
                    uint32_t length = 0;
                    const int32_t ret = body(length);
                    if (ret != 0) {
                        TROVE_LOG_ERROR_MSG << taskText << ret << " batch num: " << count << " i:" << i;
                    }
                    if (state->End(i - start, ret, length) && settle) {
                        settle(ret);  // the call returned without this task
                    }
                };
                queued = executor->Execute(std::move(task));
            } catch (...) {
                queued = false;  // the task could not even be built; treat it as not queued
            }
            if (!queued) {
                TROVE_LOG_ERROR_MSG << submitText << count << " i:" << i;
                state->Finish(static_cast<uint32_t>(end - i));
                allQueued = false;
                break;
            }
        }
        if (!state->Wait(stall)) {
            TROVE_LOG_ERROR_MSG << "Batch tasks made no progress for " << stall.count()
                                << " ms; the tasks not started are cancelled, batch num: " << count
                                << " i:" << start;
            const uint32_t stuck = state->WaitRunning(stall);
            state->LeaveBehind([&late, start](size_t index) {
                if (late.leave) {
                    late.leave(start + index);
                }
            });
            if (stuck > 0) {
                TROVE_LOG_ERROR_MSG << "Batch tasks: " << stuck << " still inside the engine after another "
                                    << stall.count() << " ms are left behind, batch num: " << count
                                    << " i:" << start;
            }
            state->CopyOut(results, lengths, start);
            return 1;
        }
        state->CopyOut(results, lengths, start);
        if (!allQueued) {
            return 1;
        }
    }
    return 0;
}

int32_t KvOperation::BatchKvPutData(const std::vector<std::string> &keys, const std::vector<void *> &values,
                                    const std::vector<uint64_t> &lengths, std::vector<int32_t> &results)
{
    // A put's task reads the caller's value in place (copying every value would cost a batch put a
    // memory pass): a put left inside the engine after the waits may still read it after the call
    // returned, when the caller may have reused the buffer. Its key is fenced before the call returns
    // (reads refuse it), and once the put has ended the key is deleted, whatever it stored.
    LateTasks late;
    late.leave = [this, &keys](size_t i) { latePuts_.Raise(keys[i]); };
    late.settle = [this, &keys](size_t i) {
        return [this, key = keys[i]](int32_t) {
            const int32_t deleted = KvDeleteKey(key);
            if (deleted != 0 && deleted != CASK_ERR_NOT_FOUND) {
                // Stays fenced: the engine may still hold the bytes this put read too late.
                TROVE_LOG_ERROR_MSG << "A batch put left inside the engine could not delete what it stored, ret: "
                                    << deleted << "; its key stays unreadable";
                return;
            }
            latePuts_.Lower(key);
        };
    };
    return RunPerKeyTasks(keys.size(), results, nullptr, "Execute batch put data, batch num: ",
                          "Batch put data failed, ret: ", [this, &keys, &values, &lengths](size_t i) {
        return [this, key = keys[i], value = values[i], length = lengths[i]](uint32_t &) {
            return KvPutData(key, value, length);
        };
    }, late);
}

int32_t KvOperation::BatchKvDeleteKey(const std::vector<std::string> &keys, std::vector<int32_t> &results)
{
    return RunPerKeyTasks(keys.size(), results, nullptr, "Execute batch delete key, batch num: ",
                          "Batch delete key failed, ret: ", [this, &keys](size_t i) {
        return [this, key = keys[i]](uint32_t &) { return KvDeleteKey(key); };
    });
}

int32_t KvOperation::BatchGetLengthKey(const std::vector<std::string> &keys, std::vector<uint32_t> &lengths,
                                       std::vector<int32_t> &results)
{
    return RunPerKeyTasks(keys.size(), results, &lengths, "Execute batch get length, batch num: ",
                          "Batch get length failed, ret: ", [this, &keys](size_t i) {
        return [this, key = keys[i]](uint32_t &length) { return KvGetLengthKey(key, length); };
    });
}

}  // namespace vor::trove
