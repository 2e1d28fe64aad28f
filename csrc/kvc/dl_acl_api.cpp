/*
 * Loads the accelerator runtime library at run time and fills the ACLApi function pointers from
 * it. LoadLibrary and CleanupLibrary both hold gMutex, and gLoaded records whether the handle and
 * every pointer are valid. A load that cannot resolve every symbol closes the library and nulls
 * the pointers, so the binding is either fully loaded or empty. Callers load before use and test
 * each pointer before calling through it.
 */
#include "kvc/dl_acl_api.h"

#include <dlfcn.h>

#include <cstdlib>

#include "utils/trove_log.h"
#include "utils/library_loader.h"

namespace vor::trove {

std::mutex ACLApi::gMutex;
bool ACLApi::gLoaded = false;
void *ACLApi::aclHandle = nullptr;
// Only the file name; LoadLibrary joins it to $ASCEND_HOME_PATH/lib64/, so a change takes effect
// on the next load that opens the library.
std::string ACLApi::gAclLibName = "libascendcl.so";

ACLApi::AclrtGetDeviceFn ACLApi::pAclrtGetDevice = nullptr;
ACLApi::AclrtSetDeviceFn ACLApi::pAclrtSetDevice = nullptr;
ACLApi::AclrtCreateStreamFn ACLApi::pAclrtCreateStream = nullptr;
ACLApi::AclrtCreateStreamWithConfigFn ACLApi::pAclrtCreateStreamWithConfig = nullptr;
ACLApi::AclrtDestroyStreamFn ACLApi::pAclrtDestroyStream = nullptr;
ACLApi::AclrtSynchronizeStreamFn ACLApi::pAclrtSynchronizeStream = nullptr;
ACLApi::AclrtMallocFn ACLApi::pAclrtMalloc = nullptr;
ACLApi::AclrtFreeFn ACLApi::pAclrtFree = nullptr;
ACLApi::AclrtMallocHostFn ACLApi::pAclrtMallocHost = nullptr;
ACLApi::AclrtFreeHostFn ACLApi::pAclrtFreeHost = nullptr;
ACLApi::AclrtMemcpyFn ACLApi::pAclrtMemcpy = nullptr;
ACLApi::AclrtMemcpyBatchFn ACLApi::pAclrtMemcpyBatch = nullptr;
ACLApi::AclrtMemcpyAsyncFn ACLApi::pAclrtMemcpyAsync = nullptr;
ACLApi::AclrtMemcpy2dFn ACLApi::pAclrtMemcpy2d = nullptr;
ACLApi::AclrtMemcpy2dAsyncFn ACLApi::pAclrtMemcpy2dAsync = nullptr;
ACLApi::AclrtMemsetFn ACLApi::pAclrtMemset = nullptr;
ACLApi::RtGetDeviceInfoFn ACLApi::pRtGetDeviceInfo = nullptr;

// Called with gMutex held, from a failed load and from cleanup, so no pointer outlives the handle
// it came from.
void ACLApi::ResetPointers()
{
    pAclrtGetDevice = nullptr;
    pAclrtSetDevice = nullptr;
    pAclrtCreateStream = nullptr;
    pAclrtCreateStreamWithConfig = nullptr;
    pAclrtDestroyStream = nullptr;
    pAclrtSynchronizeStream = nullptr;
    pAclrtMalloc = nullptr;
    pAclrtFree = nullptr;
    pAclrtMallocHost = nullptr;
    pAclrtFreeHost = nullptr;
    pAclrtMemcpy = nullptr;
    pAclrtMemcpyBatch = nullptr;
    pAclrtMemcpyAsync = nullptr;
    pAclrtMemcpy2d = nullptr;
    pAclrtMemcpy2dAsync = nullptr;
    pAclrtMemset = nullptr;
    pRtGetDeviceInfo = nullptr;
}

int32_t ACLApi::LoadLibrary()
{
    std::lock_guard<std::mutex> guard(gMutex);
    // A repeat load is a no-op that returns 0 and does not reopen the library.
    if (gLoaded) {
        return 0;
    }
    // There is no fallback search path: without this variable the load fails and nothing is
    // opened.
    const char *home = std::getenv("ASCEND_HOME_PATH");
    if (home == nullptr) {
        TROVE_LOG_ERROR_MSG << "ASCEND_HOME_PATH is not set";
        return 1;
    }
    // For a home of H the path is H/lib64/libascendcl.so.
    const std::string path = std::string(home) + "/lib64/" + gAclLibName;
    // RTLD_GLOBAL makes the runtime's symbols visible to libraries opened later; RTLD_LAZY binds
    // its own references only on first use.
    aclHandle = dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (aclHandle == nullptr) {
        const char *error = dlerror();
        TROVE_LOG_ERROR_MSG << "Failed to open library [" << path << "], error: " << (error != nullptr ? error : "");
        return 1;
    }
    // The && chain stops at the first symbol that fails to resolve. Pointers before it are already
    // set and those after it stay null, which is why a failure resets them all.
    const bool resolved = TROVE_RESOLVE_SYMBOL(aclHandle, "aclrtGetDevice", pAclrtGetDevice) &&
                          TROVE_RESOLVE_SYMBOL(aclHandle, "aclrtSetDevice", pAclrtSetDevice) &&
                          TROVE_RESOLVE_SYMBOL(aclHandle, "aclrtCreateStream", pAclrtCreateStream) &&
                          TROVE_RESOLVE_SYMBOL(aclHandle, "aclrtCreateStreamWithConfig", pAclrtCreateStreamWithConfig) &&
                          TROVE_RESOLVE_SYMBOL(aclHandle, "aclrtDestroyStream", pAclrtDestroyStream) &&
                          TROVE_RESOLVE_SYMBOL(aclHandle, "aclrtSynchronizeStream", pAclrtSynchronizeStream) &&
                          TROVE_RESOLVE_SYMBOL(aclHandle, "aclrtMalloc", pAclrtMalloc) &&
                          TROVE_RESOLVE_SYMBOL(aclHandle, "aclrtFree", pAclrtFree) &&
                          TROVE_RESOLVE_SYMBOL(aclHandle, "aclrtMallocHost", pAclrtMallocHost) &&
                          TROVE_RESOLVE_SYMBOL(aclHandle, "aclrtFreeHost", pAclrtFreeHost) &&
                          TROVE_RESOLVE_SYMBOL(aclHandle, "aclrtMemcpy", pAclrtMemcpy) &&
                          TROVE_RESOLVE_SYMBOL(aclHandle, "aclrtMemcpyBatch", pAclrtMemcpyBatch) &&
                          TROVE_RESOLVE_SYMBOL(aclHandle, "aclrtMemcpyAsync", pAclrtMemcpyAsync) &&
                          TROVE_RESOLVE_SYMBOL(aclHandle, "aclrtMemcpy2d", pAclrtMemcpy2d) &&
                          TROVE_RESOLVE_SYMBOL(aclHandle, "aclrtMemcpy2dAsync", pAclrtMemcpy2dAsync) &&
                          TROVE_RESOLVE_SYMBOL(aclHandle, "aclrtMemset", pAclrtMemset) &&
                          TROVE_RESOLVE_SYMBOL(aclHandle, "rtGetDeviceInfo", pRtGetDeviceInfo);
    if (!resolved) {
        // Nothing may call into a library that is about to be closed.
        ResetPointers();
        dlclose(aclHandle);
        aclHandle = nullptr;
        return 1;
    }
    // Set only after all seventeen pointers resolved, still under the mutex.
    gLoaded = true;
    return 0;
}

// Does nothing unless a load succeeded. The pointers are cleared before dlclose so that none
// points into unmapped code.
void ACLApi::CleanupLibrary()
{
    std::lock_guard<std::mutex> guard(gMutex);
    if (!gLoaded) {
        return;
    }
    ResetPointers();
    if (aclHandle != nullptr) {
        dlclose(aclHandle);
        aclHandle = nullptr;
    }
    gLoaded = false;
}

}  // namespace vor::trove
