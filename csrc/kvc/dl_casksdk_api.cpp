/*
 * Binds the block-cache engine SDK at run time and starts the engine. LoadLibrary opens the SDK
 * through OpenBesideUs and resolves every function. It then publishes gReady, opens the engine
 * call gate and installs the engine access for direct reads. CleanupLibrary, under the same mutex,
 * closes the gate before it clears the pointers and closes the handle. KvCaskInit, run after a
 * successful load, initializes the engine with its log directory and creates cache 1; data paths
 * test Loaded(), an acquire load of gReady, instead of taking the mutex.
 */
#include "kvc/dl_casksdk_api.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kvc/cask_engine_access.h"
#include "kvc/engine_call_gate.h"
#include "nds/engine_access.h"
#include "utils/library_loader.h"
#include "utils/trove_log.h"

namespace vor::trove {

namespace {

// The directory KvCaskInit hands the engine; EngineLogHint names it when CASKBOX_LOG_DIR is unset
// or empty.
constexpr const char *ENGINE_LOG_DIR = "/var/log/trove";

// The engine explains a refused start (a bad setting, a file it cannot create) in its own log, not
// in ours: name that file, so that the caller knows where to look.
std::string EngineLogHint()
{
    const char *env = std::getenv("CASKBOX_LOG_DIR");
    // An empty variable counts as unset, so the hint never names an empty directory.
    const std::string dir = (env != nullptr && *env != '\0') ? env : ENGINE_LOG_DIR;
    return "the engine's log " + dir + "/caskbox.log says why (standard error when that directory cannot be used; "
           "CASKBOX_LOG_DIR chooses it)";
}

}  // namespace

// A bare file name; OpenBesideUs chooses where to look for it.
std::string DlCaskSdkApi::gCaskSdkLibName = "libcask_sdk.so";
void *DlCaskSdkApi::caskSdkHandle = nullptr;
// Guarded by gMutex and used by load and cleanup; data paths read gReady instead.
bool DlCaskSdkApi::gLoaded = false;
std::mutex DlCaskSdkApi::gMutex;
std::atomic<bool> DlCaskSdkApi::gReady{false};

DlCaskSdkApi::CaskExitFn DlCaskSdkApi::pCaskExit = nullptr;
DlCaskSdkApi::CaskInitializeFn DlCaskSdkApi::pCaskInitialize = nullptr;
DlCaskSdkApi::CaskGetFn DlCaskSdkApi::pCaskGet = nullptr;
DlCaskSdkApi::CaskPutFn DlCaskSdkApi::pCaskPut = nullptr;
DlCaskSdkApi::CaskStatFn DlCaskSdkApi::pCaskStat = nullptr;
DlCaskSdkApi::CaskCreateCacheFn DlCaskSdkApi::pCaskCreateCache = nullptr;
DlCaskSdkApi::CaskCalcLocationFn DlCaskSdkApi::pCaskCalcLocation = nullptr;
DlCaskSdkApi::CaskBatchGetFn DlCaskSdkApi::pCaskBatchGet = nullptr;
DlCaskSdkApi::CaskBatchExistFn DlCaskSdkApi::pCaskBatchExist = nullptr;
DlCaskSdkApi::CaskBatchGetFreeFn DlCaskSdkApi::pCaskBatchGetFree = nullptr;
DlCaskSdkApi::CaskDeleteFn DlCaskSdkApi::pCaskDelete = nullptr;
DlCaskSdkApi::CaskBatchGetKeyDiskAddrFn DlCaskSdkApi::pCaskBatchGetKeyDiskAddr = nullptr;
DlCaskSdkApi::CaskRegisterMetaEventCallbackFn DlCaskSdkApi::pCaskRegisterMetaEventCallback = nullptr;
DlCaskSdkApi::CaskShowLocalCacheResourceFn DlCaskSdkApi::pCaskShowLocalCacheResource = nullptr;

bool DlCaskSdkApi::Loaded()
{
    // The acquire load pairs with the release store in LoadLibrary, so a thread that sees true
    // also sees every pointer stored before it.
    return gReady.load(std::memory_order_acquire);
}

void DlCaskSdkApi::ResetPointers()
{
    // Withdrawn before the pointers are cleared, so a reader checking Loaded() from now on sees
    // false and never a null pointer.
    gReady.store(false, std::memory_order_release);
    pCaskExit = nullptr;
    pCaskInitialize = nullptr;
    pCaskGet = nullptr;
    pCaskPut = nullptr;
    pCaskStat = nullptr;
    pCaskCreateCache = nullptr;
    pCaskCalcLocation = nullptr;
    pCaskBatchGet = nullptr;
    pCaskBatchExist = nullptr;
    pCaskBatchGetFree = nullptr;
    pCaskDelete = nullptr;
    pCaskBatchGetKeyDiskAddr = nullptr;
    pCaskRegisterMetaEventCallback = nullptr;
    pCaskShowLocalCacheResource = nullptr;
}

int32_t DlCaskSdkApi::LoadLibrary()
{
    std::lock_guard<std::mutex> guard(gMutex);
    // A second load returns 0 without reopening the library, reopening the gate or reinstalling
    // the access.
    if (gLoaded) {
        return 0;
    }
    std::string openedFrom;
    std::string error;
    caskSdkHandle = OpenBesideUs(gCaskSdkLibName, openedFrom, error);
    if (caskSdkHandle == nullptr) {
        TROVE_LOG_ERROR_MSG << "Failed to open library [" << gCaskSdkLibName << "], error: " << error;
        return -1;
    }
    const bool resolved = TROVE_RESOLVE_SYMBOL(caskSdkHandle, "CaskExit", pCaskExit) &&
                          TROVE_RESOLVE_SYMBOL(caskSdkHandle, "CaskInitialize", pCaskInitialize) &&
                          TROVE_RESOLVE_SYMBOL(caskSdkHandle, "CaskGet", pCaskGet) &&
                          TROVE_RESOLVE_SYMBOL(caskSdkHandle, "CaskPut", pCaskPut) &&
                          TROVE_RESOLVE_SYMBOL(caskSdkHandle, "CaskStat", pCaskStat) &&
                          TROVE_RESOLVE_SYMBOL(caskSdkHandle, "CaskCreateCache", pCaskCreateCache) &&
                          TROVE_RESOLVE_SYMBOL(caskSdkHandle, "CaskCalcLocation", pCaskCalcLocation) &&
                          TROVE_RESOLVE_SYMBOL(caskSdkHandle, "CaskBatchGet", pCaskBatchGet) &&
                          TROVE_RESOLVE_SYMBOL(caskSdkHandle, "CaskBatchExist", pCaskBatchExist) &&
                          TROVE_RESOLVE_SYMBOL(caskSdkHandle, "CaskBatchGetFree", pCaskBatchGetFree) &&
                          TROVE_RESOLVE_SYMBOL(caskSdkHandle, "CaskDelete", pCaskDelete) &&
                          TROVE_RESOLVE_SYMBOL(caskSdkHandle, "CaskBatchGetKeyDiskAddr", pCaskBatchGetKeyDiskAddr) &&
                          TROVE_RESOLVE_SYMBOL(caskSdkHandle, "CaskRegisterMetaEventCallback", pCaskRegisterMetaEventCallback) &&
                          TROVE_RESOLVE_SYMBOL(caskSdkHandle, "CaskShowLocalCacheResource", pCaskShowLocalCacheResource);
    if (!resolved) {
        // The partial chain may have set some pointers, so they are reset before dlclose. gReady
        // is still false here, so no data path saw them.
        ResetPointers();
        dlclose(caskSdkHandle);
        caskSdkHandle = nullptr;
        return 1;
    }
    gLoaded = true;
    // This release store comes after every pointer is set and gLoaded is true; only from here on
    // can data paths pass Loaded().
    gReady.store(true, std::memory_order_release);
    // The gate opens after gReady, so a call admitted by the gate that then checks Loaded() (as
    // CaskEngineAccess::Enter does) finds the binding ready.
    EngineCallGate::Instance().Open();
    // Direct reads look values up through this binding from now on.
    nds::InstallEngineAccess(&CaskEngineAccess::Instance());
    return 0;
}

void DlCaskSdkApi::CleanupLibrary()
{
    std::lock_guard<std::mutex> guard(gMutex);
    if (!gLoaded) {
        return;
    }
    // Exit has waited for the calls inside already; here the gate only stops new ones.
    (void)EngineCallGate::Instance().Close(std::chrono::milliseconds(0));
    // The gate closes first and the pointers are cleared after, so a call admitted from now on is
    // refused before it can read them.
    ResetPointers();
    if (caskSdkHandle != nullptr) {
        dlclose(caskSdkHandle);
        caskSdkHandle = nullptr;
    }
    gLoaded = false;
}

int32_t DlCaskSdkApi::KvCaskInit()
{
    TROVE_LOG_INFO_MSG << "Start caskbox begin...";
    // Without a loaded binding pCaskInitialize is null, so the engine is not called at all.
    if (!Loaded()) {
        TROVE_LOG_ERROR_MSG << "caskbox initialize failed, ret: " << -1;
        return -1;
    }
    // The record is large (32 KiB): keep it off the caller's stack.
    auto config = std::make_unique<CaskInitConfig>();
    // Zeroing fills every field not set below, including the rest of logDir after the copied text.
    std::memset(config.get(), 0, sizeof(CaskInitConfig));
    config->enable = 1;
    (void)snprintf(config->logDir, sizeof(config->logDir), "%s", ENGINE_LOG_DIR);
    int32_t ret = pCaskInitialize(2, config.get());
    if (ret != 0) {
        TROVE_LOG_ERROR_MSG << "caskbox initialize failed, ret: " << ret;
        TROVE_LOG_ERROR_MSG << EngineLogHint();
        return -1;
    }
    TROVE_LOG_INFO_MSG << "Start caskbox success.";
    TROVE_LOG_INFO_MSG << "caskbox createcache...";
    CaskCacheOptions options{1, 1};
    ret = pCaskCreateCache(1, options);
    // Tested before the generic failure: a cache left from an earlier start is reused and counts
    // as success, without the create-success line.
    if (ret == CASK_ERR_CACHE_EXISTS) {
        TROVE_LOG_INFO_MSG << "caskbox cache already exist";
        return 0;
    }
    if (ret != 0) {
        TROVE_LOG_ERROR_MSG << "caskbox createcache failed, ret: " << ret;
        return -1;
    }
    TROVE_LOG_INFO_MSG << "caskbox createcache success.";
    return 0;
}

}  // namespace vor::trove
