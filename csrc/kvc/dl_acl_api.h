/*
 * Declares ACLApi, a holder of static function pointers into the accelerator runtime. Each pointer
 * type comes from decltype on the runtime header's function, so it matches that function's
 * signature exactly. The state and pointers are public statics shared by the whole process;
 * LoadLibrary fills them and CleanupLibrary empties them, both under gMutex.
 */
#ifndef TROVE_KVC_DL_ACL_API_H
#define TROVE_KVC_DL_ACL_API_H

#include <cstdint>
#include <mutex>
#include <string>

#include "acl_runtime.h"
#include "utils/trove_export.h"

namespace vor::trove {

// Run-time binding of the accelerator runtime, opened from $ASCEND_HOME_PATH/lib64/. Callers test
// each pointer for null before calling through it.
class TROVE_EXPORT ACLApi {
public:
    using AclrtGetDeviceFn = decltype(&::aclrtGetDevice);
    using AclrtSetDeviceFn = decltype(&::aclrtSetDevice);
    using AclrtCreateStreamFn = decltype(&::aclrtCreateStream);
    using AclrtCreateStreamWithConfigFn = decltype(&::aclrtCreateStreamWithConfig);
    using AclrtDestroyStreamFn = decltype(&::aclrtDestroyStream);
    using AclrtSynchronizeStreamFn = decltype(&::aclrtSynchronizeStream);
    using AclrtMallocFn = decltype(&::aclrtMalloc);
    using AclrtFreeFn = decltype(&::aclrtFree);
    using AclrtMallocHostFn = decltype(&::aclrtMallocHost);
    using AclrtFreeHostFn = decltype(&::aclrtFreeHost);
    using AclrtMemcpyFn = decltype(&::aclrtMemcpy);
    using AclrtMemcpyBatchFn = decltype(&::aclrtMemcpyBatch);
    using AclrtMemcpyAsyncFn = decltype(&::aclrtMemcpyAsync);
    using AclrtMemcpy2dFn = decltype(&::aclrtMemcpy2d);
    using AclrtMemcpy2dAsyncFn = decltype(&::aclrtMemcpy2dAsync);
    using AclrtMemsetFn = decltype(&::aclrtMemset);
    using RtGetDeviceInfoFn = decltype(&::rtGetDeviceInfo);

    // 0 when loaded (now or before), 1 on any failure.
    static int32_t LoadLibrary();
    // Clears every pointer and closes the library when loaded, otherwise does nothing. A pointer
    // copied before this call points into closed code after it.
    static void CleanupLibrary();

    // Taken by LoadLibrary and CleanupLibrary around every change to the fields below.
    static std::mutex gMutex;
    static bool gLoaded;
    // The dlopen handle; null whenever gLoaded is false.
    static void *aclHandle;
    static std::string gAclLibName;

    static AclrtGetDeviceFn pAclrtGetDevice;
    static AclrtSetDeviceFn pAclrtSetDevice;
    static AclrtCreateStreamFn pAclrtCreateStream;
    static AclrtCreateStreamWithConfigFn pAclrtCreateStreamWithConfig;
    static AclrtDestroyStreamFn pAclrtDestroyStream;
    static AclrtSynchronizeStreamFn pAclrtSynchronizeStream;
    static AclrtMallocFn pAclrtMalloc;
    static AclrtFreeFn pAclrtFree;
    static AclrtMallocHostFn pAclrtMallocHost;
    static AclrtFreeHostFn pAclrtFreeHost;
    static AclrtMemcpyFn pAclrtMemcpy;
    static AclrtMemcpyBatchFn pAclrtMemcpyBatch;
    static AclrtMemcpyAsyncFn pAclrtMemcpyAsync;
    static AclrtMemcpy2dFn pAclrtMemcpy2d;
    static AclrtMemcpy2dAsyncFn pAclrtMemcpy2dAsync;
    static AclrtMemsetFn pAclrtMemset;
    static RtGetDeviceInfoFn pRtGetDeviceInfo;

private:
    // Nulls all seventeen pointers but leaves the handle and gLoaded to the caller.
    static void ResetPointers();
};

}  // namespace vor::trove

#endif  // TROVE_KVC_DL_ACL_API_H
