#ifndef TROVE_KVC_DL_CASKSDK_API_H
#define TROVE_KVC_DL_CASKSDK_API_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "cask_sdk.h"
#include "utils/trove_export.h"

namespace vor::trove {

// Run-time binding of the block-cache engine SDK. The library never links the SDK: LoadLibrary
// opens it by bare name (the loader's search path, which includes the directory of libtrove_kvc)
// and resolves its functions; callers use the pointers only after LoadLibrary returned 0.
class TROVE_EXPORT DlCaskSdkApi {
public:
    using CaskExitFn = decltype(&::CaskExit);
    using CaskInitializeFn = decltype(&::CaskInitialize);
    using CaskGetFn = decltype(&::CaskGet);
    using CaskPutFn = decltype(&::CaskPut);
    using CaskStatFn = decltype(&::CaskStat);
    using CaskCreateCacheFn = decltype(&::CaskCreateCache);
    using CaskCalcLocationFn = decltype(&::CaskCalcLocation);
    using CaskBatchGetFn = decltype(&::CaskBatchGet);
    using CaskBatchExistFn = decltype(&::CaskBatchExist);
    using CaskBatchGetFreeFn = decltype(&::CaskBatchGetFree);
    using CaskDeleteFn = decltype(&::CaskDelete);
    using CaskBatchGetKeyDiskAddrFn = decltype(&::CaskBatchGetKeyDiskAddr);
    using CaskRegisterMetaEventCallbackFn = decltype(&::CaskRegisterMetaEventCallback);
    using CaskShowLocalCacheResourceFn = decltype(&::CaskShowLocalCacheResource);

    // 0 when loaded (now or before), -1 when the library cannot be opened, 1 when a function is missing.
    static int32_t LoadLibrary();
    static void CleanupLibrary();
    // Starts the engine and creates cache 1 (an existing cache counts as created). 0 or -1.
    static int32_t KvCaskInit();
    // True when every function is resolved (read without the mutex by the data paths).
    static bool Loaded();

    static std::string gCaskSdkLibName;
    static void *caskSdkHandle;
    static bool gLoaded;
    static std::mutex gMutex;

    static CaskExitFn pCaskExit;
    static CaskInitializeFn pCaskInitialize;
    static CaskGetFn pCaskGet;
    static CaskPutFn pCaskPut;
    static CaskStatFn pCaskStat;
    static CaskCreateCacheFn pCaskCreateCache;
    static CaskCalcLocationFn pCaskCalcLocation;
    static CaskBatchGetFn pCaskBatchGet;
    static CaskBatchExistFn pCaskBatchExist;
    static CaskBatchGetFreeFn pCaskBatchGetFree;
    static CaskDeleteFn pCaskDelete;
    static CaskBatchGetKeyDiskAddrFn pCaskBatchGetKeyDiskAddr;
    static CaskRegisterMetaEventCallbackFn pCaskRegisterMetaEventCallback;
    static CaskShowLocalCacheResourceFn pCaskShowLocalCacheResource;

private:
    static void ResetPointers();
    // Published after every pointer is stored and withdrawn before they are cleared, so a data call
    // made outside init/exit fails cleanly instead of calling through a null pointer.
    static std::atomic<bool> gReady;
};

}  // namespace vor::trove

#endif  // TROVE_KVC_DL_CASKSDK_API_H
