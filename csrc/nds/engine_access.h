#ifndef TROVE_NDS_ENGINE_ACCESS_H
#define TROVE_NDS_ENGINE_ACCESS_H

#include <cstdint>

#include "cask_sdk.h"

namespace vor::trove::nds {

// What the direct-read manager needs from the block-cache engine: where keys' values lie on its
// disks. The manager sits below the engine's binding and never loads the engine itself; the binding
// installs its access when it loads. Without one, direct reads are refused and callers read through
// the engine.
class EngineAccess {
public:
    virtual ~EngineAccess() = default;
    // Admits one read; while it is admitted the engine stays loaded (exit waits for it). False when
    // the engine is not loaded or is exiting.
    virtual bool Enter() = 0;
    virtual void Leave() = 0;
    virtual int32_t CalcLocation(uint64_t hash, ObjLocation &location) = 0;
    virtual int32_t GetKeyDiskAddr(const char **keys, ObjLocation *locations, uint32_t count,
                                   KeyAddrInfo *infos) = 0;
};

// The installed access lives as long as the process (the binding's is a static object).
void InstallEngineAccess(EngineAccess *access);
EngineAccess *InstalledEngineAccess();

// One admitted read for the lifetime of the object; use the access only when Admitted().
class EngineReadPass {
public:
    EngineReadPass() : access_(InstalledEngineAccess())
    {
        admitted_ = access_ != nullptr && access_->Enter();
    }
    ~EngineReadPass()
    {
        if (admitted_) {
            access_->Leave();
        }
    }
    EngineReadPass(const EngineReadPass &) = delete;
    EngineReadPass &operator=(const EngineReadPass &) = delete;

    bool Admitted() const { return admitted_; }
    EngineAccess &Engine() const { return *access_; }

private:
    EngineAccess *access_;
    bool admitted_ = false;
};

}  // namespace vor::trove::nds

#endif  // TROVE_NDS_ENGINE_ACCESS_H
