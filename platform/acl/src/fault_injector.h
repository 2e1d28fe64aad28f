// FaultInjector: makes chosen runtime operations fail on purpose, for tests of the callers' error
// paths; each rule carries the error code the failing call returns (see FaultSchedule).
#pragma once

#include "acl_runtime.h"
#include "platform_common/fault_schedule.h"

namespace aclsim {

class FaultInjector {
public:
    void Inject(aclsimFault fault, uint32_t nth, uint32_t times, aclError error);
    void Clear() { schedule_.Clear(); }
    // Called once per operation of the given kind; true (with the error to return) when this call
    // is to fail.
    bool ShouldFail(aclsimFault fault, aclError *error)
    {
        return schedule_.ShouldFail(static_cast<size_t>(fault), error);
    }

    static constexpr size_t kKinds = 5;

private:
    platform_common::FaultSchedule<kKinds, aclError> schedule_;
};

FaultInjector &Faults();

}  // namespace aclsim
