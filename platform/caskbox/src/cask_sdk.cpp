// The exported C functions of libcask_sdk.so.
//
// Responsible for: argument checks (each rejected argument is logged and answered with a status),
// the engine's lifecycle (CaskInitialize / CaskExit), and making sure no C++ exception ever crosses
// the C interface. Every data call enters through a CallGuard: it counts itself in `calls` and then
// reads the running engine; CaskExit first unpublishes the engine, makes writers waiting for space
// give up, and then waits until `calls` is zero, so an engine is destroyed only when no call is
// inside it (both steps are sequentially consistent atomics, so either the call sees no engine or
// CaskExit sees the call). A call stuck inside (a disk that does not answer) makes CaskExit give up
// after CASKBOX_EXIT_WAIT_MS with CASK_ERR_BUSY and an ERROR line: the engine stays allocated, its
// threads and files untouched (leaked rather than freed under the call), and no new call gets in; a
// later CaskExit (or CaskInitialize, once the calls have left) finishes the stop.
// Locking: `lifeMutex` serialises CaskInitialize and CaskExit; data calls take no lock here.
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "block_cache.h"
#include "cask_sdk.h"
#include "config.h"
#include "engine_log.h"
#include "event_dispatcher.h"

namespace caskbox {
namespace {

// `live` is stored only after `owner` holds a started engine, and cleared before `owner` is
// touched. `exitWaitMs` is 60000 until a successful start copies the configured value.
struct Lifecycle {
    std::mutex lifeMutex;
    std::unique_ptr<BlockCache> owner;   // guarded by lifeMutex; set and not live: an exit gave up
    std::atomic<BlockCache *> live{nullptr};
    std::atomic<int64_t> calls{0};
    uint32_t exitWaitMs = 60000;         // guarded by lifeMutex
};

// With the engine unpublished: waits at most the exit wait for the calls inside to leave, then
// stops and frees the engine. CASK_ERR_BUSY (logged) when calls are still inside: nothing is freed.
int32_t FinishExit(Lifecycle &l) {
    // The deadline is fixed once. With the default 60000 ms and 100 µs sleeps, the loop checks the
    // counter roughly 600000 times before it gives up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(l.exitWaitMs);
    // This pairs with CallGuard. A call counted before `live` became null may hold the engine, so
    // it must leave first. A call counted afterwards reads null and takes its count back. Once the
    // counter reads zero, no later call can reach the engine.
    while (l.calls.load() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            CASK_LOG(kError, "CaskExit: %lld call(s) still inside the engine after %u ms; the engine is kept "
                     "(stopped for new calls), call CaskExit again",
                     static_cast<long long>(l.calls.load()), l.exitWaitMs);
            return CASK_ERR_BUSY;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // Shutdown and destruction run only after the wait, with no call inside. The log is closed
    // last so that the shutdown's own messages still reach it.
    l.owner->Shutdown();
    l.owner.reset();
    EngineLog::Instance().Close();
    return CASK_OK;
}

Lifecycle &Life() {
    // Allocated once and never deleted, so the mutex and counters stay valid for any call made
    // while static objects are being destroyed.
    static Lifecycle *life = new Lifecycle();  // never destroyed: safe during static destruction
    return *life;
}

class CallGuard {
public:
    // The count is raised before `live` is read. In the other order, CaskExit could see zero calls
    // between the read and the increment, then free an engine this guard already points to. When
    // the read finds null, the count is taken back at once, so the destructor has nothing to undo.
    CallGuard() {
        Lifecycle &l = Life();
        l.calls.fetch_add(1);
        cache_ = l.live.load();
        if (cache_ == nullptr) l.calls.fetch_sub(1);
    }
    ~CallGuard() {
        // Only a guard that kept its count gives it back.
        if (cache_ != nullptr) Life().calls.fetch_sub(1);
    }
    CallGuard(const CallGuard &) = delete;
    CallGuard &operator=(const CallGuard &) = delete;
    BlockCache *Cache() const { return cache_; }

private:
    BlockCache *cache_ = nullptr;
};

// Runs `body`, turning any exception into a status.
template <typename Fn>
int32_t Shielded(const char *function, Fn &&body) {
    // Every exported function runs its body here. A CASK_REJECT or CASK_NEED_ENGINE inside the
    // lambda returns from the lambda, so its status becomes the function's result. Rate-limited
    // logging keeps a run of repeated failures from flooding the log.
    try {
        return body();
    } catch (const std::bad_alloc &) {
        CASK_LOG_RATELIMITED(kError, "%s: out of memory", function);
        return CASK_ERR_NO_MEMORY;
    } catch (const std::exception &e) {
        CASK_LOG_RATELIMITED(kError, "%s: internal error: %s", function, e.what());
        return CASK_ERR_INTERNAL;
    } catch (...) {
        CASK_LOG_RATELIMITED(kError, "%s: internal error", function);
        return CASK_ERR_INTERNAL;
    }
}

// strnlen stops at CASK_MAX_KEY_LEN + 1 bytes, so an unterminated key is never scanned further
// than that. A key of that length or longer is rejected. The view excludes the terminator.
bool KeyOk(const char *key, std::string_view *out) {
    if (key == nullptr) return false;
    size_t len = strnlen(key, CASK_MAX_KEY_LEN + 1);
    if (len == 0 || len > CASK_MAX_KEY_LEN) return false;
    *out = std::string_view(key, len);
    return true;
}

// Expands to a `return`, so it can only be used in a body that returns int32_t.
#define CASK_REJECT(fn, ...)                                   \
    do {                                                       \
        CASK_LOG_RATELIMITED(kError, fn ": " __VA_ARGS__);     \
        return CASK_ERR_INVALID_ARG;                           \
    } while (0)

// A bare `if` without a do-while wrapper, so it has to stand as its own statement and never
// directly before an `else`.
#define CASK_NEED_ENGINE(fn, guard)                                                    \
    if ((guard).Cache() == nullptr) {                                                  \
        CASK_LOG_RATELIMITED(kError, fn ": the engine is not initialized");            \
        return CASK_ERR_NOT_INITIALIZED;                                               \
    }

#define CASK_CHECK_CACHE_ID(fn, id)                                                    \
    if ((id) != CASK_CACHE_ID) CASK_REJECT(fn, "unknown cache id %llu", static_cast<unsigned long long>(id));

#define CASK_CHECK_KEY(fn, key, view)                                                  \
    if (!KeyOk((key), &(view))) CASK_REJECT(fn, "key is null, empty or longer than 255 bytes");

}  // namespace
}  // namespace caskbox

using namespace caskbox;

extern "C" {

// `mode` is only logged. A second call while an engine runs returns CASK_OK and neither loads the
// new configuration nor applies it.
CASK_API int32_t CaskInitialize(int32_t mode, const CaskInitConfig *config) {
    return Shielded("CaskInitialize", [&]() -> int32_t {
        if (config == nullptr) CASK_REJECT("CaskInitialize", "config is null");
        Lifecycle &l = Life();
        std::lock_guard<std::mutex> lock(l.lifeMutex);
        if (l.live.load() != nullptr) {
            CASK_LOG(kInfo, "CaskInitialize: the engine is already running");
            return CASK_OK;
        }
        // Waits again, up to the exit wait of the earlier start. The new engine is opened only
        // when the old one has stopped and let go of its files.
        if (l.owner != nullptr) {
            // An earlier exit gave up on calls inside; its engine still holds the files.
            const int32_t finished = FinishExit(l);
            if (finished != CASK_OK) {
                CASK_LOG(kError, "CaskInitialize: the previous engine has not stopped yet");
                return finished;
            }
        }
        // Bounded by the array size, so a directory field without a terminator is read only up to
        // the end of the array. A non-empty CASKBOX_LOG_DIR replaces it.
        std::string logDir(config->logDir, strnlen(config->logDir, sizeof(config->logDir)));
        if (const char *env = std::getenv("CASKBOX_LOG_DIR"); env != nullptr && *env != '\0') logDir = env;
        // The log is opened before the configuration is loaded, so configuration errors already go
        // to the chosen place.
        std::string used = EngineLog::Instance().Open(logDir);
        if (!logDir.empty() && used.empty()) {
            CASK_LOG(kWarn, "log directory %s cannot be used; logging to standard error", logDir.c_str());
        }
        Config cfg;
        std::string error;
        if (!LoadConfig(logDir, &cfg, &error)) {
            CASK_LOG(kError, "CaskInitialize: invalid configuration: %s", error.c_str());
            return CASK_ERR_CONFIG;
        }
        CASK_LOG(kInfo, "CaskInitialize(mode %d): %zu disk file(s), capacity %llu, region size %llu", mode,
                 cfg.disks.size(), static_cast<unsigned long long>(cfg.fileCapacity),
                 static_cast<unsigned long long>(cfg.regionSize));
        std::unique_ptr<BlockCache> cache;
        int32_t rc = BlockCache::Open(cfg, &cache);
        if (rc != CASK_OK) {
            CASK_LOG(kError, "CaskInitialize: the engine could not start (status %d)", rc);
            return rc;
        }
        // `owner` and the exit wait are set before `live` is published. A call that finds the
        // engine therefore finds it owned, and CaskExit can stop it.
        l.owner = std::move(cache);
        l.exitWaitMs = cfg.exitWaitMs;
        l.live.store(l.owner.get());
        return CASK_OK;
    });
}

CASK_API int32_t CaskExit(void) {
    return Shielded("CaskExit", [&]() -> int32_t {
        // Shutdown stops the threads and delivers pending events. From a callback it would have to
        // stop the very thread it is running on.
        if (EventDispatcher::OnDispatcherThread()) {
            CASK_LOG(kError, "CaskExit: must not be called from a meta event callback");
            return CASK_ERR_INVALID_ARG;
        }
        Lifecycle &l = Life();
        std::lock_guard<std::mutex> lock(l.lifeMutex);
        // Null means the engine was never started or was already stopped. When an earlier exit
        // gave up, `owner` is still set and this call only waits again.
        if (l.owner == nullptr) return CASK_ERR_NOT_INITIALIZED;
        // The engine is unpublished first, so new calls see no engine. Then writers waiting for
        // space are released. Only then are the calls inside waited for.
        l.live.store(nullptr);
        // Writers waiting for space give up now rather than when the reclaimer frees a region
        // (which can take the whole disk-address grace period).
        l.owner->StopWriters();
        return FinishExit(l);
    });
}

// Only CASK_CACHE_ID is accepted, and the options are ignored. The id is checked before the guard,
// so a rejected call never counts itself.
CASK_API int32_t CaskCreateCache(uint32_t cacheId, CaskCacheOptions options) {
    return Shielded("CaskCreateCache", [&]() -> int32_t {
        (void)options;
        CASK_CHECK_CACHE_ID("CaskCreateCache", cacheId);
        CallGuard guard;
        CASK_NEED_ENGINE("CaskCreateCache", guard);
        return guard.Cache()->CreateCache();
    });
}

// word[1] is keyHash modulo Index::kShards, so it always lies in [0, kShards). The data calls
// ignore the location they are given.
CASK_API int32_t CaskCalcLocation(uint64_t cacheId, uint64_t keyHash, ObjLocation *location) {
    return Shielded("CaskCalcLocation", [&]() -> int32_t {
        CASK_CHECK_CACHE_ID("CaskCalcLocation", cacheId);
        if (location == nullptr) CASK_REJECT("CaskCalcLocation", "location is null");
        CallGuard guard;
        CASK_NEED_ENGINE("CaskCalcLocation", guard);
        // A hint only: the engine always finds a key by its bytes.
        location->word[0] = keyHash;
        location->word[1] = keyHash % Index::kShards;
        return CASK_OK;
    });
}

// A value of length 0 is an invalid argument. A value above the engine's largest storable size is
// CASK_ERR_NO_SPACE instead. That limit comes from the engine, so the size check comes after the
// guard.
CASK_API int32_t CaskPut(uint64_t cacheId, const char *key, const void *value, uint64_t length,
                         ObjLocation location) {
    return Shielded("CaskPut", [&]() -> int32_t {
        (void)location;
        std::string_view k;
        CASK_CHECK_CACHE_ID("CaskPut", cacheId);
        CASK_CHECK_KEY("CaskPut", key, k);
        if (value == nullptr || length == 0) CASK_REJECT("CaskPut", "value is null or its length is 0");
        CallGuard guard;
        CASK_NEED_ENGINE("CaskPut", guard);
        if (length > guard.Cache()->MaxValueSize()) {
            CASK_LOG_RATELIMITED(kError, "CaskPut: value of %llu bytes is larger than the largest storable value (%llu)",
                                 static_cast<unsigned long long>(length),
                                 static_cast<unsigned long long>(guard.Cache()->MaxValueSize()));
            return CASK_ERR_NO_SPACE;
        }
        return guard.Cache()->Put(k, value, length);
    });
}

// `offset` is not checked here, and `buffer` must hold at least `length` bytes.
CASK_API int32_t CaskGet(uint64_t cacheId, const char *key, uint64_t offset, uint64_t length,
                         ObjLocation location, void *buffer, uint64_t *readLength) {
    return Shielded("CaskGet", [&]() -> int32_t {
        (void)location;
        std::string_view k;
        CASK_CHECK_CACHE_ID("CaskGet", cacheId);
        CASK_CHECK_KEY("CaskGet", key, k);
        if (buffer == nullptr || length == 0) CASK_REJECT("CaskGet", "buffer is null or length is 0");
        CallGuard guard;
        CASK_NEED_ENGINE("CaskGet", guard);
        return guard.Cache()->Get(k, offset, length, buffer, readLength);
    });
}

CASK_API int32_t CaskDelete(uint64_t cacheId, const char *key, ObjLocation location) {
    return Shielded("CaskDelete", [&]() -> int32_t {
        (void)location;
        std::string_view k;
        CASK_CHECK_CACHE_ID("CaskDelete", cacheId);
        CASK_CHECK_KEY("CaskDelete", key, k);
        CallGuard guard;
        CASK_NEED_ENGINE("CaskDelete", guard);
        return guard.Cache()->Delete(k);
    });
}

CASK_API int32_t CaskStat(uint64_t cacheId, const char *key, ObjLocation location, CaskStatInfo *info) {
    return Shielded("CaskStat", [&]() -> int32_t {
        (void)location;
        std::string_view k;
        CASK_CHECK_CACHE_ID("CaskStat", cacheId);
        CASK_CHECK_KEY("CaskStat", key, k);
        if (info == nullptr) CASK_REJECT("CaskStat", "info is null");
        CallGuard guard;
        CASK_NEED_ENGINE("CaskStat", guard);
        return guard.Cache()->Stat(k, info);
    });
}

// With a count of 0 the call returns CASK_OK before any engine check, even when nothing is
// running. A bad key gets CASK_ERR_INVALID_ARG, a read length of 0 and an empty view, which
// BatchGet leaves alone. The call still returns CASK_OK, and each key's outcome is in `results`.
CASK_API int32_t CaskBatchGet(uint64_t cacheId, const char **keys, uint32_t count, const uint64_t *offsets,
                              const uint64_t *lengths, const ObjLocation *locations, void **buffers,
                              uint64_t *readLengths, int32_t *results) {
    return Shielded("CaskBatchGet", [&]() -> int32_t {
        (void)locations;
        CASK_CHECK_CACHE_ID("CaskBatchGet", cacheId);
        if (count == 0) return CASK_OK;
        if (keys == nullptr || buffers == nullptr || results == nullptr)
            CASK_REJECT("CaskBatchGet", "keys, buffers or results is null");
        CallGuard guard;
        CASK_NEED_ENGINE("CaskBatchGet", guard);
        BlockCache *cache = guard.Cache();
        // One view per key, passed to BatchGet as a contiguous array.
        std::vector<std::string_view> views(count);
        bool badKey = false;
        for (uint32_t i = 0; i < count; i++) {
            if (!KeyOk(keys[i], &views[i])) {
                badKey = true;
                views[i] = std::string_view();
                results[i] = CASK_ERR_INVALID_ARG;
                if (readLengths != nullptr) readLengths[i] = 0;
            }
        }
        cache->BatchGet(count, views.data(), offsets, lengths, buffers, readLengths, results);
        if (badKey) CASK_LOG_RATELIMITED(kError, "CaskBatchGet: a key is null, empty or longer than 255 bytes");
        return CASK_OK;
    });
}

// Unlike CaskBatchGet, a bad key makes the whole call return CASK_ERR_INVALID_ARG. This happens
// only after every valid key was answered and each bad key was set to false.
CASK_API int32_t CaskBatchExist(uint64_t cacheId, const char **keys, const ObjLocation *locations, uint32_t count,
                                bool *exists) {
    return Shielded("CaskBatchExist", [&]() -> int32_t {
        (void)locations;
        CASK_CHECK_CACHE_ID("CaskBatchExist", cacheId);
        if (count == 0) return CASK_OK;
        if (keys == nullptr || exists == nullptr) CASK_REJECT("CaskBatchExist", "keys or exists is null");
        CallGuard guard;
        CASK_NEED_ENGINE("CaskBatchExist", guard);
        bool badKey = false;
        for (uint32_t i = 0; i < count; i++) {
            std::string_view k;
            if (!KeyOk(keys[i], &k)) {
                badKey = true;
                exists[i] = false;
                continue;
            }
            exists[i] = guard.Cache()->Exists(k);
        }
        if (badKey) CASK_REJECT("CaskBatchExist", "a key is null, empty or longer than 255 bytes");
        return CASK_OK;
    });
}

// Null entries are skipped, and an unknown address does not stop the loop. The status is
// CASK_ERR_UNKNOWN_ADDRESS if any entry failed. Once the engine has stopped, the call returns
// CASK_ERR_NOT_INITIALIZED, since its outstanding buffers were already unmapped.
CASK_API int32_t CaskBatchGetFree(uint64_t cacheId, void **addresses, uint32_t count) {
    return Shielded("CaskBatchGetFree", [&]() -> int32_t {
        CASK_CHECK_CACHE_ID("CaskBatchGetFree", cacheId);
        if (count == 0) return CASK_OK;
        if (addresses == nullptr) CASK_REJECT("CaskBatchGetFree", "addresses is null");
        CallGuard guard;
        CASK_NEED_ENGINE("CaskBatchGetFree", guard);
        int32_t status = CASK_OK;
        for (uint32_t i = 0; i < count; i++) {
            if (addresses[i] == nullptr) continue;
            if (!guard.Cache()->FreeBuffer(addresses[i])) {
                CASK_LOG_RATELIMITED(kError, "CaskBatchGetFree: %p was not handed out by the engine (or freed already)",
                                     addresses[i]);
                status = CASK_ERR_UNKNOWN_ADDRESS;
            }
        }
        return status;
    });
}

// The entry of a bad key is zeroed and given CASK_ERR_INVALID_ARG. The call itself still returns
// CASK_OK.
CASK_API int32_t CaskBatchGetKeyDiskAddr(uint64_t cacheId, const char **keys, const ObjLocation *locations,
                                         uint32_t count, KeyAddrInfo *infos) {
    return Shielded("CaskBatchGetKeyDiskAddr", [&]() -> int32_t {
        (void)locations;
        CASK_CHECK_CACHE_ID("CaskBatchGetKeyDiskAddr", cacheId);
        if (count == 0) return CASK_OK;
        if (keys == nullptr || infos == nullptr) CASK_REJECT("CaskBatchGetKeyDiskAddr", "keys or infos is null");
        CallGuard guard;
        CASK_NEED_ENGINE("CaskBatchGetKeyDiskAddr", guard);
        bool badKey = false;
        for (uint32_t i = 0; i < count; i++) {
            std::string_view k;
            if (!KeyOk(keys[i], &k)) {
                badKey = true;
                std::memset(&infos[i], 0, sizeof(infos[i]));
                infos[i].status = CASK_ERR_INVALID_ARG;
                continue;
            }
            guard.Cache()->DiskAddr(k, &infos[i]);
        }
        if (badKey) {
            CASK_LOG_RATELIMITED(kError, "CaskBatchGetKeyDiskAddr: a key is null, empty or longer than 255 bytes");
        }
        return CASK_OK;
    });
}

// Answers without a running engine as well. If the disk list cannot be loaded, the zeroed info is
// returned with CASK_OK.
CASK_API int32_t CaskShowLocalCacheResource(CaskResourceInfo *info) {
    return Shielded("CaskShowLocalCacheResource", [&]() -> int32_t {
        if (info == nullptr) CASK_REJECT("CaskShowLocalCacheResource", "info is null");
        CallGuard guard;
        if (guard.Cache() != nullptr) {
            guard.Cache()->FillResource(info);
            return CASK_OK;
        }
        // Not running: report the configured disk files, none in use.
        std::memset(info, 0, sizeof(*info));
        std::vector<std::string> disks;
        std::string error;
        if (LoadDiskList(&disks, &error)) {
            // At most CASK_MAX_RESOURCE_ENTRIES disks are listed. Each name is cut to one byte
            // less than its field, so the earlier memset leaves a terminator.
            size_t shown = std::min<size_t>(disks.size(), CASK_MAX_RESOURCE_ENTRIES);
            for (size_t i = 0; i < shown; i++) {
                info->entries[i].index = static_cast<uint16_t>(i);
                std::memcpy(info->entries[i].name, disks[i].data(),
                            std::min(disks[i].size(), sizeof(info->entries[i].name) - 1));
            }
            info->entryCount = static_cast<uint16_t>(shown);
        }
        return CASK_OK;
    });
}

// Takes no guard and needs no engine, so a callback can be registered before CaskInitialize. It is
// stored through CallbackSlot, not on the engine.
CASK_API int32_t CaskRegisterMetaEventCallback(CaskMetaEventCallback callback, uint64_t userValue) {
    return Shielded("CaskRegisterMetaEventCallback", [&]() -> int32_t {
        CallbackSlot::Instance().Set(callback, userValue);
        return CASK_OK;
    });
}

}  // extern "C"
