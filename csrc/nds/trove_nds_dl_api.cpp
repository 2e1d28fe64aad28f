/*
 * Binds the direct-storage library at run time. LoadLibrary opens it under gMutex and resolves the
 * eight entry points into the static function pointers. It marks the library loaded only when
 * every one resolved. CleanupLibrary clears the pointers and closes the handle. Each wrapper
 * checks its pointer and logs and returns -1 when it is null, so a call before loading or after
 * cleanup fails instead of calling through a null pointer.
 */
#include "nds/trove_nds_dl_api.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "utils/trove_log.h"
#include "utils/library_loader.h"

namespace vor::trove {

// Process-wide state; LoadLibrary and CleanupLibrary write it only while holding gMutex.
void *NdsApi::ndsHandle = nullptr;
bool NdsApi::gLoaded = false;
std::mutex NdsApi::gMutex;
NdsApi::NdsInitFn NdsApi::pNdsInit = nullptr;
NdsApi::NdsInitAsyncFn NdsApi::pNdsInitAsync = nullptr;
NdsApi::NdsUninitFn NdsApi::pNdsUninit = nullptr;
NdsApi::NdsOpenFn NdsApi::pNdsOpen = nullptr;
NdsApi::NdsRegmemFn NdsApi::pNdsRegmem = nullptr;
NdsApi::NdsUnregmemFn NdsApi::pNdsUnregmem = nullptr;
NdsApi::NdsReadFn NdsApi::pNdsRead = nullptr;
NdsApi::NdsReadvBatchFn NdsApi::pNdsReadvBatch = nullptr;

namespace {

constexpr const char *NDS_LIBRARY = "libnds_file.so";

// Opens the library: by bare name (and beside us, see OpenBesideUs), then the fixed paths.
void *OpenLibrary(std::string &openedFrom, std::string &lastError)
{
    void *handle = OpenBesideUs(NDS_LIBRARY, openedFrom, lastError);
    // The fixed paths are tried in order only while nothing has opened yet. Each failure
    // overwrites lastError, so the logged error is the last attempt's.
    for (const char *fixed : {"/usr/lib64/libnds_file.so", "/usr/lib/libnds_file.so"}) {
        if (handle != nullptr) {
            break;
        }
        // RTLD_GLOBAL makes the library's symbols available to objects loaded later; RTLD_LAZY
        // defers binding its functions until first call.
        handle = dlopen(fixed, RTLD_LAZY | RTLD_GLOBAL);
        if (handle != nullptr) {
            openedFrom = fixed;
        } else {
            // dlerror can return null, which must not be assigned to a std::string.
            const char *error = dlerror();
            lastError = error != nullptr ? error : "";
        }
    }
    return handle;
}

}  // namespace

void NdsApi::ResetPointers()
{
    pNdsInit = nullptr;
    pNdsInitAsync = nullptr;
    pNdsUninit = nullptr;
    pNdsOpen = nullptr;
    pNdsRegmem = nullptr;
    pNdsUnregmem = nullptr;
    pNdsRead = nullptr;
    pNdsReadvBatch = nullptr;
}

int32_t NdsApi::LoadLibrary()
{
    std::lock_guard<std::mutex> guard(gMutex);
    // A second load returns 0 without reopening or re-resolving anything.
    if (gLoaded) {
        return 0;
    }
    std::string openedFrom;
    std::string lastError;
    void *handle = OpenLibrary(openedFrom, lastError);
    if (handle != nullptr) {
        TROVE_LOG_INFO_MSG << "Successfully loaded libnds_file.so from: " << openedFrom;
    } else {
        TROVE_LOG_ERROR_MSG << "Failed to open libnds_file.so, error: " << lastError;
        return 1;
    }
    // The && chain stops at the first missing symbol, so later pointers stay null and earlier ones
    // hold addresses until they are reset below.
    const bool resolved = TROVE_RESOLVE_SYMBOL(handle, "nds_init", pNdsInit) && TROVE_RESOLVE_SYMBOL(handle, "nds_init_async", pNdsInitAsync) &&
                          TROVE_RESOLVE_SYMBOL(handle, "nds_uninit", pNdsUninit) && TROVE_RESOLVE_SYMBOL(handle, "nds_open", pNdsOpen) &&
                          TROVE_RESOLVE_SYMBOL(handle, "nds_regmem", pNdsRegmem) && TROVE_RESOLVE_SYMBOL(handle, "nds_unregmem", pNdsUnregmem) &&
                          TROVE_RESOLVE_SYMBOL(handle, "nds_read", pNdsRead) && TROVE_RESOLVE_SYMBOL(handle, "nds_readv_batch", pNdsReadvBatch);
    if (!resolved) {
        // Pointers are cleared before dlclose so the wrappers report "not available" instead of
        // calling into the unloaded library. gLoaded stays false, so a later LoadLibrary tries
        // again.
        ResetPointers();
        dlclose(handle);
        return 1;
    }
    ndsHandle = handle;
    gLoaded = true;
    return 0;
}

void NdsApi::CleanupLibrary()
{
    std::lock_guard<std::mutex> guard(gMutex);
    if (!gLoaded) {
        return;
    }
    // Cleared before the handle closes, so a wrapper called after cleanup returns -1 rather than
    // calling unmapped code.
    ResetPointers();
    if (ndsHandle != nullptr) {
        dlclose(ndsHandle);
        ndsHandle = nullptr;
    }
    gLoaded = false;
}

int NdsApi::NdsInit(int32_t device)
{
    if (pNdsInit == nullptr) {
        TROVE_LOG_ERROR_MSG << "nds_init not available";
        return -1;
    }
    // The library's return value passes through unchanged; only the missing-function case is
    // mapped to -1 here and in the wrappers below.
    return pNdsInit(device);
}

int NdsApi::NdsInitAsync(int32_t device)
{
    if (pNdsInitAsync == nullptr) {
        TROVE_LOG_ERROR_MSG << "nds_init_async not available";
        return -1;
    }
    return pNdsInitAsync(device);
}

int NdsApi::NdsOpen(const char *path, int flags)
{
    if (pNdsOpen == nullptr) {
        TROVE_LOG_ERROR_MSG << "nds_open not available";
        return -1;
    }
    return pNdsOpen(path, flags);
}

int NdsApi::NdsRegmem(NdsFileid file, const void *address, uint64_t length)
{
    if (pNdsRegmem == nullptr) {
        TROVE_LOG_ERROR_MSG << "nds_regmem not available";
        return -1;
    }
    return pNdsRegmem(file, address, length);
}

int NdsApi::NdsUnregmem(NdsFileid file, const void *address, uint64_t length)
{
    if (pNdsUnregmem == nullptr) {
        TROVE_LOG_ERROR_MSG << "nds_unregmem not available";
        return -1;
    }
    return pNdsUnregmem(file, address, length);
}

int64_t NdsApi::NdsRead(NdsFileid file, void *base, int64_t offset, uint64_t count, int64_t fileOffset)
{
    if (pNdsRead == nullptr) {
        TROVE_LOG_ERROR_MSG << "nds_read not available";
        return -1;
    }
    return pNdsRead(file, base, offset, count, fileOffset);
}

int64_t NdsApi::NdsReadvBatch(NdsFileid file, const NdsIoVec *entries, int32_t count, int64_t fileOffset,
                              uint32_t flags)
{
    if (pNdsReadvBatch == nullptr) {
        TROVE_LOG_ERROR_MSG << "nds_readv_batch not available";
        return -1;
    }
    return pNdsReadvBatch(file, entries, count, fileOffset, flags);
}

}  // namespace vor::trove
