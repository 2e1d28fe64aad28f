// LeaderElection: one of several meta services sharing a config store serves; the others wait.
//
// Each candidate holds an etcd lease (kept alive every third of its time to live) and tries, in a
// transaction, to create the election key under that lease with its own address as the value:
// the one whose create succeeds is the leader, the others try again every kFollowerPollMs, so a
// successor is elected as soon as etcd lets the dead leader's lease go (one TTL after its last
// keep-alive, plus etcd's own expiry check).
//
// Fencing: a leader counts itself leader only until its lease surely ends (the send time of the
// last answered keep-alive plus the granted TTL, less a margin of a tenth of the TTL, at least
// 100 ms, for clock drift): IsLeader() turns false at that moment even when the election thread
// is stuck or the whole process was paused, so a leader cut off from etcd stops serving before
// anyone else can be elected. The reckoning uses CLOCK_BOOTTIME, which keeps counting while the
// machine is suspended, as etcd's own clock does. Writes to etcd carry the election key's create
// revision (Fence(), also the leader's term) as a transaction guard, so they fail once another
// candidate holds the key.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ha/etcd_client.h"

namespace hoard::ha {

// Milliseconds on the clock of the lease reckoning (CLOCK_BOOTTIME).
uint64_t LeaseClockMs();

struct ElectionOptions {
    std::string key;          // the election key
    int64_t lease_ttl_s = 5;  // etcd leases count in whole seconds
};

inline constexpr uint64_t kFollowerPollMs = 100;

class LeaderElection {
public:
    struct Callbacks {
        // Elected: prepare to serve (load state). False gives the place up again.
        std::function<bool(int64_t fence)> elected;
        // No longer leader (lease lost, etcd unreachable, or stopping).
        std::function<void()> lost;
    };

    LeaderElection(EtcdClient& etcd, ElectionOptions options, Callbacks callbacks);
    ~LeaderElection();  // stops; a leader gives its place up at once
    LeaderElection(const LeaderElection&) = delete;
    LeaderElection& operator=(const LeaderElection&) = delete;

    // Joins the election with address (this candidate's meta service, published as the value).
    void Start(const std::string& address);
    void Stop();

    bool IsLeader() const;
    int64_t Fence() const { return fence_.load(); }
    // Milliseconds (LeaseClockMs) until which this leader's lease surely holds; 0 when follower.
    uint64_t ValidUntilMs() const { return validUntilMs_.load(); }
    // Called by writers whose guarded transaction failed: someone else holds the key.
    void Lost();

    // For /health: the leader's address as last seen in the election key (this candidate's own
    // while it leads; empty when unknown), and whether etcd answered the last election round.
    std::string LeaderAddress() const;
    bool ConfigStoreReachable() const { return reachable_.load(); }

private:
    void Run();
    void TryToLead();
    void KeepLeading();
    void StepDown(const char* why);
    uint64_t PeriodMs() const;
    // The lease's end as this candidate may count on it: send time of the grant or keep-alive
    // plus the TTL etcd answered, less the margin.
    uint64_t SurelyUntil(uint64_t sent, int64_t ttl_s) const;
    void SawLeader(std::string address);

    EtcdClient& etcd_;
    const ElectionOptions options_;
    std::string address_;  // set before the election thread starts
    const Callbacks callbacks_;
    std::atomic<bool> leader_{false};
    std::atomic<uint64_t> validUntilMs_{0};
    std::atomic<int64_t> fence_{0};
    std::atomic<bool> lostSignal_{false};
    std::atomic<bool> reachable_{false};
    mutable std::mutex seenMutex_;  // guards seenLeader_
    std::string seenLeader_;
    int64_t lease_ = 0;  // election thread only
    uint64_t leaseSurelyUntil_ = 0;  // election thread only: of lease_
    uint64_t leaseRenewedMs_ = 0;    // election thread only: when lease_ was last granted or kept alive
    int64_t grantedTtlS_ = 0;
    // Election thread only: the last keep-alive of a leader failed, or a follower's last round
    // found etcd unreachable.
    bool keepAliveFailed_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace hoard::ha
