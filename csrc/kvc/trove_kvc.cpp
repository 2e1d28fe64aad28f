// The exported flat functions: argument checks, conversion into vectors and strings, and the hand-off
// to the entry functions. No exception leaves these functions.
#include "trove_kvc.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kvc/dl_casksdk_api.h"
#include "kvc/engine_call_gate.h"
#include "kvc/trove_kvc_instance.h"
#include "kvc/trove_kvc_operation.h"
#include "utils/trove_log.h"

using namespace vor::trove;

namespace {

// Short local names for the public status codes; every exported function below returns only these,
// apart from codes passed through unchanged from the entry functions.
constexpr int32_t RET_OK = TROVE_KVC_OK;
constexpr int32_t RET_FAILED = TROVE_KVC_FAILED;
constexpr int32_t RET_INVALID = TROVE_KVC_INVALID_ARG;

// True for a key of 1 to 255 bytes; never reads past byte 256 of the caller's buffer.
bool ValidKeyLength(const char *key)
{
    // Asking strnlen for one byte more than the limit is what tells an over-long key from one
    // exactly at the limit: a 255-byte key gives 255 and passes, while a 300-byte key stops at 256
    // and fails.
    const size_t length = strnlen(key, TROVE_KVC_MAX_KEY_LEN + 1);
    return length >= 1 && length <= TROVE_KVC_MAX_KEY_LEN;
}

bool ValidCount(uint32_t count)
{
    // A count of zero is refused as well as one above the batch limit, so every batch below has at
    // least one key and no empty vectors reach the entry functions.
    return count >= 1 && count <= TROVE_KVC_MAX_BATCH;
}

// Turns an exception escaping an exported function (in practice an allocation failure) into a
// failure code: nothing may cross the C interface.
#define KVC_CATCH_ALL(failure)                                                                   \
    catch (const std::exception &error)                                                          \
    {                                                                                            \
        TROVE_LOG_ERROR_MSG << "Unexpected error: " << error.what() << ", probably out of memory"; \
        return (failure);                                                                        \
    }                                                                                            \
    catch (...)                                                                                  \
    {                                                                                            \
        TROVE_LOG_ERROR_MSG << "Unexpected unknown error";                                      \
        return (failure);                                                                        \
    }

// Converts the caller's key array, checking each index in ascending order: the key, then `extra(i)`
// (which logs its own message). Stops at the first bad index.
template <typename Extra>
bool ConvertKeys(const char *function, const char **keys, uint32_t count, std::vector<std::string> &out,
                 const char *lengthMessage, Extra extra)
{
    // Reserving once keeps emplace_back from reallocating. On a false return `out` holds the keys
    // converted so far, and each caller then returns RET_INVALID without using them.
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (keys[i] == nullptr) {
            TROVE_LOG_IN(TROVE_LOG_ERROR, function) << "Get invalid key nullptr on idx [" << i << "]";
            return false;
        }
        if (!ValidKeyLength(keys[i])) {
            TROVE_LOG_IN(TROVE_LOG_ERROR, function) << lengthMessage << i << "]";
            return false;
        }
        // Because the per-index check runs inside the same loop, the error logged is for the
        // lowest bad index, whichever check fails there. For example, a null values[1] is reported
        // before a null keys[2].
        if (!extra(i)) {
            return false;
        }
        out.emplace_back(keys[i]);
    }
    return true;
}

// Overload for batches whose only per-index check is the key itself.
bool ConvertKeys(const char *function, const char **keys, uint32_t count, std::vector<std::string> &out,
                 const char *lengthMessage)
{
    return ConvertKeys(function, keys, count, out, lengthMessage, [](uint32_t) { return true; });
}

// Prefix only: ConvertKeys appends the index and the closing bracket.
constexpr const char *KEY_LENGTH_MESSAGE = "Get invalid key length [";

}  // namespace

extern "C" {

TROVE_KVC_API int32_t TroveKvCacheInit(int32_t deviceId)
{
    try {
        // -1 is accepted along with every non-negative id; only values below -1 are refused.
        if (deviceId < -1) {
            TROVE_LOG_ERROR_MSG << "Invalid device id: " << deviceId;
            return RET_INVALID;
        }
        // The lifecycle lock covers both the instance and the operation initialisation, because
        // the return expression below is evaluated before the lock is released.
        const std::unique_lock<std::mutex> lifecycle = KvcLifecycleLock();
        const int32_t ret = KvcInstance::Instance()->Initialize(deviceId);
        if (ret != 0) {
            TROVE_LOG_ERROR_MSG << "init kvc instance failed, device id: " << deviceId << ", ret: " << ret;
            return RET_FAILED;
        }
        // The code from the operation init is passed to the caller unchanged, unlike the instance
        // init failure, which becomes RET_FAILED.
        return KvcOperationInit(deviceId);
    }
    KVC_CATCH_ALL(RET_FAILED)
}

TROVE_KVC_API void TroveKvCacheExit(void)
{
    try {
        // Exit has no return value, so an exception here can only be logged and dropped.
        KvcExit();
    } catch (...) {
        TROVE_LOG_ERROR_MSG << "Unexpected error while stopping";
    }
}

TROVE_KVC_API int32_t TroveKvCachePut(const char *key, const void *value, uint64_t length, uint32_t reserved)
{
    try {
        // The null check on `key` comes first because ValidKeyLength reads through the pointer.
        if (value == nullptr || length == 0 || key == nullptr) {
            TROVE_LOG_ERROR_MSG << "Invalid parma, length:" << length;
            return RET_INVALID;
        }
        if (!ValidKeyLength(key)) {
            TROVE_LOG_ERROR_MSG << "Invalid parma";
            return RET_INVALID;
        }
        // `reserved` is passed through without any check here.
        return KvcPutData(std::string(key), value, length, reserved);
    }
    KVC_CATCH_ALL(RET_FAILED)
}

TROVE_KVC_API int32_t TroveKvCacheGet(const char *key, void *buffer, uint64_t length, uint32_t reserved)
{
    try {
        // Short-circuit order keeps ValidKeyLength from seeing a null key.
        if (buffer == nullptr || length == 0 || key == nullptr || !ValidKeyLength(key)) {
            TROVE_LOG_ERROR_MSG << "Invalid params";
            return RET_INVALID;
        }
        return KvcGetData(std::string(key), buffer, length, reserved);
    }
    KVC_CATCH_ALL(RET_FAILED)
}

TROVE_KVC_API bool TroveKvCacheExist(const char *key, uint32_t reserved)
{
    try {
        if (key == nullptr || !ValidKeyLength(key)) {
            TROVE_LOG_ERROR_MSG << "Invalid params";
            return false;
        }
        // False covers invalid input, an absent key and a caught exception alike; a caller cannot
        // tell them apart.
        return KvcExistKey(std::string(key), reserved);
    }
    KVC_CATCH_ALL(false)
}

TROVE_KVC_API int32_t TroveKvCacheDelete(const char *key, uint32_t reserved)
{
    try {
        if (key == nullptr || !ValidKeyLength(key)) {
            TROVE_LOG_ERROR_MSG << "Invalid parma";
            return RET_INVALID;
        }
        return KvcDeleteKey(std::string(key), reserved);
    }
    KVC_CATCH_ALL(RET_FAILED)
}

TROVE_KVC_API int32_t TroveKvCacheGetLength(const char *key, uint64_t *length, uint32_t reserved)
{
    try {
        if (key == nullptr || length == nullptr || !ValidKeyLength(key)) {
            TROVE_LOG_ERROR_MSG << "Invalid params";
            return RET_INVALID;
        }
        // The engine length is 32-bit and is widened into the caller's 64-bit slot. The slot is
        // written only on success, and the failure code is returned unchanged.
        uint32_t stored = 0;
        const int32_t ret = KvcGetKeyLength(std::string(key), stored, reserved);
        if (ret != 0) {
            TROVE_LOG_ERROR_MSG << "KvcGetKeyLength failed";
            return ret;
        }
        *length = stored;
        return RET_OK;
    }
    KVC_CATCH_ALL(RET_FAILED)
}

TROVE_KVC_API int32_t TroveKvCacheBatchPut(const char **keys, uint32_t count, void **values,
                                           const uint64_t *lengths, int32_t *results, uint32_t reserved)
{
    try {
        // All array pointers and the count are checked before any element is read.
        if (keys == nullptr || values == nullptr || lengths == nullptr || results == nullptr || !ValidCount(count)) {
            TROVE_LOG_ERROR_MSG << "Invalid params, keysCount: " << count;
            return RET_INVALID;
        }
        std::vector<std::string> keyVector;
        // `__func__` is captured by value as `function` because inside the lambda body `__func__`
        // would name the lambda's call operator, not this exported function.
        const bool valid = ConvertKeys(__func__, keys, count, keyVector, KEY_LENGTH_MESSAGE, [&, function = __func__](uint32_t i) {
            if (values[i] == nullptr || lengths[i] == 0) {
                TROVE_LOG_IN(TROVE_LOG_ERROR, function) << "Get invalid bufs address [" << i << "]";
                return false;
            }
            return true;
        });
        if (!valid) {
            return RET_INVALID;
        }
        // Only the pointers and lengths are copied; the value bytes stay in the caller's buffers
        // and are read from there by the put.
        const std::vector<void *> valueVector(values, values + count);
        const std::vector<uint64_t> lengthVector(lengths, lengths + count);
        // Every result starts at 1 (failed), so a key the batch never reports on keeps a failure
        // code.
        std::vector<int32_t> resultVector(count, 1);
        // A nonzero return fails the whole call, and the caller's `results` array is then left
        // untouched.
        if (KvcBatchPutData(keyVector, valueVector, lengthVector, resultVector, reserved) != 0) {
            TROVE_LOG_ERROR_MSG << "batch put failed, keysCount: " << count;
            return RET_FAILED;
        }
        // Results reach the caller in one copy, and only after the batch call succeeded.
        std::memcpy(results, resultVector.data(), count * sizeof(int32_t));
        return RET_OK;
    }
    KVC_CATCH_ALL(RET_FAILED)
}

TROVE_KVC_API int32_t TroveKvCacheBatchGet(const char **keys, uint32_t count, void **buffers,
                                           const uint64_t *lengths, int32_t *results, uint32_t reserved)
{
    try {
        if (keys == nullptr || buffers == nullptr || lengths == nullptr || results == nullptr || !ValidCount(count)) {
            TROVE_LOG_ERROR_MSG << "Invalid params, keysCount: " << count;
            return RET_INVALID;
        }
        std::vector<std::string> keyVector;
        const bool valid = ConvertKeys(__func__, keys, count, keyVector, KEY_LENGTH_MESSAGE, [&, function = __func__](uint32_t i) {
            // Only the per-key length is checked here.
            if (lengths[i] == 0) {
                TROVE_LOG_IN(TROVE_LOG_ERROR, function) << "Get invalid lengths [" << i << "]";
                return false;
            }
            return true;
        });
        if (!valid) {
            return RET_INVALID;
        }
        const std::vector<uint64_t> lengthVector(lengths, lengths + count);
        std::vector<int32_t> resultVector(count, 1);
        // The caller's buffer array is handed over as given, not copied.
        const int32_t ret = KvcBatchGetData(keyVector, buffers, lengthVector, resultVector, reserved);
        if (ret != 0) {
            TROVE_LOG_ERROR_MSG << "Kvc batch get failed, ret:" << ret;
            return RET_FAILED;
        }
        std::memcpy(results, resultVector.data(), count * sizeof(int32_t));
        return RET_OK;
    }
    KVC_CATCH_ALL(RET_FAILED)
}

TROVE_KVC_API int32_t TroveKvCacheBatchGetDirect(const char **keys, uint32_t count, void **deviceBuffers,
                                                 const uint64_t *lengths, int32_t *results, uint32_t reserved)
{
    (void)keys;
    (void)count;
    (void)deviceBuffers;
    (void)lengths;
    (void)results;
    (void)reserved;
    // Reserved entry point: it ignores every argument and always fails.
    TROVE_LOG_ERROR_MSG << "Interface reserved; currently not support directly get data to hbm, please use "
                           "TroveKvCacheBatchGet instead.";
    return RET_FAILED;
}

TROVE_KVC_API int32_t TroveKvCacheBatchFree(void **addresses, uint32_t count)
{
    try {
        // Only the array pointer and the count are checked; the addresses themselves go to the
        // free call as given.
        if (addresses == nullptr || !ValidCount(count)) {
            TROVE_LOG_ERROR_MSG << "Invalid params, keysCount: " << count;
            return RET_INVALID;
        }
        const int32_t ret = KvcBatchFreeGetAddress(addresses, count);
        if (ret != 0) {
            TROVE_LOG_ERROR_MSG << "Kvc batch free address failed, ret:" << ret;
            return RET_FAILED;
        }
        return RET_OK;
    }
    KVC_CATCH_ALL(RET_FAILED)
}

TROVE_KVC_API int32_t TroveKvCacheBatchExist(const char **keys, uint32_t count, bool *exists, uint32_t reserved)
{
    try {
        // `exists` is written directly by the batch call, with no intermediate vector and no
        // per-key result codes.
        if (keys == nullptr || exists == nullptr || !ValidCount(count)) {
            TROVE_LOG_ERROR_MSG << "Invalid params, keysCount: " << count;
            return RET_INVALID;
        }
        std::vector<std::string> keyVector;
        if (!ConvertKeys(__func__, keys, count, keyVector, "Get invalid key length[")) {
            return RET_INVALID;
        }
        const int32_t ret = KvcBatchExistKey(keyVector, exists, reserved);
        if (ret != 0) {
            TROVE_LOG_ERROR_MSG << "Kvc batch exist failed, ret:" << ret;
            return RET_FAILED;
        }
        return RET_OK;
    }
    KVC_CATCH_ALL(RET_FAILED)
}

TROVE_KVC_API int32_t TroveKvCacheBatchDelete(const char **keys, uint32_t count, int32_t *results, uint32_t reserved)
{
    try {
        if (keys == nullptr || results == nullptr || !ValidCount(count)) {
            TROVE_LOG_ERROR_MSG << "Invalid parma";
            return RET_INVALID;
        }
        std::vector<std::string> keyVector;
        if (!ConvertKeys(__func__, keys, count, keyVector, KEY_LENGTH_MESSAGE)) {
            return RET_INVALID;
        }
        std::vector<int32_t> resultVector(count, 1);
        if (KvcBatchDeleteKey(keyVector, resultVector, reserved) != 0) {
            TROVE_LOG_ERROR_MSG << "Kvc batch delete failed";
            return RET_FAILED;
        }
        std::memcpy(results, resultVector.data(), count * sizeof(int32_t));
        return RET_OK;
    }
    KVC_CATCH_ALL(RET_FAILED)
}

TROVE_KVC_API int32_t TroveKvCacheBatchGetLength(const char **keys, uint32_t count, uint64_t *lengths,
                                                 int32_t *results, uint32_t reserved)
{
    try {
        if (keys == nullptr || lengths == nullptr || results == nullptr || !ValidCount(count)) {
            TROVE_LOG_ERROR_MSG << "Invalid params, keysCount: " << count;
            return RET_INVALID;
        }
        std::vector<std::string> keyVector;
        if (!ConvertKeys(__func__, keys, count, keyVector, KEY_LENGTH_MESSAGE)) {
            return RET_INVALID;
        }
        // Lengths start at 0 and results at 1, so keys not reported on read as absent and failed.
        std::vector<uint32_t> lengthVector(count, 0);
        std::vector<int32_t> resultVector(count, 1);
        if (KvcBatchGetLengthKey(keyVector, lengthVector, resultVector, reserved) != 0) {
            TROVE_LOG_ERROR_MSG << "Kvc batch get length failed";
            return RET_FAILED;
        }
        // An element-wise loop instead of memcpy, because each 32-bit length must be widened into
        // the caller's 64-bit array.
        for (uint32_t i = 0; i < count; ++i) {
            lengths[i] = lengthVector[i];
        }
        std::memcpy(results, resultVector.data(), count * sizeof(int32_t));
        return RET_OK;
    }
    KVC_CATCH_ALL(RET_FAILED)
}

TROVE_KVC_API int32_t TroveGetResourceInfo(KvcResourceInfo *info)
{
    try {
        if (info == nullptr) {
            TROVE_LOG_ERROR_MSG << "Invalid resource info pointer.";
            return RET_INVALID;
        }
        // The struct is zeroed first, so any failure return leaves zeros behind, and inUseCount
        // starts from 0 for the count below.
        std::memset(info, 0, sizeof(KvcResourceInfo));
        // The engine library is loaded here on demand, so this query does not depend on
        // TroveKvCacheInit having run.
        const int32_t loaded = DlCaskSdkApi::LoadLibrary();
        if (loaded != 0) {
            TROVE_LOG_ERROR_MSG << "Load cask sdk failed, ret:" << loaded << ".";
            return RET_FAILED;
        }
        // The pass is held until the function returns, which covers the engine call below; when it
        // is refused, the function fails before touching the engine.
        EngineCallPass pass;
        if (!pass.Admitted()) {
            TROVE_LOG_ERROR_MSG << ENGINE_CALL_REFUSED;
            return RET_FAILED;
        }
        CaskResourceInfo engine {};
        // The engine struct is zeroed explicitly even after value-initialisation, so every field,
        // padding included, starts at zero.
        std::memset(&engine, 0, sizeof(engine));
        const int32_t ret = DlCaskSdkApi::pCaskShowLocalCacheResource(&engine);
        if (ret != 0) {
            TROVE_LOG_ERROR_MSG << "Query local write cache resource failed, ret:" << ret << ".";
            return RET_FAILED;
        }
        info->used = engine.used;
        info->valueBytes = engine.valueBytes;
        info->capacity = engine.capacity;
        info->free = engine.free;
        // At most TROVE_KVC_MAX_RESOURCE_ENTRIES entries are copied. For example, if the engine
        // reports more than that, only the first that many entries are copied and the rest are
        // dropped.
        info->entryCount = engine.entryCount > TROVE_KVC_MAX_RESOURCE_ENTRIES ? TROVE_KVC_MAX_RESOURCE_ENTRIES
                                                                              : engine.entryCount;
        for (uint32_t i = 0; i < info->entryCount; ++i) {
            const CaskResourceEntry &from = engine.entries[i];
            KvcResourceEntry &to = info->entries[i];
            to.inUse = from.inUse;
            // The engine's name field need not be terminated: copy at most its 256 bytes.
            const size_t nameLength = strnlen(from.name, sizeof(from.name));
            (void)snprintf(to.name, sizeof(to.name), "%.*s", static_cast<int>(nameLength), from.name);
            // Copies two consecutive 64-bit values starting at `capacity`, which relies on both
            // entry structs placing those two fields next to each other in the same order.
            std::memcpy(&to.capacity, &from.capacity, 2 * sizeof(uint64_t));
            to.valueBytes = from.valueBytes;
            to.state = from.state;
            // Counts only the copied entries, so entries dropped by the clamp above never add to
            // inUseCount.
            if (to.inUse != 0) {
                ++info->inUseCount;
            }
        }
        return RET_OK;
    }
    KVC_CATCH_ALL(RET_FAILED)
}

TROVE_KVC_API int32_t TroveKvCacheRegisterMetaEventCallback(TroveKvcMetaEventCallback callback, uint64_t userValue)
{
    try {
        const int32_t loaded = DlCaskSdkApi::LoadLibrary();
        if (loaded != 0) {
            TROVE_LOG_ERROR_MSG << "load cask sdk failed, ret: " << loaded;
            return RET_FAILED;
        }
        EngineCallPass pass;
        if (!pass.Admitted()) {
            TROVE_LOG_ERROR_MSG << ENGINE_CALL_REFUSED;
            return RET_FAILED;
        }
        // The callback and user value are passed through unchecked, and any nonzero engine code
        // collapses into RET_FAILED.
        return DlCaskSdkApi::pCaskRegisterMetaEventCallback(callback, userValue) == 0 ? RET_OK : RET_FAILED;
    }
    KVC_CATCH_ALL(RET_FAILED)
}

}  // extern "C"
