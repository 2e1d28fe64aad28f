// FaultInjector: makes chosen runtime operations fail on purpose, for tests of the callers' error
// paths. One rule per fault kind: skip the next (nth - 1) calls of that kind, then fail `times`
// calls (0 = every call from then on). A mutex guards the rules; an atomic count of armed rules
// keeps the check free of locking when no test has injected anything.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "acl_runtime.h"

namespace aclsim {

class FaultInjector {
public:
    void Inject(aclsimFault fault, uint32_t nth, uint32_t times, aclError error);
    void Clear();
    // Called once per operation of the given kind; true (with the error to return) when this call
    // is to fail.
    bool ShouldFail(aclsimFault fault, aclError *error);

    static constexpr size_t kKinds = 5;

private:
    struct Rule {
        bool armed = false;
        uint32_t skip = 0;
        uint32_t remaining = 0;
        bool forever = false;
        aclError error = ACL_SUCCESS;
    };

    std::mutex mutex_;
    std::array<Rule, kKinds> rules_{};
    std::atomic<uint32_t> armedCount_{0};
};

FaultInjector &Faults();

}  // namespace aclsim
