// FaultInjector: makes chosen reads fail on purpose, for tests of the callers' error paths (see
// FaultSchedule for how a rule counts calls).
#pragma once

#include "nds_file.h"
#include "platform_common/fault_schedule.h"

namespace nds {

class FaultInjector {
public:
    void Inject(NdsFault fault, uint32_t nth, uint32_t times);
    void Clear() { schedule_.Clear(); }
    // Called once per call of the given kind; true when this call is to be hit.
    bool ShouldFail(NdsFault fault) { return schedule_.ShouldFail(static_cast<size_t>(fault)); }

    static constexpr size_t kKinds = 4;

private:
    platform_common::FaultSchedule<kKinds> schedule_;
};

}  // namespace nds
