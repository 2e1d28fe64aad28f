#include "ha/leader_election.h"

#include <time.h>

#include <algorithm>
#include <utility>

#include "support/log.h"

namespace hoard::ha {

uint64_t LeaseClockMs()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

LeaderElection::LeaderElection(EtcdClient& etcd, ElectionOptions options, Callbacks callbacks)
    : etcd_(etcd), options_(std::move(options)), callbacks_(std::move(callbacks))
{
}

LeaderElection::~LeaderElection() { Stop(); }

void LeaderElection::Start(const std::string& address)
{
    address_ = address;
    thread_ = std::thread([this] { Run(); });
}

void LeaderElection::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool LeaderElection::IsLeader() const { return leader_.load() && LeaseClockMs() < validUntilMs_.load(); }

std::string LeaderElection::LeaderAddress() const
{
    if (IsLeader()) {
        return address_;
    }
    std::lock_guard lock(seenMutex_);
    return seenLeader_;
}

void LeaderElection::SawLeader(std::string address)
{
    std::lock_guard lock(seenMutex_);
    seenLeader_ = std::move(address);
}

void LeaderElection::Lost()
{
    lostSignal_.store(true);
    wake_.notify_all();
}

uint64_t LeaderElection::PeriodMs() const
{
    return std::max<uint64_t>(static_cast<uint64_t>(options_.lease_ttl_s) * 1000 / 3, 50);
}

uint64_t LeaderElection::SurelyUntil(uint64_t sent, int64_t ttl_s) const
{
    const uint64_t ttl_ms = static_cast<uint64_t>(std::max<int64_t>(ttl_s, 0)) * 1000;
    const uint64_t margin = std::max<uint64_t>(ttl_ms / 10, 100);
    return ttl_ms > margin ? sent + ttl_ms - margin : 0;
}

void LeaderElection::Run()
{
    std::unique_lock lock(mutex_);
    while (!stop_) {
        lock.unlock();
        if (leader_.load()) {
            KeepLeading();
        } else {
            TryToLead();
        }
        lock.lock();
        // A follower looks often: the place is free as soon as etcd lets the old lease go. A
        // leader whose keep-alive failed tries again as soon (another etcd member may answer).
        // A follower that found etcd unreachable looks again a third of the TTL later.
        const bool steady = leader_.load() ? !keepAliveFailed_ : keepAliveFailed_;
        wake_.wait_for(lock, std::chrono::milliseconds(steady ? PeriodMs() : kFollowerPollMs),
                       [this] { return stop_ || lostSignal_.load(); });
    }
    lock.unlock();
    if (leader_.load()) {
        StepDown("stopping");
    }
    if (lease_ != 0) {
        etcd_.LeaseRevoke(lease_);  // frees the place now rather than one TTL later
        lease_ = 0;
    }
}

void LeaderElection::TryToLead()
{
    // The candidate's own lease: granted once, kept alive every third of its TTL.
    const uint64_t sent = LeaseClockMs();
    keepAliveFailed_ = true;  // until etcd has answered this round
    if (lease_ == 0) {
        if (etcd_.LeaseGrant(options_.lease_ttl_s, lease_, grantedTtlS_) != HRD_OK) {
            lease_ = 0;
            reachable_.store(false);
            return;
        }
        leaseRenewedMs_ = sent;
        leaseSurelyUntil_ = SurelyUntil(sent, grantedTtlS_);
    } else if (sent - leaseRenewedMs_ >= PeriodMs() || sent + PeriodMs() >= leaseSurelyUntil_) {
        int64_t ttl = 0;
        const int32_t status = etcd_.LeaseKeepAlive(lease_, ttl);
        reachable_.store(status == HRD_OK);
        if (status != HRD_OK || ttl <= 0) {
            lease_ = 0;  // a fresh lease next round
            return;
        }
        grantedTtlS_ = ttl;
        leaseRenewedMs_ = sent;
        leaseSurelyUntil_ = SurelyUntil(sent, ttl);
    }
    if (LeaseClockMs() >= leaseSurelyUntil_) {
        return;  // not kept alive in time: renewed (or replaced) next round
    }
    etcdserverpb::TxnRequest txn;
    auto* absent = txn.add_compare();
    absent->set_key(options_.key);
    absent->set_target(etcdserverpb::Compare::CREATE);
    absent->set_result(etcdserverpb::Compare::EQUAL);
    absent->set_create_revision(0);
    auto* put = txn.add_success()->mutable_request_put();
    put->set_key(options_.key);
    put->set_value(address_);
    put->set_lease(lease_);
    // When the key exists: who holds it (for /health). A create whose answer was lost may have
    // made it ours.
    txn.add_failure()->mutable_request_range()->set_key(options_.key);
    etcdserverpb::TxnResponse reply;
    const int32_t status = etcd_.Txn(txn, reply);
    reachable_.store(status == HRD_OK);
    if (status != HRD_OK) {
        return;
    }
    keepAliveFailed_ = false;
    int64_t fence = reply.header().revision();  // the put's revision: the key's create revision
    if (!reply.succeeded()) {
        const bool found = reply.responses_size() > 0 && reply.responses(0).response_range().kvs_size() > 0;
        const bool ours = found && reply.responses(0).response_range().kvs(0).lease() == lease_;
        if (!ours) {
            SawLeader(found ? reply.responses(0).response_range().kvs(0).value() : std::string());
            return;
        }
        fence = reply.responses(0).response_range().kvs(0).create_revision();
    }
    SawLeader(address_);
    lostSignal_.store(false);
    fence_.store(fence);
    validUntilMs_.store(leaseSurelyUntil_);
    HLOG_INFO("elected leader of the meta services as %s (lease ttl %lld s, term %lld)", address_.c_str(),
              static_cast<long long>(grantedTtlS_), static_cast<long long>(fence_.load()));
    if (!callbacks_.elected(fence_.load())) {
        HLOG_ERROR("could not take over as leader: giving the place up");
        etcd_.LeaseRevoke(lease_);
        lease_ = 0;
        validUntilMs_.store(0);
        return;
    }
    leader_.store(true);
    if (!IsLeader()) {
        StepDown("taking over took longer than the lease");
    }
}

void LeaderElection::KeepLeading()
{
    if (lostSignal_.exchange(false)) {
        StepDown("another candidate holds the election key");
        return;
    }
    const uint64_t sent = LeaseClockMs();
    int64_t ttl = 0;
    const int32_t status = etcd_.LeaseKeepAlive(lease_, ttl);
    keepAliveFailed_ = !(status == HRD_OK && ttl > 0);
    reachable_.store(status == HRD_OK);
    if (status == HRD_OK && ttl > 0) {
        leaseRenewedMs_ = sent;
        leaseSurelyUntil_ = SurelyUntil(sent, ttl);
        validUntilMs_.store(leaseSurelyUntil_);
        return;
    }
    if (status == HRD_OK) {
        lease_ = 0;  // gone already: nothing to give up
        StepDown("the election lease has expired");
    } else if (!IsLeader()) {
        StepDown("etcd was not reachable within the election lease");
    }
}

void LeaderElection::StepDown(const char* why)
{
    leader_.store(false);
    validUntilMs_.store(0);
    fence_.store(0);
    SawLeader(std::string());  // not known until the next round reads the key
    HLOG_WARN("no longer leader of the meta services: %s", why);
    callbacks_.lost();
    // The election key may still be held under this lease (a guarded write failed, or etcd came
    // back just after our own reckoning of the lease ran out). Kept alive by the next attempt to
    // lead, the lease would hold the key for good and nobody could lead: give it up. Without an
    // answer from etcd it lapses by itself, as it is no longer kept alive.
    if (lease_ != 0) {
        etcd_.LeaseRevoke(lease_);
        lease_ = 0;
    }
}

}  // namespace hoard::ha
