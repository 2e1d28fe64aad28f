// LeaderElection: one of several meta services sharing a config store serves; the others wait.
//
// Each candidate holds an etcd lease (kept alive every third of its time to live) and tries, in a
// transaction, to create the election key under that lease with its own address as the value:
// the one whose create succeeds is the leader, the others look again every third of the TTL.
// The key goes with the lease, so a leader that dies frees the place one TTL later.
//
// Fencing: a leader counts itself leader only until its lease surely ends (the send time of the
// last answered keep-alive plus the granted TTL, less a margin): IsLeader() turns false at that
// moment even when the election thread is stuck, so a leader cut off from etcd stops serving
// before anyone else can be elected. Writes to etcd carry the election key's create revision
// (Fence()) as a transaction guard, so they fail once another candidate holds the key.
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

struct ElectionOptions {
    std::string key;          // the election key
    int64_t lease_ttl_s = 5;  // etcd leases count in whole seconds
};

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
    // Milliseconds (steady clock) until which this leader's lease surely holds; 0 when follower.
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
    int64_t grantedTtlS_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace hoard::ha
