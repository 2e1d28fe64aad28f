#include "kvc/trove_kvc_operation.h"

#include "trove_kvc.h"

#include "kvc/dl_acl_api.h"
#include "kvc/dl_casksdk_api.h"
#include "kvc/engine_call_gate.h"
#include "kvc/kv_operation.h"
#include "kvc/trove_kvc_instance.h"
#include "kvc/trove_kvc_stream_manager.h"
#include "utils/trove_log.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

namespace vor::trove {

namespace {
// Set during the library's static initialisation; the entry functions never call Instance().
KvOperation *gKvOperation = KvOperation::Instance();

KvOperation *Operation()
{
    return gKvOperation;
}

// Init and exit run one at a time: two exits let through the closed gate together would both stop
// the executors and unload the engine, and an init inside an exit would open the gate and report
// success while that exit goes on to stop everything.
std::mutex gLifecycleMutex;

// How long exit waits for the data calls in flight before it gives up (the engine then stays loaded).
// A batch of 16384 large values can take tens of seconds on a slow disk; a call that has not finished
// within a minute is stuck, and unloading under it would crash the process.
constexpr std::chrono::milliseconds DEFAULT_EXIT_WAIT{60000};
constexpr uint64_t MAX_EXIT_WAIT_MS = 3600000;

std::chrono::milliseconds ExitWaitLimit()
{
    const char *text = std::getenv("TROVE_EXIT_WAIT_MS");
    if (text == nullptr) {
        return DEFAULT_EXIT_WAIT;
    }
    const std::string value(text);
    const bool digits = !value.empty() && value.size() <= 7 &&
                        value.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoull(value) > MAX_EXIT_WAIT_MS) {
        TROVE_LOG_WARN_MSG << "Invalid TROVE_EXIT_WAIT_MS [" << value << "], using " << DEFAULT_EXIT_WAIT.count()
                           << " ms";
        return DEFAULT_EXIT_WAIT;
    }
    return std::chrono::milliseconds(std::stoull(value));
}
}  // namespace

// Admits the calling entry function through the engine call gate, or refuses it with an ERROR line.
#define TROVE_ADMIT_OR_RETURN(failValue)                   \
    EngineCallPass pass;                                   \
    if (!pass.Admitted()) {                                \
        TROVE_LOG_ERROR_MSG << ENGINE_CALL_REFUSED;        \
        return failValue;                                  \
    }

int32_t KvcOperationInit(int32_t deviceId)
{
    if (deviceId < -1) {
        TROVE_LOG_ERROR_MSG << "Invalid device id: " << deviceId;
        return TROVE_KVC_INVALID_ARG;
    }
    if (deviceId >= 0) {
        if (ACLApi::LoadLibrary() != 0 || KvcStreamManager::InitAclStream(deviceId) != 0) {
            return TROVE_KVC_FAILED;
        }
    }
    int32_t ret = DlCaskSdkApi::LoadLibrary();
    if (ret != 0) {
        TROVE_LOG_ERROR_MSG << "dlopen caskbox library failed, ret:" << ret;
        return TROVE_KVC_FAILED;
    }
    ret = DlCaskSdkApi::KvCaskInit();
    if (ret != 0) {
        TROVE_LOG_ERROR_MSG << "init caskbox failed, ret:" << ret;
        return TROVE_KVC_FAILED;
    }
    if (Operation() == nullptr || Operation()->InitKvExecutor() != 0) {
        TROVE_LOG_ERROR_MSG << "kv init executor failed";
        return TROVE_KVC_FAILED;
    }
    EngineCallGate::Instance().Open();
    TROVE_LOG_INFO_MSG << "Init trove kv cache success, deviceId:" << deviceId;
    return TROVE_KVC_OK;
}

std::unique_lock<std::mutex> KvcLifecycleLock()
{
    std::unique_lock<std::mutex> lock(gLifecycleMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        TROVE_LOG_INFO_MSG << "Kv cache init or exit in progress, waiting for it";
        lock.lock();
    }
    return lock;
}

void KvcExit()
{
    const std::unique_lock<std::mutex> lifecycle = KvcLifecycleLock();
    // Data calls inside must finish before their executor, stream and engine go away; new ones are
    // refused from here on.
    const std::chrono::milliseconds limit = ExitWaitLimit();
    if (!EngineCallGate::Instance().Close(limit)) {
        TROVE_LOG_ERROR_MSG << "Kv cache exit gave up after " << limit.count() << " ms with "
                            << EngineCallGate::Instance().Inside()
                            << " calls still in flight; the engine stays loaded, call exit again later";
        return;
    }
    if (Operation() != nullptr && !Operation()->ReleaseExecutor()) {
        // A batch task left behind is still inside the engine: unloading now would pull the engine
        // from under it.
        TROVE_LOG_ERROR_MSG << "Kv cache exit gave up: a batch task is still inside the engine; the engine stays "
                               "loaded, call exit again later";
        return;
    }
    if (!KvcInstance::Instance()->UnInitialize(limit)) {
        // A release still inside the engine would call into an unloaded library.
        TROVE_LOG_ERROR_MSG << "Kv cache exit gave up waiting for the releases of engine buffers; the engine stays "
                               "loaded, call exit again later";
        return;
    }
    KvcStreamManager::DestroyAclStream();
    // The stream has run or dropped its last copy: buffers parked by a failed synchronisation can go.
    KvcInstance::Instance()->ReleaseParkedBuffers();
    {
        std::lock_guard<std::mutex> guard(DlCaskSdkApi::gMutex);
        if (DlCaskSdkApi::pCaskExit != nullptr) {
            (void)DlCaskSdkApi::pCaskExit();
        }
    }
    DlCaskSdkApi::CleanupLibrary();
}

int32_t KvcPutData(const std::string &key, const void *value, uint64_t length, uint32_t reserved)
{
    (void)reserved;
    TROVE_ADMIT_OR_RETURN(1);
    return Operation() == nullptr ? 1 : Operation()->KvPutData(key, value, length);
}

int32_t KvcGetData(const std::string &key, void *buffer, uint64_t length, uint32_t reserved)
{
    (void)reserved;
    TROVE_ADMIT_OR_RETURN(1);
    return Operation() == nullptr ? 1 : Operation()->KvGetData(key, buffer, length);
}

int32_t KvcDeleteKey(const std::string &key, uint32_t reserved)
{
    (void)reserved;
    TROVE_ADMIT_OR_RETURN(1);
    return Operation() == nullptr ? 1 : Operation()->KvDeleteKey(key);
}

bool KvcExistKey(const std::string &key, uint32_t reserved)
{
    (void)reserved;
    TROVE_ADMIT_OR_RETURN(false);
    return Operation() != nullptr && Operation()->KvExistKey(key);
}

int32_t KvcGetKeyLength(const std::string &key, uint32_t &length, uint32_t reserved)
{
    (void)reserved;
    TROVE_ADMIT_OR_RETURN(1);
    return Operation() == nullptr ? 1 : Operation()->KvGetLengthKey(key, length);
}

int32_t KvcBatchPutData(const std::vector<std::string> &keys, const std::vector<void *> &values,
                        const std::vector<uint64_t> &lengths, std::vector<int32_t> &results, uint32_t reserved)
{
    (void)reserved;
    TROVE_ADMIT_OR_RETURN(1);
    return Operation() == nullptr ? 1 : Operation()->BatchKvPutData(keys, values, lengths, results);
}

int32_t KvcBatchExistKey(const std::vector<std::string> &keys, bool *exists, uint32_t reserved)
{
    (void)reserved;
    TROVE_ADMIT_OR_RETURN(1);
    return Operation() == nullptr ? 1 : Operation()->BatchKvExistKey(keys, exists);
}

int32_t KvcBatchGetData(const std::vector<std::string> &keys, void **values, const std::vector<uint64_t> &lengths,
                        std::vector<int32_t> &results, uint32_t reserved)
{
    (void)reserved;
    TROVE_ADMIT_OR_RETURN(1);
    return Operation() == nullptr ? 1 : Operation()->BatchKvGetData(keys, values, lengths, results);
}

int32_t KvcBatchDeleteKey(const std::vector<std::string> &keys, std::vector<int32_t> &results, uint32_t reserved)
{
    (void)reserved;
    TROVE_ADMIT_OR_RETURN(1);
    return Operation() == nullptr ? 1 : Operation()->BatchKvDeleteKey(keys, results);
}

int32_t KvcBatchGetLengthKey(const std::vector<std::string> &keys, std::vector<uint32_t> &lengths,
                             std::vector<int32_t> &results, uint32_t reserved)
{
    (void)reserved;
    TROVE_ADMIT_OR_RETURN(1);
    return Operation() == nullptr ? 1 : Operation()->BatchGetLengthKey(keys, lengths, results);
}

int32_t KvcBatchFreeGetAddress(void **addresses, uint32_t count)
{
    TROVE_ADMIT_OR_RETURN(1);
    return KvcFreeEngineBuffers(addresses, count);
}

int32_t KvcFreeEngineBuffers(void **addresses, uint32_t count)
{
    if (!DlCaskSdkApi::Loaded()) {
        TROVE_LOG_ERROR_MSG << "Kv cache engine is not loaded, engine buffers cannot be given back";
        return TROVE_KVC_FAILED;
    }
    return DlCaskSdkApi::pCaskBatchGetFree(1, addresses, count);
}

}  // namespace vor::trove
