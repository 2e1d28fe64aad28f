#ifndef TROVE_KVC_TROVE_KVC_STREAM_MANAGER_H
#define TROVE_KVC_TROVE_KVC_STREAM_MANAGER_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "utils/trove_export.h"

namespace vor::trove {

// Owns the process's single accelerator stream: every host-to-device copy of the read path is
// queued on it. mutex_ serialises creation and destruction; readers fetch the handle lock-free.
class TROVE_EXPORT KvcStreamManager {
public:
    // 0 when a stream exists afterwards (an existing one is kept, even for another device), 1 on failure.
    static int32_t InitAclStream(int32_t deviceId);
    static void *GetAclStream();
    static void DestroyAclStream();

    static std::atomic<void *> stream_;
    static std::mutex mutex_;
};

}  // namespace vor::trove

#endif  // TROVE_KVC_TROVE_KVC_STREAM_MANAGER_H
