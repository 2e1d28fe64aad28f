#ifndef TROVE_KVC_ENGINE_CALL_GATE_H
#define TROVE_KVC_ENGINE_CALL_GATE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "utils/trove_export.h"

namespace vor::trove {

// Admits and counts the calls that use the engine binding, the operation executor or the stream, so
// that exit can refuse new calls and wait for those inside before it stops the executor, destroys
// the stream and unloads the engine. Loading the engine opens the gate; exit closes it.
class TROVE_EXPORT EngineCallGate {
public:
    static EngineCallGate &Instance();

    void Open();
    // Closes the gate to new calls and waits at most `limit` for the calls inside to leave. True when
    // none is left; the gate stays closed either way.
    bool Close(std::chrono::milliseconds limit);
    // Admits one call; false when the gate is closed.
    bool Enter();
    void Leave();

    bool IsOpen();
    uint64_t Inside();

private:
    EngineCallGate() = default;

    std::mutex mutex_;
    std::condition_variable left_;
    uint64_t inside_ = 0;
    bool open_ = false;
};

// One admitted call for the lifetime of the object; test Admitted() before using the engine.
class EngineCallPass {
public:
    EngineCallPass() : admitted_(EngineCallGate::Instance().Enter()) {}
    ~EngineCallPass()
    {
        if (admitted_) {
            EngineCallGate::Instance().Leave();
        }
    }
    EngineCallPass(const EngineCallPass &) = delete;
    EngineCallPass &operator=(const EngineCallPass &) = delete;

    bool Admitted() const { return admitted_; }

private:
    bool admitted_;
};

// The text of the ERROR line a refused call writes.
inline constexpr const char *ENGINE_CALL_REFUSED = "Kv cache is not initialized or is exiting, call refused";

}  // namespace vor::trove

#endif  // TROVE_KVC_ENGINE_CALL_GATE_H
