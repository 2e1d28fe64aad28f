/*
 * Client side of a key/value store whose objects live in shared memory segments that a meta
 * service hands out. Setup registers with the service under a random nonzero token and starts a
 * heartbeat thread. Init binds a device and may mount this client's own segment, served over TCP
 * for host_tcp. Setup, Init and Close take the lifecycle lock exclusively and the data calls take
 * it shared, while the heartbeat thread takes it exclusively only to register or mount again after
 * the service dropped the client. A write either fills a reserved block and publishes in one round
 * trip or runs PutStart, copies and PutFinish; reads look up locations under a lease, copy grouped
 * by segment, and queue the ended reads for the next lookup, heartbeat or remove to report.
 */
#include "client/client_core.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>

#include "client/copied_hook.h"
#include "client/registration.h"
#include "client/outage_report.h"
#include "device/device_runtime.h"
#include "dataplane/access_token.h"
#include "crc32c.h"
#include "dataplane/gva.h"
#include "dataplane/object_check.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/segment_media.h"

namespace hoard::client {
namespace {

// A copy that raced with a write (to its own bytes, or to a neighbour on a shared guard page) is
// tried again, at most this often and only while the lease holds.
constexpr int kTornReadAttempts = 1000;

// A batch is split among the copy threads only when it moves this much, in parts of at least
// kMinPartBytes: below that, handing work to another thread costs more than the copy.
constexpr uint64_t kParallelMinBytes = 256 << 10;
// With a 1 MiB batch at least four parts are possible (1 MiB / 64 KiB = 16), so a 4-wide pool gets
// min(4, 16, count) parts.
constexpr uint64_t kMinPartBytes = 64 << 10;

// How many parts a batch of total bytes over count objects is worth on a pool this wide.
size_t PartsFor(const CopyPool* pool, uint64_t total, size_t count)
{
    // One part, run on the caller's thread, when there is no pool, the pool has a single thread,
    // or the batch moves less than 256 KiB.
    if (pool == nullptr || pool->width() < 2 || total < kParallelMinBytes) {
        return 1;
    }
    // Example: width 8, 300 KiB over 10 objects gives min(8, 300/64 = 4, 10) = 4 parts. The object
    // count caps the result because a part never splits an object.
    return std::max<size_t>(1, std::min<uint64_t>({pool->width(), total / kMinPartBytes, count}));
}

// Splits sizes[0..count) into `parts` runs of about equal bytes: the first index of each run,
// then count.
std::vector<size_t> SplitByBytes(const std::vector<uint64_t>& sizes, size_t parts)
{
    // The total is needed first: each cut is placed where the running sum reaches its share of it.
    uint64_t total = 0;
    for (uint64_t size : sizes) {
        total += size;
    }
    std::vector<size_t> bounds{0};
    uint64_t run = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        run += sizes[i];
        const size_t done = bounds.size();
        // The run is cut after i once the running sum reaches done/parts of the total, never after
        // the last element, so every run holds at least one object and there are at most `parts`
        // runs. Example: sizes {30,10,10,10,40}, parts 3, total 100: after index 1 the run is 40,
        // and 40*3 >= 100*1 cuts at 2; the next cut needs 3*run >= 200, which only the last
        // element would reach, so bounds are {0,2,5}, two runs.
        if (done < parts && i + 1 < sizes.size() && run * parts >= total * done) {
            bounds.push_back(i + 1);
        }
    }
    // The closing bound lets callers loop b over bounds.size() - 1 runs; empty sizes give {0,0}, a
    // single empty run.
    bounds.push_back(sizes.size());
    return bounds;
}

// Reads over that wait for the next lookup or heartbeat to be reported; beyond this many the rest
// hold their objects until their leases end.
constexpr size_t kMaxReadsOver = 4096;

// While the meta service fails the heartbeats, one log line about it per this many ms.
constexpr uint64_t kOutageSummaryMs = 10000;

// Reserved space for one-round-trip writes: a block holds this much, or two of the batches that
// asked for it when they are larger, up to the most one reservation may hold.
constexpr uint64_t kReservationBytes = uint64_t{64} << 20;
// Refill asks for max(64 MiB, 2 * need) capped at 256 MiB: a 40 MiB batch asks for 80 MiB, a 200
// MiB batch for 256 MiB, and one needing more than 256 MiB never asks.
constexpr uint64_t kMaxReservationBytes = uint64_t{256} << 20;
// After the service found no room for a reservation, writes go two-phase this long.
constexpr uint64_t kNoReservationPauseMs = 200;

// Directions that copy out of the store; Put refuses these and GetInto accepts only these.
bool IsReadDir(int32_t dir)
{
    return dir == SMEM_BM_COPY_G2L || dir == SMEM_BM_COPY_G2L_RAW || dir == SMEM_BM_COPY_G2H ||
           dir == SMEM_BM_COPY_G2D;
}
bool IsWriteDir(int32_t dir)
{
    return dir == SMEM_BM_COPY_L2G || dir == SMEM_BM_COPY_L2G_RAW || dir == SMEM_BM_COPY_H2G ||
           dir == SMEM_BM_COPY_D2G;
}
// Directions that name the caller memory's kind; the others take it from the registration.
bool NamesHost(int32_t dir) { return dir == SMEM_BM_COPY_G2H || dir == SMEM_BM_COPY_H2G; }
bool NamesDevice(int32_t dir) { return dir == SMEM_BM_COPY_G2D || dir == SMEM_BM_COPY_D2G; }

// Used when the whole batch fails for one reason before any key is looked at.
void Fill(int32_t* statuses, size_t count, int32_t status) { std::fill(statuses, statuses + count, status); }

// A period that started no earlier than sent_ms, less a margin for clock granularity and the copy
// itself. After it the service may have handed the space to another object.
uint64_t SafeUntil(uint64_t sent_ms, uint64_t period_ms) { return sent_ms + period_ms - period_ms / 10; }

// A put slot's open time counted from the PutStart send time, less 10%: sent 1000 with open_ms
// 5000 gives 1000 + 5000 - 500 = 5500.
uint64_t OpenUntil(uint64_t sent_ms, const meta::PutSlot& slot) { return SafeUntil(sent_ms, slot.open_ms()); }

// whole is true only for WriteFinish, where edge_crc holds a CRC32C over every byte and page_sum
// is 0; the copy paths send a page sum and an edge CRC with whole false.
void SetCheck(meta::ReplicaCheck& out, uint64_t page_sum, uint32_t edge_crc, bool whole)
{
    out.set_page_sum(page_sum);
    out.set_edge_crc(edge_crc);
    out.set_whole(whole);
}

// Each key is added with its explicit length, so a key may hold any bytes, zeros included.
template <typename Message>
void AddKeys(Message& message, const KeyView* keys, size_t count)
{
    message.mutable_keys()->Reserve(static_cast<int>(count));
    for (size_t i = 0; i < count; ++i) {
        message.add_keys(keys[i].data, keys[i].size);
    }
}

// The local address that reaches host (no packet is sent: a UDP connect only picks a route).
std::string RouteAddressTo(const std::string& host)
{
    // Datagram hints with no family set, so both IPv4 and IPv6 meta hosts resolve.
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // A port is needed only to fill the address for connect; when the host does not resolve, the
    // answer is the any-address.
    if (getaddrinfo(host.c_str(), "9", &hints, &found) != 0) {
        return "0.0.0.0";
    }
    std::string result = "0.0.0.0";
    // Only the first resolved address is tried.
    const int fd = socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        char text[INET6_ADDRSTRLEN] = {};
        // After the connect the kernel has chosen a source address for the route; getsockname
        // reads it and NI_NUMERICHOST keeps it numeric. On any failure here the any-address stays.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            getnameinfo(reinterpret_cast<sockaddr*>(&local), len, text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) == 0) {
            result = text;
        }
    }
    // Both the socket and the address list are released on every path past a successful
    // getaddrinfo.
    if (fd >= 0) {
        close(fd);
    }
    freeaddrinfo(found);
    return result;
}

}  // namespace

// Close returns at once in kNew, so destroying a client that was never set up, or already closed,
// does no work.
ClientCore::~ClientCore() { Close(); }

// The address the TCP segment server listens on and puts in its descriptor: a non-empty
// HOARD_DATA_ADDRESS wins, a loopback meta host keeps the data path on the loopback of the same
// family, else the local address routed toward the meta host.
std::string ClientCore::DataHost() const
{
    if (const char* forced = std::getenv("HOARD_DATA_ADDRESS"); forced != nullptr && *forced != '\0') {
        return forced;
    }
    if (IsLoopbackHost(options_.meta.host)) {
        return options_.meta.host == "::1" ? "::1" : "127.0.0.1";
    }
    return RouteAddressTo(options_.meta.host);
}

// Every new object is built in locals and only moved into members once registration succeeds, so a
// failed Setup leaves state_ kNew and the members as they were, token_ aside, and Setup can be
// called again.
int32_t ClientCore::Setup(const local_config& config)
{
    std::unique_lock lock(lifecycle_);
    if (state_ != State::kNew) {
        HLOG_ERROR("client is already set up: Close it first");
        return HRD_ERR_BAD_STATE;
    }
    ClientOptions options;
    int32_t status = ParseClientOptions(config, options);
    if (status != HRD_OK) {
        return status;
    }
    auto channel = std::make_unique<MetaChannel>();
    status = channel->Connect(options);
    if (status != HRD_OK) {
        return status;
    }
    std::random_device random;
    token_ = 0;
    // Two 32-bit draws make the 64-bit token; the loop only ends on a nonzero value, so zero never
    // serves as a token.
    while (token_ == 0) {
        token_ = (static_cast<uint64_t>(random()) << 32) ^ random();
    }
    meta::RegisterClientReply reply;
    // Taken before the call: the service starts the TTL no earlier than this, so aliveUntilMs_
    // derived from it never runs past the service's own deadline.
    const uint64_t sent = NowMs();
    status = RegisterWithService(*channel, options, token_, reply);
    if (status != HRD_OK) {
        return status;
    }
    channel->SetRegistration(reply.service_run(), reply.client_id(), reply.client_secret());
    // When the channel sees a stale registration, the hook raises heartbeatSoon_ and wakes the
    // loop, so the next beat, and with it a Rejoin, starts without waiting out the interval.
    channel->SetStaleRegistrationHook([this] {
        {
            std::lock_guard wake(heartbeatMutex_);
            heartbeatSoon_ = true;
        }
        heartbeatWake_.notify_all();
    });
    clientTtlMs_ = reply.client_ttl_ms();
    aliveUntilMs_.store(SafeUntil(sent, clientTtlMs_));
    options_ = options;
    channel_ = std::move(channel);
    clientId_ = reply.client_id();
    // Built after channel_ is set because it takes a reference to *channel_; Close resets
    // directory_ before channel_.
    directory_ = std::make_unique<SegmentDirectory>(*channel_, options_.host_id, options_.timeout_ms, options_.data_tls,
                                                    TcpBatching{options_.aggregate_num});
    readPool_ = std::make_unique<CopyPool>(options_.read_threads);
    writePool_ = std::make_unique<CopyPool>(options_.write_threads);
    directory_->SetClientId(clientId_);
    // The heartbeat thread starts while this call still holds lifecycle_ exclusively, so a Rejoin
    // or Remount it runs cannot begin before state_ is kConnected.
    StartHeartbeats(reply.heartbeat_interval_ms());
    // Held here and released in Close, keeping the pair balanced.
    hrd_log_hold_level(options_.log_level);
    if (options_.kite_url_set) {
        HLOG_WARN("kite_url is set but unused: this store moves data over host_shm and host_tcp, it has no RDMA network");
    }
    state_ = State::kConnected;
    HLOG_INFO("client %u connected to %s", clientId_, options_.meta.HostPort().c_str());
    return HRD_OK;
}

// Callers hold lifecycle_ (shared or exclusive), which is why state_ may be read here.
bool ClientCore::ReadyOrReport(const char* call) const
{
    if (Ready()) {
        return true;
    }
    // Called with the lifecycle lock held, so the state cannot change under the message.
    if (hrd_log_enabled(HRD_LOG_ERROR)) {
        hrd_log(HRD_LOG_ERROR, "%s: %s", call,
                state_ == State::kNew ? "client not set up (Setup not called, failed, or Close ran): call Setup, then Init"
                                      : "client set up but not initialised: call Init first");
    }
    return false;
}

// Only a connected, not yet ready client may be initialised; a failure anywhere leaves it
// kConnected so Init may be tried again.
int32_t ClientCore::Init(uint32_t device_id, bool init_bm)
{
    std::unique_lock lock(lifecycle_);
    if (state_ == State::kNew) {
        HLOG_ERROR("Init before a successful Setup (Setup not called, failed, or Close ran)");
        return HRD_ERR_NOT_CONNECTED;
    }
    if (state_ == State::kReady) {
        HLOG_ERROR("client %u is already initialised", clientId_);
        return HRD_ERR_BAD_STATE;
    }
    // Device ids run from 0 to world_size - 1: with world_size 4, id 4 is refused.
    if (device_id >= options_.world_size) {
        HLOG_ERROR("device id %u is outside world_size %u (device ids 0..world_size-1)", device_id,
                   options_.world_size);
        return HRD_ERR_INVALID_ARGUMENT;
    }
    // The runtime names devices with signed ids.
    if (device_id > static_cast<uint32_t>(INT32_MAX)) {
        HLOG_ERROR("device id %u is not a device of the accelerator runtime", device_id);
        return HRD_ERR_INVALID_ARGUMENT;
    }
    // Without a runtime no device is bound and device_ keeps its value; RegisterBuffer then
    // classes every buffer as host, since it also asks the runtime.
    if (const device::DeviceRuntime* runtime = device::DeviceRuntime::Get(); runtime != nullptr) {
        const int32_t bound = runtime->Bind(static_cast<int32_t>(device_id));
        if (bound != HRD_OK) {
            return bound;
        }
        device_.store(static_cast<int32_t>(device_id));
    }
    // Without init_bm or with no DRAM configured the client becomes ready with no segment, and
    // segmentId_ stays 0, so LocalServiceId answers NOT_CONNECTED.
    if (init_bm && options_.dram_bytes > 0) {
        std::shared_ptr<SharedSegment> segment = SharedSegment::Create(options_.dram_bytes);
        if (!segment) {
            return HRD_ERR_OUT_OF_MEMORY;
        }
        meta::MountSegmentRequest request;
        request.set_client_id(clientId_);
        meta::SegmentDescriptor& descriptor = *request.mutable_segment();
        descriptor.set_shm_path(segment->path());
        descriptor.set_size(segment->data_size());
        descriptor.set_uuid(segment->uuid());
        std::unique_ptr<TcpSegmentServer> server;
        // Over host_tcp a fresh access token goes both to the segment server and, in the
        // descriptor, to the meta service.
        if (options_.protocol == Protocol::kHostTcp) {
            AccessToken token{};
            if (!NewAccessToken(token)) {
                return HRD_ERR_INTERNAL;
            }
            descriptor.set_access_token(SecretText(token));
            server = std::make_unique<TcpSegmentServer>(*segment, token, DataServerLimits(options_.timeout_ms),
                                                        options_.data_tls);
            Endpoint data;
            data.host = DataHost();
            // The server is started before MountSegment so the descriptor carries its real port;
            // if a later step fails, server and segment are locals and go out of scope on return.
            const int32_t status = server->Start(data.host);
            if (status != HRD_OK) {
                return status;
            }
            data.port = server->port();
            descriptor.set_tcp_endpoint(data.HostPort());
        }
        meta::StatusReply reply;
        int32_t status = channel_->Call(&meta::MetaService::Stub::MountSegment, request, reply, "MountSegment");
        // The call itself went through but the service refused the segment: its status becomes the
        // result.
        if (status == HRD_OK && reply.status() != HRD_OK) {
            status = reply.status();
            HLOG_ERROR("meta service refused the segment: %s", hrd_status_name(status));
        }
        if (status != HRD_OK) {
            return status;
        }
        // Kept so Remount can offer the same segment again after the client registered anew.
        ownDescriptor_ = descriptor;
        segment_ = std::move(segment);
        server_ = std::move(server);
        // This client's segment is numbered with the client id; Remount restores the same
        // relation.
        segmentId_ = clientId_;
        directory_->AddOwn(segmentId_, MakeShmAccess(segment_));
    }
    state_ = State::kReady;
    return HRD_OK;
}

// Teardown runs whatever Unregister answers; the client always ends in kNew and the Unregister
// status is returned.
int32_t ClientCore::Close()
{
    std::unique_lock lock(lifecycle_);
    if (state_ == State::kNew) {
        return HRD_OK;
    }
    // StopHeartbeats raises the stop flag while this call holds lifecycle_; a heartbeat thread
    // waiting in LockForHeartbeat sees the flag and gives up, so the join cannot wait on a lock
    // held here.
    StopHeartbeats();
    meta::ClientRef request;
    request.set_client_id(clientId_);
    meta::StatusReply reply;
    const int32_t status = channel_->Call(&meta::MetaService::Stub::Unregister, request, reply, "Unregister");
    // The server serves the segment's bytes, so it is stopped before segment_ is released.
    if (server_) {
        server_->Stop();
        server_.reset();
    }
    // The directory goes before channel_ because it was built with a reference to the channel.
    directory_.reset();
    readPool_.reset();
    writePool_.reset();
    segment_.reset();
    channel_.reset();
    device_.store(-1);
    // Unfinished allocations, reservations and buffer registrations belong to this registration
    // and do not survive it.
    pending_.Clear();
    reservations_.Clear();
    buffers_.Clear();
    HLOG_INFO("client %u closed", clientId_);
    hrd_log_release_level(options_.log_level);
    // The id is logged above before it is reset.
    clientId_ = 0;
    segmentId_ = 0;
    state_ = State::kNew;
    return status;
}

// 0 also means no segment is mounted right now, as after a Rejoin until Remount succeeds.
int32_t ClientCore::LocalServiceId(uint32_t& id)
{
    std::shared_lock lock(lifecycle_);
    if (!ReadyOrReport("LocalServiceId") || segmentId_ == 0) {
        return HRD_ERR_NOT_CONNECTED;
    }
    id = segmentId_;
    return HRD_OK;
}

// Both flags are reset before the thread starts, so the stop flag left by an earlier Close does
// not end the new loop at once.
void ClientCore::StartHeartbeats(uint64_t interval_ms)
{
    {
        std::lock_guard lock(heartbeatMutex_);
        heartbeatStop_ = false;
        heartbeatSoon_ = false;
    }
    heartbeat_ = std::thread([this, interval_ms] { HeartbeatLoop(interval_ms); });
}

// The flag is set under the mutex and the notify follows, so the loop either sees the flag in its
// predicate or is woken after it was set.
void ClientCore::StopHeartbeats()
{
    {
        std::lock_guard lock(heartbeatMutex_);
        heartbeatStop_ = true;
    }
    heartbeatWake_.notify_all();
    if (heartbeat_.joinable()) {
        heartbeat_.join();
    }
}

// The loop holds heartbeatMutex_ only while waiting, and releases it across the network calls.
void ClientCore::HeartbeatLoop(uint64_t interval_ms)
{
    // Only this thread changes clientId_ after Setup (under the lifecycle lock); Close joins it
    // before tearing down channel_ and directory_.
    uint64_t beats = 0;
    // 0 means no remount is pending; Rejoin sets the time from which this client's segment may be
    // mounted again.
    uint64_t remount_at_ms = 0;
    OutageReport report(kOutageSummaryMs);
    std::unique_lock lock(heartbeatMutex_);
    // After a failed beat the next follows soon: a new leader waits for this client.
    uint64_t wait_ms = interval_ms;
    while (!heartbeatStop_) {
        // The wait ends after wait_ms, on Close, or when the stale registration hook asks for a
        // beat soon.
        heartbeatWake_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return heartbeatStop_ || heartbeatSoon_; });
        // Cleared before the beat, so a request raised during this beat triggers the next one.
        heartbeatSoon_ = false;
        if (heartbeatStop_) {
            break;
        }
        // Unlocked across the network call, so the stale hook and StopHeartbeats can take the
        // mutex meanwhile.
        lock.unlock();
        meta::HeartbeatRequest request;
        request.set_client_id(clientId_);
        // The queued ended reads leave the queue here, whatever the call's outcome.
        TakeReadsOver(*request.mutable_ended_reads());
        meta::HeartbeatReply reply;
        const uint64_t sent = NowMs();
        std::string failure;
        int32_t status = channel_->Call(&meta::MetaService::Stub::Heartbeat, request, reply, "Heartbeat", &failure);
        const char* what = "heartbeat";
        // NOT_CONNECTED: the service restarted and refuses calls made under the earlier run, or
        // no longer knows this client.
        const bool unknown = reply.status() == HRD_ERR_NOT_FOUND || reply.status() == HRD_ERR_NOT_CONNECTED;
        // Two ways to learn the service no longer knows this client: the reply says so, or the
        // channel itself answers NOT_CONNECTED. Either way the client registers again.
        if ((status == HRD_OK && unknown) || status == HRD_ERR_NOT_CONNECTED) {
            what = "registering again";
            status = Rejoin(remount_at_ms, failure);
            // When Rejoin set no wait (a new leader awaited this client), remount_at_ms is already
            // due and the segment goes back in the same beat.
            if (status == HRD_OK && remount_at_ms != 0 && NowMs() >= remount_at_ms) {
                what = "mounting the segment again";
                status = Remount(failure);
                remount_at_ms = status == HRD_OK ? 0 : remount_at_ms;
            }
        } else if (status == HRD_OK && reply.status() != HRD_OK) {
            status = reply.status();
            failure = hrd_status_name(status);
        } else if (status == HRD_OK) {
            // A good beat extends the confirmed liveness from its send time; writes compare
            // against it so that no copy runs after the service may have dropped this client.
            aliveUntilMs_.store(SafeUntil(sent, clientTtlMs_));
            if (remount_at_ms != 0 && NowMs() >= remount_at_ms) {
                what = "mounting the segment again";
                status = Remount(failure);
                // Tried again at the next beat when it failed.
                remount_at_ms = status == HRD_OK ? 0 : remount_at_ms;
            }
        }
        if (status == HRD_OK) {
            // The report turns failures into at most one summary line per 10 s while the outage
            // lasts.
            report.Succeeded(clientId_, NowMs());
        } else {
            report.Failed(clientId_, what, failure, NowMs());
        }
        // Now and then, forget peers that are gone (asking only a service that answers).
        if (++beats % 10 == 0 && status == HRD_OK) {
            directory_->Prune(segmentId_);
        }
        // After a failure the next beat follows within 100 ms (or the interval, if shorter), so a
        // restarted service sees this client again quickly.
        wait_ms = status == HRD_OK ? interval_ms : std::min<uint64_t>(interval_ms, 100);
        // Relocked before the loop tests heartbeatStop_ and waits again.
        lock.lock();
    }
}

// Returns true with lifecycle_ held exclusively (callers adopt it), or false once Close has raised
// the stop flag. Polling with try_lock plus a 5 ms wait avoids blocking on a lock Close holds
// while it joins this thread.
bool ClientCore::LockForHeartbeat()
{
    while (!lifecycle_.try_lock()) {
        std::unique_lock wait(heartbeatMutex_);
        // Close raises the flag while it holds the lock: give way to it.
        if (heartbeatWake_.wait_for(wait, std::chrono::milliseconds(5), [this] { return heartbeatStop_; })) {
            return false;
        }
    }
    return true;
}

// Runs on the heartbeat thread with lifecycle_ exclusive, so no data call sees the swap of client
// id, registration and directory half done.
int32_t ClientCore::Rejoin(uint64_t& remount_at_ms, std::string& failure)
{
    if (!LockForHeartbeat()) {
        // Reported as success so the loop logs no failure and then leaves on the stop flag.
        return HRD_OK;  // closing
    }
    std::unique_lock lock(lifecycle_, std::adopt_lock);
    HLOG_WARN("the meta service has dropped client %u (a restart, or missed heartbeats): registering again",
              clientId_);
    meta::RegisterClientReply reply;
    const uint64_t sent = NowMs();
    // The same token_ as at Setup is sent again.
    const int32_t status = RegisterWithService(*channel_, options_, token_, reply, &failure);
    if (status != HRD_OK) {
        return status;
    }
    clientId_ = reply.client_id();
    channel_->SetRegistration(reply.service_run(), reply.client_id(), reply.client_secret());
    clientTtlMs_ = reply.client_ttl_ms();
    aliveUntilMs_.store(SafeUntil(sent, clientTtlMs_));
    // Unfinished allocations and reservations were granted to the old registration and are dropped
    // with it.
    pending_.Clear();
    reservations_.Clear();
    directory_->SetClientId(clientId_);
    // A restarted service numbers segments afresh: any id this client knows may now name another.
    directory_->Clear();
    if (segment_) {
        // Until Remount runs, no id names this client's segment and LocalServiceId reports
        // NOT_CONNECTED.
        segmentId_ = 0;
        // A new leader that waited for this client hands out no space while readers of the old
        // one may read: the segment goes back at once. Otherwise every read lease on its old
        // contents must run out first.
        remount_at_ms = NowMs() + (reply.awaited_after_takeover() ? 0 : std::max<uint64_t>(reply.lease_ttl_ms(), 100) + 100);
    }
    HLOG_WARN("registered again as client %u", clientId_);
    return HRD_OK;
}

// Offers the saved descriptor again; on failure remount_at_ms stays set and the next good beat
// retries.
int32_t ClientCore::Remount(std::string& failure)
{
    if (!LockForHeartbeat()) {
        return HRD_OK;  // closing
    }
    std::unique_lock lock(lifecycle_, std::adopt_lock);
    if (!segment_) {
        return HRD_OK;
    }
    meta::MountSegmentRequest request;
    request.set_client_id(clientId_);
    *request.mutable_segment() = ownDescriptor_;
    meta::StatusReply reply;
    const int32_t status =
        channel_->CallChecked(&meta::MetaService::Stub::MountSegment, request, reply, "MountSegment", &failure);
    if (status != HRD_OK) {
        return status;
    }
    // Restores the own segment under the new client id, so local reads map it again.
    segmentId_ = clientId_;
    directory_->AddOwn(segmentId_, MakeShmAccess(segment_));
    HLOG_WARN("segment mounted again as service %u", clientId_);
    return HRD_OK;
}

// Zero-size pieces may carry a null address. The registration test runs only when registered is
// set; the sum is checked for wrap before each add. Example: total 2^64 - 10 plus a piece of 20
// wraps to 10, which is below total, and the call is refused.
int32_t ClientCore::CheckPieces(const PiecesView& view, bool registered, uint64_t& total) const
{
    if (view.address_count != view.size_count) {
        HLOG_ERROR("%zu addresses but %zu sizes", view.address_count, view.size_count);
        return HRD_ERR_INVALID_ARGUMENT;
    }
    total = 0;
    for (size_t i = 0; i < view.address_count; ++i) {
        const auto address = reinterpret_cast<uint64_t>(view.addresses[i]);
        const uint64_t size = view.sizes[i];
        if (size > 0 && address == 0) {
            HLOG_ERROR("null address for %llu bytes", static_cast<unsigned long long>(size));
            return HRD_ERR_INVALID_ARGUMENT;
        }
        if (registered && !buffers_.Covers(address, size)) {
            HLOG_ERROR("%llu bytes at 0x%llx are not inside a registered buffer",
                       static_cast<unsigned long long>(size), static_cast<unsigned long long>(address));
            return HRD_ERR_NOT_REGISTERED;
        }
        if (total + size < total) {
            HLOG_ERROR("the pieces' sizes add up to more than 2^64 - 1 bytes");
            return HRD_ERR_INVALID_ARGUMENT;
        }
        total += size;
    }
    return HRD_OK;
}

// A zero-length probe first asks whether the start address is device memory; only then must the
// whole range lie in one device allocation, and that device must be the one Init bound. Everything
// else registers as host memory.
int32_t ClientCore::RegisterBuffer(uint64_t address, uint64_t size)
{
    const device::DeviceRuntime* runtime = device::DeviceRuntime::Get();
    int32_t owner = BufferRegistry::kHost;
    if (runtime != nullptr && address != 0 && runtime->DeviceOf(address, 0, owner)) {
        if (!runtime->DeviceOf(address, size, owner)) {
            HLOG_ERROR("%llu bytes at 0x%llx start in device memory but do not lie inside one device allocation",
                       static_cast<unsigned long long>(size), static_cast<unsigned long long>(address));
            return HRD_ERR_INVALID_ARGUMENT;
        }
        const int32_t bound = device_.load();
        if (owner != bound) {
            if (bound < 0) {
                HLOG_ERROR("device memory at 0x%llx registered before Init bound this client to a device",
                           static_cast<unsigned long long>(address));
                return HRD_ERR_BAD_STATE;
            }
            HLOG_ERROR("device memory at 0x%llx is on device %d, this client is bound to device %d",
                       static_cast<unsigned long long>(address), owner, bound);
            return HRD_ERR_INVALID_ARGUMENT;
        }
    }
    return buffers_.Register(address, size, owner);
}

// Per key: checks the pieces against the registry, classifies each non-empty piece as host or
// device, refuses a mix the direction forbids, and stages keys holding device pieces. Returns
// false when nothing was staged and no key was refused, so the caller can run on the caller's
// pieces unchanged.
bool ClientCore::StageDevicePieces(const PiecesView* pieces, size_t count, int32_t dir, bool write,
                                   DeviceStaging& staging, int32_t* statuses) const
{
    std::vector<bool> on_device;
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
        uint64_t total = 0;
        statuses[i] = CheckPieces(pieces[i], true, total);
        if (statuses[i] != HRD_OK) {
            continue;
        }
        // Reset for each key, sized to that key's pieces, before Stage reads it.
        on_device.assign(pieces[i].address_count, false);
        bool host = false;
        bool device = false;
        for (size_t p = 0; p < pieces[i].address_count; ++p) {
            if (pieces[i].sizes[p] == 0) {
                continue;
            }
            int32_t owner = BufferRegistry::kHost;
            // Coverage was already checked by CheckPieces above; this only reads the owner.
            buffers_.Find(reinterpret_cast<uint64_t>(pieces[i].addresses[p]), pieces[i].sizes[p], owner);
            on_device[p] = owner != BufferRegistry::kHost;
            (on_device[p] ? device : host) = true;
        }
        // A direction that names host memory refuses any device piece and one naming device memory
        // refuses any host piece: G2H with one device piece fails. The generic directions accept
        // both kinds in one call.
        if ((NamesHost(dir) && device) || (NamesDevice(dir) && host)) {
            HLOG_ERROR("copy direction %d %s %s memory, but the registered memory of this call is %s memory", dir,
                       write ? "writes from" : "reads into", NamesHost(dir) ? "host" : "device",
                       NamesHost(dir) ? "device" : "host");
            statuses[i] = HRD_ERR_INVALID_ARGUMENT;
            continue;
        }
        // Keys with only host pieces are not staged; View then presumably serves their own pieces.
        if (device) {
            statuses[i] = staging.Stage(i, pieces[i], on_device);
            any = any || statuses[i] == HRD_OK;
        }
    }
    // With no device memory at all the call runs on the caller's pieces as they are; keys refused
    // above must keep their status then too.
    return any || std::any_of(statuses, statuses + count, [](int32_t s) { return s != HRD_OK; });
}

// Returns false without asking when the need is above what one reservation may hold, or while a
// recent refusal's pause lasts.
bool ClientCore::Refill(uint64_t min_bytes)
{
    if (min_bytes > kMaxReservationBytes || NowMs() < noReservationUntilMs_.load()) {
        return false;
    }
    meta::ReserveRequest request;
    request.set_client_id(clientId_);
    // The block asked for: twice the need, at least 64 MiB, at most 256 MiB; min_bytes lets the
    // service refuse rather than grant less than this batch needs.
    request.set_bytes(std::min(std::max(kReservationBytes, 2 * min_bytes), kMaxReservationBytes));
    request.set_min_bytes(min_bytes);
    // Blocks no write uses any more ride along on the same request.
    for (uint64_t id : reservations_.TakeReleasable()) {
        request.add_release(id);
    }
    meta::ReserveReply reply;
    const uint64_t sent = NowMs();
    const int32_t status = channel_->Call(&meta::MetaService::Stub::Reserve, request, reply, "Reserve");
    if (status != HRD_OK || reply.status() != HRD_OK) {
        // After a refusal or failed call, writes go two-phase for 200 ms instead of asking on
        // every batch.
        noReservationUntilMs_.store(NowMs() + kNoReservationPauseMs);
        return false;
    }
    reservations_.Adopt(reply.reservation(), sent);
    return true;
}

// Returns false with statuses untouched, leaving the keys to the two-phase path, when the policy
// does not fit or no space can be placed. Once slots are placed it returns true and every key in
// which has its final status.
bool ClientCore::PutReserved(const KeyView* keys, const PiecesView* pieces, const std::vector<size_t>& which,
                             const std::vector<uint64_t>& totals, const PolicyView& policy, int32_t* statuses)
{
    // One replica, placed where the service would place it or on the one service asked for.
    if (policy.replica_num != 1 || policy.preferred_count > 1 ||
        (policy.preferred_count == 1 && policy.preferred[0] <= 0)) {
        return false;
    }
    // 0 means any service may hold the object.
    const uint32_t want = policy.preferred_count == 1 ? static_cast<uint32_t>(policy.preferred[0]) : 0;
    std::vector<uint64_t> sizes;
    for (size_t i : which) {
        sizes.push_back(totals[i]);
    }
    const uint64_t need = PutReservations::Footprint(sizes);
    std::vector<PutReservations::Slot> slots;
    // On a miss, a new block is asked for only when no service is preferred, and placing is then
    // tried once more.
    if (!reservations_.Place(sizes, want, NowMs(), slots)) {
        // A new block may land elsewhere than a preferred service: only writes without one ask.
        if (want != 0 || !Refill(need) || !reservations_.Place(sizes, want, NowMs(), slots)) {
            return false;
        }
    }
    const uint64_t reservation_id = slots.front().reservation_id;
    // The first slot's reservation and segment serve the whole batch; each key is written at its
    // own slot offset.
    directory_->Resolve({slots.front().segment_id});
    std::shared_ptr<SegmentAccess> access = directory_->Get(slots.front().segment_id);

    // Copies first (over TCP back to back on one connection), then one call publishes them.
    std::vector<WriteJob> jobs;
    std::vector<size_t> writing;
    jobs.reserve(which.size());
    // Copies must end before both the block's open time and the client's confirmed liveness.
    const uint64_t open_until = std::min(slots.front().open_until_ms, aliveUntilMs_.load());
    for (size_t j = 0; j < which.size(); ++j) {
        const size_t i = which[j];
        // With no route to the segment every key fails with IO and no copy is made, but the
        // publish below still renews and releases blocks.
        if (!access) {
            HLOG_ERROR("no way to reach segment %u", slots[j].segment_id);
            statuses[i] = HRD_ERR_IO;
            continue;
        }
        WriteJob& job = jobs.emplace_back();
        job.offset = slots[j].offset;
        job.total = totals[i];
        for (size_t p = 0; p < pieces[i].address_count; ++p) {
            job.pieces.push_back({pieces[i].addresses[p], pieces[i].sizes[p]});
        }
        writing.push_back(j);
    }
    // Checked once before any copy: if the deadline has passed, every key gets TIMEOUT and nothing
    // is written.
    if (!jobs.empty() && NowMs() >= open_until) {
        HLOG_ERROR("writes of %zu objects would outlast their reservation or this client's confirmed liveness",
                   jobs.size());
        for (size_t j : writing) {
            statuses[which[j]] = HRD_ERR_TIMEOUT;
        }
        jobs.clear();
        writing.clear();
    }
    if (!jobs.empty()) {
        // Fills each job's status and page_sum.
        WriteJobs(*access, jobs);
    }
    meta::PutPublishRequest publish;
    publish.set_client_id(clientId_);
    std::vector<size_t> publishing;
    // jobs[k] belongs to slot writing[k] and key which[writing[k]]; the indices stay in step
    // because both were pushed together.
    for (size_t k = 0; k < jobs.size(); ++k) {
        const size_t j = writing[k];
        const size_t i = which[j];
        statuses[i] = jobs[k].status;
        if (statuses[i] != HRD_OK) {
            // An IO failure on a peer's segment makes the directory forget that segment; the own
            // segment is never forgotten.
            if (statuses[i] == HRD_ERR_IO && slots[j].segment_id != segmentId_) {
                directory_->Forget(slots[j].segment_id);
            }
            continue;
        }
        const WriteJob& job = jobs[k];
        meta::PublishItem* item = publish.add_items();
        item->set_key(keys[i].data, keys[i].size);
        item->set_reservation_id(reservation_id);
        item->set_offset(slots[j].offset);
        item->set_size(totals[i]);
        // The check the service stores and readers verify: the job's page sum plus a CRC over the
        // edges of the written range.
        SetCheck(*item->mutable_check(), job.page_sum,
                 EdgeCrc(job.offset, job.total, job.pieces.data(), job.pieces.size(), false), false);
        RunCopiedHook(slots[j].segment_id, job.offset, job.total);
        publishing.push_back(i);
    }
    // The same round trip keeps the block open, asks for the next one when this one runs low
    // and gives back blocks no write uses any more.
    publish.set_renew_id(reservation_id);
    // Example: a need of 10 MiB asks for 64 MiB with a minimum of 10 MiB.
    if (reservations_.RunningLow(need)) {
        publish.set_refill_bytes(std::min(std::max(kReservationBytes, 2 * need), kMaxReservationBytes));
        publish.set_refill_min_bytes(need);
    }
    for (uint64_t id : reservations_.TakeReleasable()) {
        publish.add_release(id);
    }
    meta::PutPublishReply done;
    const uint64_t sent = NowMs();
    int32_t status = channel_->Publish(publish, done);
    // Marks every slot placed from the block as done, written or not.
    reservations_.Done(reservation_id, slots.size());
    if (status == HRD_OK && done.status() != HRD_OK) {
        status = done.status();
    }
    // One result per published item is expected; a short reply fails all of them.
    if (status == HRD_OK && done.results_size() != static_cast<int>(publishing.size())) {
        status = HRD_ERR_INTERNAL;
    }
    if (status == HRD_OK) {
        reservations_.Renewed(reservation_id, sent, done.renewed_open_ms());
        reservations_.Adopt(done.refill(), sent);
    } else {
        // A failed publish renews nothing: an open time of 0 is recorded.
        reservations_.Renewed(reservation_id, sent, 0);
    }
    for (size_t k = 0; k < publishing.size(); ++k) {
        statuses[publishing[k]] = status != HRD_OK ? status : done.results(static_cast<int>(k));
    }
    // True even when some keys failed: their statuses are final and they must not be retried
    // two-phase.
    return true;
}

// Writes every replica in turn, checking the deadline before each; the first failure ends the
// object. Each success adds one check to finish, in replica order.
int32_t ClientCore::WriteReplicas(const meta::PutSlot& slot, const std::vector<ConstPiece>& pieces,
                                  uint64_t total, uint64_t open_until_ms, meta::FinishItem& finish)
{
    for (const meta::Replica& replica : slot.replicas()) {
        if (NowMs() >= std::min(open_until_ms, aliveUntilMs_.load())) {
            HLOG_ERROR("write of %llu bytes outlasted its open time or this client's confirmed liveness", static_cast<unsigned long long>(total));
            return HRD_ERR_TIMEOUT;
        }
        std::shared_ptr<SegmentAccess> access = directory_->Get(replica.segment_id());
        if (!access) {
            HLOG_ERROR("no way to reach segment %u", replica.segment_id());
            return HRD_ERR_IO;
        }
        uint64_t page_sum = 0;
        const int32_t status = access->Write(replica.offset(), pieces.data(), pieces.size(), total, page_sum);
        if (status != HRD_OK) {
            if (status == HRD_ERR_IO && replica.segment_id() != segmentId_) {
                directory_->Forget(replica.segment_id());
            }
            return status;
        }
        SetCheck(*finish.add_checks(), page_sum,
                 EdgeCrc(replica.offset(), total, pieces.data(), pieces.size(), false), false);
        RunCopiedHook(replica.segment_id(), replica.offset(), total);
    }
    return HRD_OK;
}

// Unregistered puts go straight to PutLocked. Registered ones are staged: device bytes are copied
// to host staging buffers first, and the keys still OK are written from there.
void ClientCore::Put(const KeyView* keys, const PiecesView* pieces, size_t count, int32_t dir,
                     bool registered, const PolicyView& policy, int32_t* statuses)
{
    std::shared_lock lock(lifecycle_);
    if (!ReadyOrReport("Put")) {
        Fill(statuses, count, HRD_ERR_NOT_CONNECTED);
        return;
    }
    if (!IsWriteDir(dir)) {
        HLOG_ERROR("copy direction %d does not write to the store", dir);
        Fill(statuses, count, HRD_ERR_INVALID_ARGUMENT);
        return;
    }
    if (!registered) {
        // Plain puts take host memory (hrd_buffer of HRD_MEM_HOST).
        PutLocked(keys, pieces, count, false, policy, statuses);
        return;
    }
    DeviceStaging staging(count, staging_);
    // false: no device memory and no refusals, so the caller's pieces are used with their
    // registration checked.
    if (!StageDevicePieces(pieces, count, dir, true, staging, statuses)) {
        PutLocked(keys, pieces, count, true, policy, statuses);
        return;
    }
    // Keys refused by the staging keep their status; the others write from host memory only.
    std::vector<size_t> live;
    for (size_t i = 0; i < count; ++i) {
        if (statuses[i] == HRD_OK) {
            live.push_back(i);
        }
    }
    if (live.empty()) {
        return;
    }
    // One copy from device for all staged keys; if it fails, only keys with device pieces take its
    // status and host-only keys are still written.
    const int32_t copied = staging.CopyFromDevice(device_.load());
    std::vector<KeyView> live_keys;
    std::vector<PiecesView> live_pieces;
    // One device-sourced key sends the whole batch down the two-phase path with device source
    // media.
    bool from_device = false;
    for (size_t i : live) {
        if (copied != HRD_OK && staging.HasDevice(i)) {
            statuses[i] = copied;
            continue;
        }
        from_device = from_device || staging.HasDevice(i);
        live_keys.push_back(keys[i]);
        live_pieces.push_back(staging.View(i));
    }
    std::vector<int32_t> live_statuses(live_keys.size(), HRD_OK);
    // Staging buffers are not registered: the registration was checked on the caller's pieces.
    PutLocked(live_keys.data(), live_pieces.data(), live_keys.size(), false, policy, live_statuses.data(),
              from_device);
    // k walks live_statuses, skipping the keys dropped above by the same test, so each status
    // lands on the key it belongs to.
    for (size_t i = 0, k = 0; i < live.size(); ++i) {
        if (copied != HRD_OK && staging.HasDevice(live[i])) {
            continue;
        }
        statuses[live[i]] = live_statuses[k++];
    }
}

// Validates the pieces, tries the reserved one-round-trip path for host-sourced bytes, and
// otherwise runs PutStart, copies to every replica spread over the write pool, and PutFinish.
void ClientCore::PutLocked(const KeyView* keys, const PiecesView* pieces, size_t count, bool registered,
                           const PolicyView& policy, int32_t* statuses, bool from_device)
{
    meta::PutStartRequest start;
    start.set_client_id(clientId_);
    start.set_replica_num(policy.replica_num);
    for (size_t i = 0; i < policy.preferred_count; ++i) {
        start.add_preferred_segments(policy.preferred[i]);
    }
    // Objects are always placed in host media; the source media tells the service where the bytes
    // came from.
    start.set_media(HRD_MEM_HOST);
    start.set_source_media(from_device ? kSegmentMediaDevice : kSegmentMediaHost);
    std::vector<size_t> started;
    std::vector<uint64_t> totals(count, 0);
    for (size_t i = 0; i < count; ++i) {
        statuses[i] = CheckPieces(pieces[i], registered, totals[i]);
        if (statuses[i] == HRD_OK) {
            meta::PutItem* item = start.add_items();
            item->set_key(keys[i].data, keys[i].size);
            item->set_size(totals[i]);
            started.push_back(i);
        }
    }
    if (started.empty()) {
        return;
    }
    // Reserved blocks are host placements: bytes from device memory go two-phase, where the
    // service places them in device segments first.
    if (!from_device && PutReserved(keys, pieces, started, totals, policy, statuses)) {
        return;
    }
    meta::PutStartReply reply;
    const uint64_t sent = NowMs();
    int32_t status = channel_->Call(&meta::MetaService::Stub::PutStart, start, reply, "PutStart");
    // One slot per started key is required; otherwise the reply's own status, or INTERNAL, fails
    // them all.
    if (status == HRD_OK && reply.slots_size() != static_cast<int>(started.size())) {
        status = reply.status() != HRD_OK ? reply.status() : HRD_ERR_INTERNAL;
    }
    if (status != HRD_OK) {
        for (size_t i : started) {
            statuses[i] = status;
        }
        return;
    }
    std::set<uint32_t> segments;
    for (const auto& slot : reply.slots()) {
        for (const auto& replica : slot.replicas()) {
            segments.insert(replica.segment_id());
        }
    }
    directory_->Resolve(segments);

    meta::PutFinishRequest finish;
    finish.set_client_id(clientId_);
    std::vector<size_t> finishing;
    std::vector<const meta::PutSlot*> writing;
    std::vector<std::vector<ConstPiece>> lists;
    for (size_t j = 0; j < started.size(); ++j) {
        const size_t i = started[j];
        const meta::PutSlot& slot = reply.slots(static_cast<int>(j));
        if (slot.status() != HRD_OK) {
            statuses[i] = slot.status();
            continue;
        }
        // lists, finish items, finishing and writing are pushed together, so index k names the
        // same object in each; write_part relies on that.
        std::vector<ConstPiece>& list = lists.emplace_back();
        for (size_t p = 0; p < pieces[i].address_count; ++p) {
            list.push_back({pieces[i].addresses[p], pieces[i].sizes[p]});
        }
        meta::FinishItem* item = finish.add_items();
        item->set_key(keys[i].data, keys[i].size);
        item->set_write_id(slot.write_id());
        finishing.push_back(i);
        writing.push_back(&slot);
    }
    // Each object's copies (to every replica) in one part; parts spread over the write pool.
    std::vector<uint64_t> sizes;
    uint64_t bytes = 0;
    for (size_t i : finishing) {
        sizes.push_back(totals[i]);
        bytes += totals[i];
    }
    // Example: four objects of 200 KiB each (800 KiB) on a 4-wide pool give min(4, 12, 4) = 4
    // parts, one object each.
    const std::vector<size_t> bounds = SplitByBytes(sizes, PartsFor(writePool_.get(), bytes, finishing.size()));
    const auto write_part = [&](size_t b) {
        for (size_t k = bounds[b]; k < bounds[b + 1]; ++k) {
            const size_t i = finishing[k];
            meta::FinishItem& item = *finish.mutable_items(static_cast<int>(k));
            // Each part writes its own finish items, so parts never touch the same element.
            statuses[i] = WriteReplicas(*writing[k], lists[k], totals[i], OpenUntil(sent, *writing[k]), item);
            // Failed writes are also listed in PutFinish, with result 1.
            item.set_result(statuses[i] == HRD_OK ? 0 : 1);
        }
    };
    // More than two bounds means at least two parts for the pool; exactly two means one part run
    // here.
    if (bounds.size() > 2) {
        writePool_->Run(bounds.size() - 1, write_part);
    } else if (bounds.size() == 2) {
        write_part(0);
    }
    if (finishing.empty()) {
        return;
    }
    meta::StatusList done;
    status = channel_->Call(&meta::MetaService::Stub::PutFinish, finish, done, "PutFinish");
    if (status == HRD_OK && done.status() != HRD_OK) {
        status = done.status();
    }
    // Keys whose copy failed keep that status; the others take the service's result, INTERNAL when
    // a result is missing.
    for (size_t k = 0; k < finishing.size(); ++k) {
        int32_t& result = statuses[finishing[k]];
        if (result != HRD_OK) {
            continue;
        }
        if (status != HRD_OK) {
            result = status;
        } else if (static_cast<int>(k) < done.results_size()) {
            result = done.results(static_cast<int>(k));
        } else {
            result = HRD_ERR_INTERNAL;
        }
    }
}

// Also carries the queued ended reads. The deadline is the lease less 10% from the send time: sent
// 100 with lease 2000 gives 100 + 2000 - 200 = 1900.
int32_t ClientCore::LookupForRead(const std::vector<size_t>& which, const KeyView* keys,
                                  meta::LookupReply& reply, uint64_t& deadline_ms)
{
    meta::LookupRequest request;
    request.set_client_id(clientId_);
    for (size_t i : which) {
        request.add_keys(keys[i].data, keys[i].size);
    }
    TakeReadsOver(*request.mutable_ended_reads());
    const uint64_t sent = NowMs();
    int32_t status = channel_->Call(&meta::MetaService::Stub::Lookup, request, reply, "Lookup");
    // One location per key is required, else the reply's status or INTERNAL.
    if (status == HRD_OK && reply.locations_size() != static_cast<int>(which.size())) {
        status = reply.status() != HRD_OK ? reply.status() : HRD_ERR_INTERNAL;
    }
    if (status != HRD_OK) {
        return status;
    }
    // The lease started no earlier than the request left; keep a margin for clock granularity.
    deadline_ms = sent + reply.lease_ms() - reply.lease_ms() / 10;
    std::set<uint32_t> segments;
    for (const auto& location : reply.locations()) {
        for (const auto& replica : location.replicas()) {
            segments.insert(replica.segment_id());
        }
    }
    directory_->Resolve(segments);
    return HRD_OK;
}

// Queues the version and read epoch of each location read, to be reported as ended with the next
// lookup, heartbeat, remove or lease removal. Locations with version 0 are not queued, and once
// 4096 are queued further ones are not.
void ClientCore::NoteReadsOver(const meta::LookupReply& reply)
{
    std::lock_guard lock(readsOverMutex_);
    for (const meta::Location& location : reply.locations()) {
        // Past the bound the oldest are not reported: their leases end them.
        if (location.version() == 0 || readsOver_.size() >= kMaxReadsOver) {
            continue;
        }
        meta::ReadEnd& end = readsOver_.emplace_back();
        end.set_version(location.version());
        end.set_read_epoch(location.read_epoch());
    }
}

// Moves every queued entry into the outgoing request and empties the queue.
void ClientCore::TakeReadsOver(google::protobuf::RepeatedPtrField<meta::ReadEnd>& out)
{
    std::lock_guard lock(readsOverMutex_);
    for (meta::ReadEnd& end : readsOver_) {
        *out.Add() = std::move(end);
    }
    readsOver_.clear();
}

// Tries replicas with those this host maps first, each getting a share of the lease left. A read
// racing a write is retried up to 1000 times while the lease holds. A read that succeeds after the
// deadline is TIMEOUT, one still racing at the end is returned at once, and other failures move on
// to the next replica.
int32_t ClientCore::ReadObject(const meta::Location& location, std::vector<MutPiece>& pieces,
                               uint64_t deadline_ms)
{
    // Replicas this host can map first: their copies are plain memcpy.
    std::vector<const meta::Replica*> order;
    for (const auto& replica : location.replicas()) {
        order.push_back(&replica);
    }
    // stable_partition keeps the service's order within the local and the remote replicas.
    std::stable_partition(order.begin(), order.end(),
                          [this](const meta::Replica* r) { return directory_->IsLocal(r->segment_id()); });
    // Also the answer for a location with no replicas.
    int32_t status = HRD_ERR_NOT_FOUND;
    for (size_t tried = 0; tried < order.size(); ++tried) {
        const meta::Replica* replica = order[tried];
        // A replica gets its share of the lease left, so that an owner that stopped answering
        // leaves time to read the next one.
        const uint64_t now = NowMs();
        // Example: 900 ms left over 3 replicas gives the first 300 ms; with 600 left the second
        // also gets 300; the last gets all that remains.
        const uint64_t until_ms = now >= deadline_ms ? now : now + (deadline_ms - now) / (order.size() - tried);
        std::shared_ptr<SegmentAccess> access = directory_->Get(replica->segment_id());
        if (!access) {
            status = HRD_ERR_IO;
            continue;
        }
        // A replica with no writer's check is never read: nothing could verify the copy.
        if (!replica->has_check()) {
            HLOG_ERROR("replica of an object of %llu bytes comes without its writer's check: not read",
                       static_cast<unsigned long long>(location.size()));
            status = HRD_ERR_CORRUPT;
            continue;
        }
        const ObjectCheck check{replica->check().page_sum(), replica->check().edge_crc(), replica->check().whole()};
        for (int attempt = 0; attempt < kTornReadAttempts; ++attempt) {
            status = access->Read(replica->offset(), pieces.data(), pieces.size(), location.size(), &check,
                                  until_ms);
            if (status != HRD_ERR_LEASE_HELD || NowMs() >= deadline_ms) {
                break;
            }
            std::this_thread::yield();
        }
        if (status == HRD_OK && NowMs() >= deadline_ms) {
            // The lease ran out during the copy: the space may have been reused.
            HLOG_ERROR("read of %llu bytes outlasted its lease", static_cast<unsigned long long>(location.size()));
            return HRD_ERR_TIMEOUT;
        }
        if (status == HRD_ERR_LEASE_HELD) {
            HLOG_ERROR("every copy of an object of %llu bytes raced with a write",
                       static_cast<unsigned long long>(location.size()));
            return status;
        }
        if (status == HRD_OK) {
            return status;
        }
        // As in the write paths, an IO failure on a peer's segment drops it from the directory.
        if (status == HRD_ERR_IO && replica->segment_id() != segmentId_) {
            directory_->Forget(replica->segment_id());
        }
    }
    if (status != HRD_OK) {
        HLOG_ERROR("no replica of an object of %llu bytes could be read: %s",
                   static_cast<unsigned long long>(location.size()), hrd_status_name(status));
    }
    return status;
}

// Groups objects by the segment of their first choice, splits each group into byte-balanced runs
// read with ReadMany, and sends what failed or raced, or had no usable first choice, through
// ReadObject one by one.
void ClientCore::ReadPlans(std::vector<ReadPlan>& plans, uint64_t deadline_ms)
{
    // Each object's first choice (a replica this host maps, else the first listed) joins its
    // segment's group; the rest read one by one.
    struct Group {
        std::shared_ptr<SegmentAccess> access;
        uint32_t segment_id = 0;
        std::vector<size_t> plans;
        std::vector<ObjectCheck> checks;
        std::vector<ReadJob> jobs;
        // Used to split the lease, as ReadObject does, by the widest object in the group.
        size_t replicas = 1;  // the most replicas of one of its objects
    };
    std::map<uint32_t, Group> groups;
    std::vector<size_t> alone;
    uint64_t total = 0;
    for (size_t k = 0; k < plans.size(); ++k) {
        const meta::Location& location = *plans[k].location;
        const meta::Replica* first = nullptr;
        for (const meta::Replica& replica : location.replicas()) {
            // The first local replica, else the first listed.
            if (first == nullptr || (directory_->IsLocal(replica.segment_id()) && !directory_->IsLocal(first->segment_id()))) {
                first = &replica;
            }
        }
        std::shared_ptr<SegmentAccess> access = first != nullptr ? directory_->Get(first->segment_id()) : nullptr;
        // No route or no writer's check: ReadObject tries the other replicas or reports why none
        // can be read.
        if (access == nullptr || !first->has_check()) {
            alone.push_back(k);
            continue;
        }
        Group& group = groups[first->segment_id()];
        group.access = std::move(access);
        group.segment_id = first->segment_id();
        group.plans.push_back(k);
        group.checks.push_back({first->check().page_sum(), first->check().edge_crc(), first->check().whole()});
        group.replicas = std::max<size_t>(group.replicas, location.replicas_size());
        ReadJob& job = group.jobs.emplace_back();
        job.offset = first->offset();
        job.total = location.size();
        total += location.size();
    }
    // The parts: runs of one group's jobs, each read on one connection.
    struct Part {
        Group* group;
        size_t first;
        size_t count;
    };
    std::vector<Part> parts;
    // The width is taken from the whole batch and applied to each group, so several groups
    // together may produce more parts than the pool is wide.
    const size_t width = PartsFor(readPool_.get(), total, plans.size());
    for (auto& [id, group] : groups) {
        std::vector<uint64_t> sizes;
        for (size_t j = 0; j < group.jobs.size(); ++j) {
            ReadJob& job = group.jobs[j];
            ReadPlan& plan = plans[group.plans[j]];
            // Pointers into plans and group.checks are taken only now, after all push_backs,
            // because growing those vectors would move their elements.
            job.pieces = plan.pieces.data();
            job.count = plan.pieces.size();
            job.check = &group.checks[j];
            sizes.push_back(job.total);
        }
        const std::vector<size_t> bounds = SplitByBytes(sizes, width);
        for (size_t b = 0; b + 1 < bounds.size(); ++b) {
            // Parts point into the map, whose elements keep their addresses.
            parts.push_back({&group, bounds[b], bounds[b + 1] - bounds[b]});
        }
    }
    const auto run = [&](size_t index) {
        const Part& part = parts[index];
        // As in ReadObject: the first replica gets its share of the lease left.
        const uint64_t now = NowMs();
        // Example: 600 ms left and at most 3 replicas gives this pass 200 ms, leaving time to
        // retry elsewhere.
        const uint64_t until_ms = now >= deadline_ms ? now : now + (deadline_ms - now) / part.group->replicas;
        part.group->access->ReadMany(part.group->jobs.data() + part.first, part.count, until_ms);
    };
    if (parts.size() > 1) {
        readPool_->Run(parts.size(), run);
    } else if (parts.size() == 1) {
        run(0);
    }
    for (auto& [id, group] : groups) {
        for (size_t j = 0; j < group.jobs.size(); ++j) {
            ReadPlan& plan = plans[group.plans[j]];
            const int32_t status = group.jobs[j].status;
            if (status == HRD_OK) {
                // A copy that finished after the lease ran out may hold bytes of another object
                // and counts as TIMEOUT.
                if (NowMs() >= deadline_ms) {
                    // The lease ran out during the copy: the space may have been reused.
                    HLOG_ERROR("read of %llu bytes outlasted its lease",
                               static_cast<unsigned long long>(plan.location->size()));
                    *plan.status = HRD_ERR_TIMEOUT;
                } else {
                    *plan.status = HRD_OK;
                }
                continue;
            }
            if (status == HRD_ERR_IO && id != segmentId_) {
                directory_->Forget(id);
            }
            // A torn copy is tried again while the lease holds, other replicas after a failure.
            if (status == HRD_ERR_LEASE_HELD || plan.location->replicas_size() > 1) {
                alone.push_back(group.plans[j]);
                continue;
            }
            HLOG_ERROR("no replica of an object of %llu bytes could be read: %s",
                       static_cast<unsigned long long>(plan.location->size()), hrd_status_name(status));
            *plan.status = status;
        }
    }
    // These run one at a time on the caller's thread.
    for (size_t k : alone) {
        *plans[k].status = ReadObject(*plans[k].location, plans[k].pieces, deadline_ms);
    }
}

// Splits the jobs into byte-balanced runs, each written by WriteMany on the same segment; one run
// is written on the caller's thread.
void ClientCore::WriteJobs(SegmentAccess& access, std::vector<WriteJob>& jobs)
{
    std::vector<uint64_t> sizes;
    uint64_t total = 0;
    for (const WriteJob& job : jobs) {
        sizes.push_back(job.total);
        total += job.total;
    }
    const std::vector<size_t> bounds = SplitByBytes(sizes, PartsFor(writePool_.get(), total, jobs.size()));
    if (bounds.size() <= 2) {
        access.WriteMany(jobs.data(), jobs.size());
        return;
    }
    writePool_->Run(bounds.size() - 1,
                    [&](size_t b) { access.WriteMany(jobs.data() + bounds[b], bounds[b + 1] - bounds[b]); });
}

// Like Put in reverse: with device memory the objects are read into host staging buffers, then
// only the bytes each object filled are copied to device.
void ClientCore::GetInto(const KeyView* keys, const PiecesView* pieces, size_t count, int32_t dir,
                         bool exact, int32_t* statuses)
{
    std::shared_lock lock(lifecycle_);
    if (!ReadyOrReport("GetInto")) {
        Fill(statuses, count, HRD_ERR_NOT_CONNECTED);
        return;
    }
    if (!IsReadDir(dir)) {
        HLOG_ERROR("copy direction %d does not read from the store", dir);
        Fill(statuses, count, HRD_ERR_INVALID_ARGUMENT);
        return;
    }
    DeviceStaging staging(count, staging_);
    if (!StageDevicePieces(pieces, count, dir, false, staging, statuses)) {
        // No device memory: the caller's pieces are read into directly, their registration
        // checked.
        GetIntoLocked(keys, pieces, count, exact, statuses, nullptr);
        return;
    }
    std::vector<size_t> live;
    std::vector<KeyView> live_keys;
    std::vector<PiecesView> live_pieces;
    for (size_t i = 0; i < count; ++i) {
        if (statuses[i] == HRD_OK) {
            live.push_back(i);
            live_keys.push_back(keys[i]);
            live_pieces.push_back(staging.View(i));
        }
    }
    std::vector<int32_t> live_statuses(live.size(), HRD_OK);
    std::vector<uint64_t> read_sizes(live.size(), 0);
    // read_sizes is passed, so the staging buffers are not checked against the registry and each
    // object's size comes back.
    GetIntoLocked(live_keys.data(), live_pieces.data(), live.size(), exact, live_statuses.data(), read_sizes.data());
    // Only the bytes each object filled go to device memory: the rest of the caller's pieces keep
    // what they held, as with host memory.
    std::vector<size_t> landed;
    for (size_t k = 0; k < live.size(); ++k) {
        statuses[live[k]] = live_statuses[k];
        // Limited to the object size so the device copy does not overwrite the rest of the
        // caller's pieces.
        if (live_statuses[k] == HRD_OK && staging.HasDevice(live[k])) {
            staging.Limit(live[k], read_sizes[k]);
            landed.push_back(live[k]);
        }
    }
    // One copy for all landed keys; if it fails, every one of them takes its status.
    const int32_t copied = staging.CopyToDevice(device_.load(), landed);
    if (copied != HRD_OK) {
        for (size_t i : landed) {
            statuses[i] = copied;
        }
    }
}

// read_sizes also selects the registry test: without it the pieces must lie in registered buffers.
void ClientCore::GetIntoLocked(const KeyView* keys, const PiecesView* pieces, size_t count, bool exact,
                               int32_t* statuses, uint64_t* read_sizes)
{
    std::vector<size_t> which;
    std::vector<uint64_t> capacity(count, 0);
    for (size_t i = 0; i < count; ++i) {
        // capacity[i] becomes the sum of the key's piece sizes.
        statuses[i] = CheckPieces(pieces[i], read_sizes == nullptr, capacity[i]);
        if (statuses[i] == HRD_OK) {
            which.push_back(i);
        }
    }
    if (which.empty()) {
        return;
    }
    meta::LookupReply reply;
    uint64_t deadline = 0;
    const int32_t status = LookupForRead(which, keys, reply, deadline);
    if (status != HRD_OK) {
        for (size_t i : which) {
            statuses[i] = status;
        }
        return;
    }
    std::vector<ReadPlan> plans;
    plans.reserve(which.size());
    for (size_t j = 0; j < which.size(); ++j) {
        const size_t i = which[j];
        const meta::Location& location = reply.locations(static_cast<int>(j));
        if (location.status() != HRD_OK) {
            statuses[i] = location.status();
            continue;
        }
        const uint64_t size = location.size();
        // exact requires the object to fill the pieces exactly; otherwise it must fit.
        if (exact ? size != capacity[i] : size > capacity[i]) {
            HLOG_ERROR("object of %llu bytes does not fit pieces of %llu bytes",
                       static_cast<unsigned long long>(size), static_cast<unsigned long long>(capacity[i]));
            statuses[i] = HRD_ERR_INVALID_ARGUMENT;
            continue;
        }
        ReadPlan& plan = plans.emplace_back();
        plan.location = &location;
        plan.status = &statuses[i];
        uint64_t left = size;
        // Pieces are trimmed to the object: pieces {4,4,4} for an object of 6 read into {4,2} and
        // the third is not touched.
        for (size_t p = 0; p < pieces[i].address_count && left > 0; ++p) {
            const uint64_t take = std::min(left, pieces[i].sizes[p]);
            plan.pieces.push_back({pieces[i].addresses[p], take});
            left -= take;
        }
        if (read_sizes != nullptr) {
            read_sizes[i] = size;
        }
    }
    ReadPlans(plans, deadline);
    // Queued after the copies, so the ends are reported only once the reads are done.
    NoteReadsOver(reply);
}

// Allocates one buffer per object found and reads into it; each entry that ends OK keeps a buffer
// from new[], and every other entry is left null with length 0.
void ClientCore::Get(const KeyView* keys, size_t count, hrd_buffer* out, int32_t* statuses)
{
    for (size_t i = 0; i < count; ++i) {
        // Cleared before the lock and the ready check, so every entry is defined even on an early
        // return.
        out[i] = hrd_buffer{nullptr, HRD_MEM_HOST, 0, 0, 0};
    }
    std::shared_lock lock(lifecycle_);
    if (!ReadyOrReport("Get")) {
        Fill(statuses, count, HRD_ERR_NOT_CONNECTED);
        return;
    }
    std::vector<size_t> which(count);
    for (size_t i = 0; i < count; ++i) {
        which[i] = i;
    }
    // An empty batch returns after the ready check, with no lookup.
    if (count == 0) {
        return;
    }
    meta::LookupReply reply;
    uint64_t deadline = 0;
    const int32_t status = LookupForRead(which, keys, reply, deadline);
    if (status != HRD_OK) {
        Fill(statuses, count, status);
        return;
    }
    std::vector<ReadPlan> plans;
    plans.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const meta::Location& location = reply.locations(static_cast<int>(i));
        statuses[i] = location.status();
        if (location.status() != HRD_OK) {
            continue;
        }
        const uint64_t size = location.size();
        // max(size, 1) bytes, so an empty object still gets a non-null buffer.
        auto* data = new (std::nothrow) uint8_t[size == 0 ? 1 : size];
        if (data == nullptr) {
            HLOG_ERROR("no memory for an object of %llu bytes", static_cast<unsigned long long>(size));
            statuses[i] = HRD_ERR_OUT_OF_MEMORY;
            continue;
        }
        out[i].data = data;
        out[i].length = size;
        ReadPlan& plan = plans.emplace_back();
        plan.location = &location;
        plan.status = &statuses[i];
        plan.pieces.push_back({data, size});
    }
    ReadPlans(plans, deadline);
    for (size_t i = 0; i < count; ++i) {
        // Buffers of objects whose read failed are freed with delete[] to match the new[] above.
        if (statuses[i] != HRD_OK && out[i].data != nullptr) {
            delete[] static_cast<uint8_t*>(out[i].data);
            out[i].data = nullptr;
            out[i].length = 0;
        }
    }
    NoteReadsOver(reply);
}

// Ended reads ride along; a reply with fewer results than keys gives INTERNAL to the keys it does
// not cover.
void ClientCore::Remove(const KeyView* keys, size_t count, int32_t* statuses)
{
    std::shared_lock lock(lifecycle_);
    if (!ReadyOrReport("Remove")) {
        Fill(statuses, count, HRD_ERR_NOT_CONNECTED);
        return;
    }
    meta::KeyList request;
    request.set_client_id(clientId_);
    AddKeys(request, keys, count);
    TakeReadsOver(*request.mutable_ended_reads());
    meta::StatusList reply;
    const int32_t status = channel_->CallChecked(&meta::MetaService::Stub::Remove, request, reply, "Remove");
    for (size_t i = 0; i < count; ++i) {
        statuses[i] = status != HRD_OK ? status
                      : static_cast<int>(i) < reply.results_size() ? reply.results(static_cast<int>(i))
                                                                    : HRD_ERR_INTERNAL;
    }
}

int32_t ClientCore::RemoveAll()
{
    std::shared_lock lock(lifecycle_);
    if (!ReadyOrReport("RemoveAll")) {
        return HRD_ERR_NOT_CONNECTED;
    }
    meta::ClientRef request;
    request.set_client_id(clientId_);
    meta::StatusReply reply;
    // A transport failure wins over the service's own status.
    const int32_t status = channel_->Call(&meta::MetaService::Stub::RemoveAll, request, reply, "RemoveAll");
    return status != HRD_OK ? status : reply.status();
}

void ClientCore::IsExist(const KeyView* keys, size_t count, int32_t* results)
{
    std::shared_lock lock(lifecycle_);
    if (!ReadyOrReport("IsExist")) {
        Fill(results, count, HRD_ERR_NOT_CONNECTED);
        return;
    }
    meta::KeyList request;
    request.set_client_id(clientId_);
    AddKeys(request, keys, count);
    meta::StatusList reply;
    int32_t status = channel_->Call(&meta::MetaService::Stub::Exist, request, reply, "Exist");
    // A result count that differs from the key count fails every key with INTERNAL.
    if (status == HRD_OK && reply.results_size() != static_cast<int>(count)) {
        status = HRD_ERR_INTERNAL;
    }
    for (size_t i = 0; i < count; ++i) {
        results[i] = status != HRD_OK ? status : reply.results(static_cast<int>(i));
    }
}

// An info-only lookup: no copies are made and no ended reads are queued for it.
void ClientCore::KeyInfo(const KeyView* keys, size_t count, KeyInfoRecord* out)
{
    for (size_t i = 0; i < count; ++i) {
        out[i] = KeyInfoRecord{};
    }
    std::shared_lock lock(lifecycle_);
    int32_t status = ReadyOrReport("KeyInfo") ? HRD_OK : HRD_ERR_NOT_CONNECTED;
    meta::LookupReply reply;
    // No call for an empty batch.
    if (status == HRD_OK && count > 0) {
        meta::LookupRequest request;
        request.set_client_id(clientId_);
        request.set_info_only(true);
        AddKeys(request, keys, count);
        status = channel_->Call(&meta::MetaService::Stub::Lookup, request, reply, "Lookup");
        if (status == HRD_OK && reply.locations_size() != static_cast<int>(count)) {
            status = HRD_ERR_INTERNAL;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        if (status != HRD_OK) {
            out[i].status = status;
            continue;
        }
        const meta::Location& location = reply.locations(static_cast<int>(i));
        out[i].status = location.status();
        if (location.status() != HRD_OK) {
            continue;
        }
        out[i].size = location.size();
        for (const auto& replica : location.replicas()) {
            // At most kMaxBlobs replicas are listed; each shares the location's media.
            if (out[i].blob_num == kMaxBlobs) {
                break;
            }
            const uint32_t b = out[i].blob_num++;
            out[i].loc[b] = static_cast<int32_t>(replica.segment_id());
            out[i].type[b] = static_cast<int32_t>(location.media());
            // The global address combines the replica's segment id and offset.
            out[i].gva[b] = MakeGva(replica.segment_id(), replica.offset());
        }
    }
}

void ClientCore::AddLease(const KeyView* keys, size_t count, uint64_t lease_ms, int32_t* statuses)
{
    std::shared_lock lock(lifecycle_);
    if (!ReadyOrReport("AddLease")) {
        Fill(statuses, count, HRD_ERR_NOT_CONNECTED);
        return;
    }
    meta::LeaseRequest request;
    request.set_client_id(clientId_);
    request.set_lease_ms(lease_ms);
    AddKeys(request, keys, count);
    meta::StatusList reply;
    // A result count that differs from the key count fails every key, with the reply's status or
    // INTERNAL.
    int32_t status = channel_->Call(&meta::MetaService::Stub::AddLease, request, reply, "AddLease");
    if (status == HRD_OK && reply.results_size() != static_cast<int>(count)) {
        status = reply.status() != HRD_OK ? reply.status() : HRD_ERR_INTERNAL;
    }
    for (size_t i = 0; i < count; ++i) {
        statuses[i] = status != HRD_OK ? status : reply.results(static_cast<int>(i));
    }
}

int32_t ClientCore::RemoveLease(const KeyView* keys, size_t count)
{
    std::shared_lock lock(lifecycle_);
    if (!ReadyOrReport("RemoveLease")) {
        return HRD_ERR_NOT_CONNECTED;
    }
    meta::KeyList request;
    request.set_client_id(clientId_);
    AddKeys(request, keys, count);
    // Ended reads ride along, as in Remove; only one status comes back for the whole batch.
    TakeReadsOver(*request.mutable_ended_reads());
    meta::StatusReply reply;
    const int32_t status = channel_->Call(&meta::MetaService::Stub::RemoveLease, request, reply, "RemoveLease");
    return status != HRD_OK ? status : reply.status();
}

// Reserves one replica per key for lease_ms and returns its global address, or 0 when the key got
// no space or the batch failed. Granted ranges go into pending_, the set that Copy may write and
// WriteFinish closes.
void ClientCore::Alloc(const KeyView* keys, const uint64_t* sizes, size_t count, uint16_t media,
                       uint64_t lease_ms, uint64_t* gvas)
{
    std::fill(gvas, gvas + count, 0);
    std::shared_lock lock(lifecycle_);
    // Ready, not ReadyOrReport: this call has no status output, only the zeroed addresses and its
    // own log line.
    if (!Ready()) {
        HLOG_ERROR("BatchAlloc before Setup and Init");
        return;
    }
    if (count == 0) {
        return;
    }
    meta::PutStartRequest request;
    request.set_client_id(clientId_);
    request.set_replica_num(1);
    request.set_media(media);
    request.set_write_ttl_ms(lease_ms);
    for (size_t i = 0; i < count; ++i) {
        meta::PutItem* item = request.add_items();
        item->set_key(keys[i].data, keys[i].size);
        item->set_size(sizes[i]);
    }
    meta::PutStartReply reply;
    const uint64_t sent = NowMs();
    int32_t status = channel_->Call(&meta::MetaService::Stub::PutStart, request, reply, "PutStart");
    if (status != HRD_OK) {
        HLOG_ERROR("BatchAlloc of %zu keys failed: PutStart answered %d", count, status);
        return;
    }
    if (reply.slots_size() != static_cast<int>(count)) {
        HLOG_ERROR("BatchAlloc of %zu keys failed: the meta service answered %d slots", count, reply.slots_size());
        return;
    }
    std::set<uint32_t> segments;
    size_t refused = 0;
    int32_t first_refusal = HRD_OK;
    for (size_t i = 0; i < count; ++i) {
        const meta::PutSlot& slot = reply.slots(static_cast<int>(i));
        // A slot with other than one replica is treated like a refusal: the key keeps address 0.
        if (slot.status() != HRD_OK || slot.replicas_size() != 1) {
            // The key keeps address 0; one line for the batch says why.
            if (refused++ == 0) {
                first_refusal = slot.status() != HRD_OK ? slot.status() : HRD_ERR_INTERNAL;
            }
            continue;
        }
        const meta::Replica& replica = slot.replicas(0);
        gvas[i] = MakeGva(replica.segment_id(), replica.offset());
        segments.insert(replica.segment_id());
        // Records the write id, range and open-until time for the later Copy and WriteFinish.
        pending_.Add(std::string(keys[i].data, keys[i].size), slot.write_id(), gvas[i], sizes[i],
                     OpenUntil(sent, slot));
    }
    if (refused > 0) {
        HLOG_ERROR("BatchAlloc: %zu of %zu keys got no space (first status %d)", refused, count, first_refusal);
    }
    directory_->Resolve(segments);
}

// Checks every entry before copying any, then copies in order and stops at the first failure,
// whose status is returned; copies made before it stay. Only registered host memory moves here.
int32_t ClientCore::Copy(const uint64_t* gvas, void* const* locals, const uint64_t* sizes, size_t count,
                         int32_t dir)
{
    std::shared_lock lock(lifecycle_);
    if (!ReadyOrReport("Copy")) {
        return HRD_ERR_NOT_CONNECTED;
    }
    const bool write = IsWriteDir(dir);
    if (!write && !IsReadDir(dir)) {
        HLOG_ERROR("unknown copy direction %d", dir);
        return HRD_ERR_INVALID_ARGUMENT;
    }
    std::set<uint32_t> segments;
    std::vector<PendingWrites::Range> open(write ? count : 0);
    for (size_t i = 0; i < count; ++i) {
        const uint64_t local = reinterpret_cast<uint64_t>(locals[i]);
        int32_t owner = BufferRegistry::kHost;
        // A null address with a non-zero size is refused even when the registry covers it.
        if (!buffers_.Find(local, sizes[i], owner) || (sizes[i] > 0 && local == 0)) {
            HLOG_ERROR("%llu bytes at 0x%llx are not inside a registered buffer",
                       static_cast<unsigned long long>(sizes[i]), static_cast<unsigned long long>(local));
            return HRD_ERR_NOT_REGISTERED;
        }
        // Global addresses are reached with CPU copies; device memory moves only through the
        // zero-copy object calls, which stage it with the runtime.
        if (owner != BufferRegistry::kHost || NamesDevice(dir)) {
            HLOG_ERROR("BatchCopy moves host memory only: %llu bytes at 0x%llx are %s (direction %d)",
                       static_cast<unsigned long long>(sizes[i]), static_cast<unsigned long long>(local),
                       owner != BufferRegistry::kHost ? "device memory" : "named device memory", dir);
            return HRD_ERR_INVALID_ARGUMENT;
        }
        if (write) {
            // Writes go only into this client's own unfinished allocations.
            if (!pending_.Find(gvas[i], sizes[i], open[i])) {
                HLOG_ERROR("global range of %llu bytes at 0x%llx is not an unfinished allocation of this client",
                           static_cast<unsigned long long>(sizes[i]), static_cast<unsigned long long>(gvas[i]));
                return HRD_ERR_INVALID_ARGUMENT;
            }
        }
        segments.insert(GvaSegment(gvas[i]));
    }
    directory_->Resolve(segments);
    for (size_t i = 0; i < count; ++i) {
        // Empty ranges pass the checks but copy nothing.
        if (sizes[i] == 0) {
            continue;
        }
        std::shared_ptr<SegmentAccess> access = directory_->Get(GvaSegment(gvas[i]));
        if (!access) {
            HLOG_ERROR("global address 0x%llx names no reachable segment", static_cast<unsigned long long>(gvas[i]));
            return HRD_ERR_INVALID_ARGUMENT;
        }
        int32_t status = HRD_OK;
        if (write) {
            // The write must end before both the allocation's open time and the client's confirmed
            // liveness.
            if (NowMs() >= std::min(open[i].open_until_ms, aliveUntilMs_.load())) {
                HLOG_ERROR("allocation at 0x%llx may be closed (time over, or this client dropped): its space may hold another object",
                           static_cast<unsigned long long>(gvas[i]));
                return HRD_ERR_TIMEOUT;
            }
            ConstPiece piece{locals[i], sizes[i]};
            uint64_t page_sum = 0;
            status = access->Write(GvaOffset(gvas[i]), &piece, 1, sizes[i], page_sum);
            if (status == HRD_OK) {
                // The CRC32C of the bytes written is recorded with the allocation; WriteFinish
                // sends it as the whole-object check.
                pending_.Copied(open[i].write_id, gvas[i], sizes[i], caskbox::Crc32c(0, locals[i], sizes[i]));
            }
        } else {
            MutPiece piece{locals[i], sizes[i]};
            for (int attempt = 0; attempt < kTornReadAttempts; ++attempt) {
                // No check and no deadline: racing reads are retried up to 1000 times with no
                // lease bound.
                status = access->Read(GvaOffset(gvas[i]), &piece, 1, sizes[i], nullptr, 0);
                if (status != HRD_ERR_LEASE_HELD) {
                    break;
                }
                std::this_thread::yield();
            }
        }
        if (status != HRD_OK) {
            return status;
        }
    }
    return HRD_OK;
}

void ClientCore::WriteFinish(const KeyView* keys, const int32_t* results, size_t count, int32_t* statuses)
{
    std::shared_lock lock(lifecycle_);
    if (!ReadyOrReport("WriteFinish")) {
        Fill(statuses, count, HRD_ERR_NOT_CONNECTED);
        return;
    }
    meta::PutFinishRequest request;
    request.set_client_id(clientId_);
    std::vector<size_t> which;
    for (size_t i = 0; i < count; ++i) {
        uint64_t write_id = 0;
        uint32_t whole_crc = 0;
        statuses[i] = pending_.Take(std::string(keys[i].data, keys[i].size), results[i], write_id, whole_crc);
        if (statuses[i] != HRD_OK) {
            continue;
        }
        meta::FinishItem* item = request.add_items();
        item->set_key(keys[i].data, keys[i].size);
        item->set_write_id(write_id);
        item->set_result(results[i]);
        // Only a successful result carries a check; failed ones are reported without one.
        if (results[i] == 0) {
            // Filled by separate copies: only a checksum of every byte vouches for them.
            SetCheck(*item->add_checks(), 0, whole_crc, true);
        }
        which.push_back(i);
    }
    if (which.empty()) {
        return;
    }
    meta::StatusList reply;
    int32_t status = channel_->Call(&meta::MetaService::Stub::PutFinish, request, reply, "PutFinish");
    // A result count that differs from the item count fails every item, with the reply's status or
    // INTERNAL.
    if (status == HRD_OK && reply.results_size() != static_cast<int>(which.size())) {
        status = reply.status() != HRD_OK ? reply.status() : HRD_ERR_INTERNAL;
    }
    for (size_t k = 0; k < which.size(); ++k) {
        statuses[which[k]] = status != HRD_OK ? status : reply.results(static_cast<int>(k));
    }
}

}  // namespace hoard::client
