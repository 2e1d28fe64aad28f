#ifndef TROVE_KVC_CASK_ENGINE_ACCESS_H
#define TROVE_KVC_CASK_ENGINE_ACCESS_H

#include "nds/engine_access.h"

namespace vor::trove {

// The direct-read manager's access to the loaded block-cache engine: reads are admitted through the
// engine call gate (so exit waits for them before it unloads the engine) and ask the engine's
// binding where values lie (through its pointers at the time of the call).
class CaskEngineAccess final : public nds::EngineAccess {
public:
    static CaskEngineAccess &Instance();

    bool Enter() override;
    void Leave() override;
    int32_t CalcLocation(uint64_t hash, ObjLocation &location) override;
    int32_t GetKeyDiskAddr(const char **keys, ObjLocation *locations, uint32_t count, KeyAddrInfo *infos) override;

private:
    CaskEngineAccess() = default;
};

}  // namespace vor::trove

#endif  // TROVE_KVC_CASK_ENGINE_ACCESS_H
