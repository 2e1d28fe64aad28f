/*
 * Passes test fault rules to the shared schedule by kind number, and logs any kind the schedule
 * refuses.
 */
#include "fault_injector.h"

#include "nds_log.h"

namespace nds {

void FaultInjector::Inject(NdsFault fault, uint32_t nth, uint32_t times) {
    if (!schedule_.Inject(static_cast<size_t>(fault), nth, times)) {
        LogError("nds_test_inject", "unknown fault kind %d ignored", static_cast<int>(fault));
    }
}

}  // namespace nds
