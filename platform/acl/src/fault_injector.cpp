/*
 * Passes failure rules to a schedule indexed by kind and logs any kind the schedule rejects.
 */
#include "fault_injector.h"

#include "sim_log.h"

namespace aclsim {

void FaultInjector::Inject(aclsimFault fault, uint32_t nth, uint32_t times, aclError error) {
    if (!schedule_.Inject(static_cast<size_t>(fault), nth, times, error)) {
        LogError("aclsimInjectFault", "unknown fault kind %d ignored", static_cast<int>(fault));
    }
}

FaultInjector &Faults() {
    // Allocated once and never deleted, so it stays usable during static destruction.
    static FaultInjector *injector = new FaultInjector();
    return *injector;
}

}  // namespace aclsim
