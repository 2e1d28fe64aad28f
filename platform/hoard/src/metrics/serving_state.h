// ServingState: whether this meta service should be sent work, as /health reports it. Ready from
// the moment its RPC server listens until it starts to stop; a service that is not the leader
// of a highly available group (SetServingRole(false)) is not serving either. Without high
// availability the role stays "serving".
#pragma once

#include <atomic>
#include <functional>
#include <utility>

namespace hoard::metrics {

class ServingState {
public:
    void SetReady(bool ready) { ready_.store(ready, std::memory_order_release); }
    // For leader election: true while this service leads (or stands alone).
    void SetServingRole(bool serving) { role_.store(serving, std::memory_order_release); }
    // Or ask the election itself on every check; set before anyone asks (it is not guarded).
    void SetRoleSource(std::function<bool()> leads) { roleSource_ = std::move(leads); }

    bool ready() const { return ready_.load(std::memory_order_acquire); }
    bool serving_role() const { return roleSource_ ? roleSource_() : role_.load(std::memory_order_acquire); }
    bool Serving() const { return ready() && serving_role(); }

private:
    std::atomic<bool> ready_{false};
    std::atomic<bool> role_{true};
    std::function<bool()> roleSource_;
};

}  // namespace hoard::metrics
