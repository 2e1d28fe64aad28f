#include "nds/trove_nds_dl_api.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kvc/trove_log.h"

namespace vor::trove {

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

// The directories the loader searches for libraries opened by this library's own code (its run-time
// path with $ORIGIN expanded, LD_LIBRARY_PATH, the system directories). A bare-name dlopen is
// searched from the caller's run-time path, and sanitizer runtimes intercept dlopen and so become
// the caller: searching these directories by hand finds the library beside us all the same.
std::vector<std::string> OwnSearchDirectories()
{
    std::vector<std::string> directories;
    Dl_info info {};
    if (dladdr(reinterpret_cast<void *>(&NdsApi::LoadLibrary), &info) == 0 || info.dli_fname == nullptr) {
        return directories;
    }
    void *self = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (self == nullptr) {
        self = dlopen(nullptr, RTLD_LAZY);  // linked into the program itself
    }
    if (self == nullptr) {
        return directories;
    }
    Dl_serinfo size {};
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        void *buffer = std::malloc(size.dls_size);
        auto *paths = static_cast<Dl_serinfo *>(buffer);
        if (paths != nullptr && dlinfo(self, RTLD_DI_SERINFOSIZE, paths) == 0 &&
            dlinfo(self, RTLD_DI_SERINFO, paths) == 0) {
            for (unsigned int i = 0; i < paths->dls_cnt; ++i) {
                if (paths->dls_serpath[i].dls_name != nullptr && paths->dls_serpath[i].dls_name[0] != '\0') {
                    directories.emplace_back(paths->dls_serpath[i].dls_name);
                }
            }
        }
        std::free(buffer);
    }
    dlclose(self);
    return directories;
}

// Opens the library: by bare name, then in our own search directories, then the fixed paths.
void *OpenLibrary(std::string &openedFrom, std::string &lastError)
{
    auto tryOpen = [&](const std::string &candidate) -> void * {
        void *handle = dlopen(candidate.c_str(), RTLD_LAZY | RTLD_GLOBAL);
        if (handle != nullptr) {
            openedFrom = candidate;
        } else {
            const char *error = dlerror();
            lastError = error != nullptr ? error : "";
        }
        return handle;
    };
    void *handle = tryOpen(NDS_LIBRARY);
    if (handle == nullptr) {
        for (const std::string &directory : OwnSearchDirectories()) {
            const std::string separator = directory.back() == '/' ? "" : "/";
            handle = tryOpen(directory + separator + NDS_LIBRARY);
            if (handle != nullptr) {
                break;
            }
        }
    }
    if (handle == nullptr) {
        handle = tryOpen("/usr/lib64/libnds_file.so");
    }
    if (handle == nullptr) {
        handle = tryOpen("/usr/lib/libnds_file.so");
    }
    return handle;
}

template <typename Fn>
bool Resolve(void *handle, const char *symbol, Fn &target)
{
    dlerror();
    void *address = dlsym(handle, symbol);
    if (address == nullptr) {
        const char *error = dlerror();
        TROVE_LOG_ERROR_MSG << "Failed to call dlsym to load SYMBOL_NAME, error" << (error != nullptr ? error : "");
        return false;
    }
    target = reinterpret_cast<Fn>(address);
    return true;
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
    const bool resolved = Resolve(handle, "nds_init", pNdsInit) && Resolve(handle, "nds_init_async", pNdsInitAsync) &&
                          Resolve(handle, "nds_uninit", pNdsUninit) && Resolve(handle, "nds_open", pNdsOpen) &&
                          Resolve(handle, "nds_regmem", pNdsRegmem) && Resolve(handle, "nds_unregmem", pNdsUnregmem) &&
                          Resolve(handle, "nds_read", pNdsRead) && Resolve(handle, "nds_readv_batch", pNdsReadvBatch);
    if (!resolved) {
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
