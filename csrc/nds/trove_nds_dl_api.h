#ifndef TROVE_NDS_TROVE_NDS_DL_API_H
#define TROVE_NDS_TROVE_NDS_DL_API_H

#include <cstdint>
#include <mutex>

#include "utils/trove_export.h"
#include "nds_file.h"

namespace vor::trove {

// Run-time binding of the direct-storage library. Optional: when it cannot be loaded the direct
// read feature stays off and everything else works. The wrappers log and return -1 when their
// function is not resolved.
class TROVE_EXPORT NdsApi {
public:
    using NdsInitFn = decltype(&::nds_init);
    using NdsInitAsyncFn = decltype(&::nds_init_async);
    using NdsUninitFn = decltype(&::nds_uninit);
    using NdsOpenFn = decltype(&::nds_open);
    using NdsRegmemFn = decltype(&::nds_regmem);
    using NdsUnregmemFn = decltype(&::nds_unregmem);
    using NdsReadFn = decltype(&::nds_read);
    using NdsReadvBatchFn = decltype(&::nds_readv_batch);

    // 0 when loaded (now or before), 1 on any failure.
    static int32_t LoadLibrary();
    static void CleanupLibrary();

    static int NdsInit(int32_t device);
    static int NdsInitAsync(int32_t device);
    static int NdsOpen(const char *path, int flags);
    static int NdsRegmem(NdsFileid file, const void *address, uint64_t length);
    static int NdsUnregmem(NdsFileid file, const void *address, uint64_t length);
    static int64_t NdsRead(NdsFileid file, void *base, int64_t offset, uint64_t count, int64_t fileOffset);
    static int64_t NdsReadvBatch(NdsFileid file, const NdsIoVec *entries, int32_t count, int64_t fileOffset,
                                 uint32_t flags);

    static void *ndsHandle;
    static bool gLoaded;
    static std::mutex gMutex;

    static NdsInitFn pNdsInit;
    static NdsInitAsyncFn pNdsInitAsync;
    static NdsUninitFn pNdsUninit;
    static NdsOpenFn pNdsOpen;
    static NdsRegmemFn pNdsRegmem;
    static NdsUnregmemFn pNdsUnregmem;
    static NdsReadFn pNdsRead;
    static NdsReadvBatchFn pNdsReadvBatch;

private:
    static void ResetPointers();
};

}  // namespace vor::trove

#endif  // TROVE_NDS_TROVE_NDS_DL_API_H
