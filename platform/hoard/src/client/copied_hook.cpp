/*
 * Keeps the test hook in one atomic function pointer, which RunCopiedHook calls only while it is
 * set.
 */
#include "client/copied_hook.h"

#include <atomic>

namespace hoard::client {
namespace {

std::atomic<CopiedHook> copiedHook{nullptr};

}  // namespace

void SetCopiedHookForTests(CopiedHook hook) { copiedHook.store(hook); }

void RunCopiedHook(uint32_t segment_id, uint64_t offset, uint64_t size)
{
    // A relaxed load is enough because only the pointer itself is shared.
    if (const CopiedHook hook = copiedHook.load(std::memory_order_relaxed); hook != nullptr) {
        hook(segment_id, offset, size);
    }
}

}  // namespace hoard::client
