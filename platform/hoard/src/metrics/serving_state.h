// ServingState: whether this meta service should be sent work, as /health reports it. Ready from
// the moment its RPC server listens until it starts to stop; a service that is not the leader
// of a highly available group (SetServingRole(false)) is not serving either. Without high
// availability the role stays "serving".
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>

namespace hoard::metrics {

class ServingState {
public:
    void SetReady(bool ready) { ready_.store(ready, std::memory_order_release); }
    // For leader election: true while this service leads (or stands alone).
    void SetServingRole(bool serving) { role_.store(serving, std::memory_order_release); }
    // Or ask the election itself on every check; set before anyone asks (it is not guarded).
    void SetRoleSource(std::function<bool()> leads) { roleSource_ = std::move(leads); }
    // What /health tells of a highly available group, asked on every check; set before anyone
    // asks. Without it the service stands alone.
    struct Group {
        std::string leader;  // host:port of the leader; empty when not known
        bool config_store_reachable = false;
    };
    void SetGroupSource(std::function<Group()> group) { groupSource_ = std::move(group); }
    bool in_group() const { return static_cast<bool>(groupSource_); }
    Group group() const { return groupSource_ ? groupSource_() : Group{}; }

    bool ready() const { return ready_.load(std::memory_order_acquire); }
    bool serving_role() const { return roleSource_ ? roleSource_() : role_.load(std::memory_order_acquire); }
    bool Serving() const { return ready() && serving_role(); }

private:
    std::atomic<bool> ready_{false};
    std::atomic<bool> role_{true};
    std::function<bool()> roleSource_;
    std::function<Group()> groupSource_;
};

}  // namespace hoard::metrics
