/*
 * Holds the engine access the binding installs; the release store and acquire load let readers see
 * the installed object fully set up.
 */
#include "nds/engine_access.h"

#include <atomic>

namespace vor::trove::nds {

namespace {
std::atomic<EngineAccess *> gEngineAccess{nullptr};
}  // namespace

void InstallEngineAccess(EngineAccess *access)
{
    gEngineAccess.store(access, std::memory_order_release);
}

EngineAccess *InstalledEngineAccess()
{
    return gEngineAccess.load(std::memory_order_acquire);
}

}  // namespace vor::trove::nds
