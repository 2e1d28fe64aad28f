/*
 * Gives direct reads their path into the block-cache engine. Enter admits a call through the
 * engine call gate, CalcLocation or GetKeyDiskAddr then forwards to the engine binding's pointers
 * for cache 1, and Leave releases the admission.
 */
#include "kvc/cask_engine_access.h"

#include "kvc/dl_casksdk_api.h"
#include "kvc/engine_call_gate.h"

namespace vor::trove {

CaskEngineAccess &CaskEngineAccess::Instance()
{
    static CaskEngineAccess access;
    return access;
}

bool CaskEngineAccess::Enter()
{
    if (!EngineCallGate::Instance().Enter()) {
        return false;
    }
    if (!DlCaskSdkApi::Loaded()) {
        // The gate admitted the call but the binding is withdrawn, so the slot is released here
        // and exit's wait is not held up.
        EngineCallGate::Instance().Leave();
        return false;
    }
    return true;
}

void CaskEngineAccess::Leave()
{
    EngineCallGate::Instance().Leave();
}

int32_t CaskEngineAccess::CalcLocation(uint64_t hash, ObjLocation &location)
{
    return DlCaskSdkApi::pCaskCalcLocation(1, hash, &location);
}

int32_t CaskEngineAccess::GetKeyDiskAddr(const char **keys, ObjLocation *locations, uint32_t count,
                                         KeyAddrInfo *infos)
{
    return DlCaskSdkApi::pCaskBatchGetKeyDiskAddr(1, keys, locations, count, infos);
}

}  // namespace vor::trove
