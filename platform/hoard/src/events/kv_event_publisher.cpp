/*
 * Publishes store changes as KV events on a ZeroMQ PUB socket. Stored, Removed and Cleared push
 * events into a bounded queue without blocking, and drops are warned about at most once a second.
 * The single thread started by Start drains the queue in batches of up to 512. It encodes each
 * batch, sends it as topic, sequence number and payload, and records it for the optional replay
 * service. Stop closes the queue first so that the thread drains and exits before sockets and
 * context are torn down.
 */
#include "events/kv_event_publisher.h"

#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "events/kv_event_encoder.h"
#include "hoard/hrd_records.h"
#include "support/clock.h"
#include "support/log.h"

namespace hoard::events {
namespace {

constexpr size_t kMaxBatchEvents = 512;
constexpr auto kIdleWait = std::chrono::milliseconds(100);
constexpr uint64_t kDropWarnIntervalMs = 1000;
// Messages a subscriber may lag behind before the socket drops for it.
constexpr int kSendHighWaterMark = 100000;
constexpr uint32_t kMaxReplayBuffer = 1000000;

double WallSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int32_t ApplyKvEventEnvironment(KvEventOptions& options)
{
    int32_t status = HRD_OK;
    // Applied even when the variable is empty, so an empty topic can be configured.
    if (const char* topic = std::getenv("HOARD_KV_EVENTS_TOPIC")) {
        options.topic = topic;
    }
    // An empty value leaves the option unchanged. An unknown value is an error, but parsing
    // continues so that every bad variable is logged.
    if (const char* format = std::getenv("HOARD_KV_EVENTS_FORMAT"); format != nullptr && *format != '\0') {
        if (std::strcmp(format, "array") == 0) {
            options.format.array_like = true;
        } else if (std::strcmp(format, "map") == 0) {
            options.format.array_like = false;
        } else {
            HLOG_ERROR("HOARD_KV_EVENTS_FORMAT=%s: map (vLLM 0.24 and later) or array (vLLM 0.9 to 0.23) expected",
                       format);
            status = HRD_ERR_INVALID_ARGUMENT;
        }
    }
    if (const char* replay = std::getenv("HOARD_KV_EVENTS_REPLAY_ENDPOINT")) {
        options.replay_endpoint = replay;
    }
    if (const char* buffer = std::getenv("HOARD_KV_EVENTS_REPLAY_BUFFER"); buffer != nullptr && *buffer != '\0') {
        char* end = nullptr;
        errno = 0;
        const unsigned long long batches = std::strtoull(buffer, &end, 10);
        // strtoull would accept a leading minus and negate it, hence the explicit check. Examples:
        // "0" and "2000000" are out of range, "12x" stops at the x and is refused, and "500" is
        // accepted.
        if (errno != 0 || *end != '\0' || buffer[0] == '-' || batches < 1 || batches > kMaxReplayBuffer) {
            HLOG_ERROR("HOARD_KV_EVENTS_REPLAY_BUFFER=%s: a number of batches from 1 to %u expected", buffer,
                       kMaxReplayBuffer);
            status = HRD_ERR_INVALID_ARGUMENT;
        } else {
            options.replay_buffer = static_cast<uint32_t>(batches);
        }
    }
    // Valid variables are applied even when another one was rejected.
    return status;
}

KvEventPublisher::KvEventPublisher(KvEventOptions options)
    : options_(std::move(options)), queue_(options_.queue_capacity)
{
}

KvEventPublisher::~KvEventPublisher() { Stop(); }

int32_t KvEventPublisher::Start()
{
    context_ = zmq_ctx_new();
    if (context_ != nullptr) {
        socket_ = zmq_socket(context_, ZMQ_PUB);
    }
    if (socket_ == nullptr) {
        HLOG_ERROR("cannot create the KV event socket: %s", zmq_strerror(zmq_errno()));
        Stop();
        return HRD_ERR_INTERNAL;
    }
    // A linger of 0 discards unsent messages at close, so terminating the context in Stop does not
    // wait on slow subscribers.
    const int linger = 0;
    const int hwm = kSendHighWaterMark;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(socket_, ZMQ_SNDHWM, &hwm, sizeof hwm);
    if (zmq_bind(socket_, options_.endpoint.c_str()) != 0) {
        HLOG_ERROR("cannot bind the KV event endpoint '%s': %s", options_.endpoint.c_str(),
                   zmq_strerror(zmq_errno()));
        Stop();
        return HRD_ERR_IO;
    }
    char bound[1024] = {};
    size_t bound_len = sizeof bound;
    // This is the endpoint actually bound, which can differ from the configured one, for example a
    // wildcard port resolved to a number.
    if (zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, bound, &bound_len) == 0) {
        bound_ = bound;
    } else {
        bound_ = options_.endpoint;
    }
    if (!options_.replay_endpoint.empty()) {
        // The replay service shares this context. It is kept only after it started, so Stop never
        // stops one that did not run.
        auto replay = std::make_unique<KvEventReplay>(options_.replay_buffer);
        if (const int32_t status = replay->Start(context_, options_.replay_endpoint); status != HRD_OK) {
            Stop();
            return status;
        }
        replay_ = std::move(replay);
        HLOG_INFO("KV event replay on %s (the last %u batches)", replay_->bound_endpoint().c_str(),
                  options_.replay_buffer);
    }
    // The thread starts last, once socket_ and replay_ are in place, since Run uses both without a
    // lock.
    thread_ = std::thread([this] { Run(); });
    HLOG_INFO("KV events published on %s (topic '%s', %s events for vLLM %s, block hashes as %s, queue of %u)",
              bound_.c_str(), options_.topic.c_str(), options_.format.array_like ? "array" : "map",
              options_.format.array_like ? "0.9 to 0.23" : "0.24 and later",
              options_.format.hash_as_int ? "ints" : "bytes", options_.queue_capacity);
    if (options_.format.array_like && !options_.format.hash_as_int) {
        HLOG_INFO("KV event block hashes as bytes: vLLM 0.9 to 0.10.1 decode int hashes only");
    }
    return HRD_OK;
}

void KvEventPublisher::Stop()
{
    // Closing the queue lets Run drain and return. The socket is closed after the join and before
    // zmq_ctx_term, which waits for open sockets. Each step checks its own state, so Stop can run
    // again from the destructor or after a failed Start.
    queue_.Close();
    if (thread_.joinable()) {
        thread_.join();
    }
    if (replay_) {
        replay_->Stop();
    }
    if (socket_ != nullptr) {
        zmq_close(socket_);
        socket_ = nullptr;
    }
    if (context_ != nullptr) {
        zmq_ctx_term(context_);
        context_ = nullptr;
    }
}

void KvEventPublisher::Push(KvEvent&& event)
{
    if (queue_.TryPush(std::move(event))) {
        return;
    }
    // Rate-limited: a burst of drops gives one line a second with the count since the last.
    const uint64_t now = NowMs();
    uint64_t last = lastDropWarnMs_.load(std::memory_order_relaxed);
    if (now - last >= kDropWarnIntervalMs &&
        lastDropWarnMs_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        const uint64_t dropped = queue_.dropped();
        const uint64_t since = dropped - droppedAtLastWarn_.exchange(dropped, std::memory_order_relaxed);
        HLOG_WARN("KV event queue full (%u events): %llu events dropped since the last report, %llu in all",
                  options_.queue_capacity, static_cast<unsigned long long>(since),
                  static_cast<unsigned long long>(dropped));
    }
}

void KvEventPublisher::Stored(const std::string& key, uint64_t /*size*/, const std::string& backend_id)
{
    Push(KvEvent{KvEventKind::kStored, key, backend_id});
}

void KvEventPublisher::Removed(const std::string& key, meta::RemoveCause /*cause*/)
{
    // The cause is not sent, so every removal looks the same to subscribers.
    Push(KvEvent{KvEventKind::kRemoved, key, {}});
}

void KvEventPublisher::Cleared() { Push(KvEvent{KvEventKind::kCleared, {}, {}}); }

bool KvEventPublisher::Send(const std::string& payload)
{
    unsigned char sequence[8];
    // The sequence number goes out big-endian: sequence_ 258 becomes 00 00 00 00 00 00 01 02.
    for (int i = 0; i < 8; ++i) {
        sequence[i] = static_cast<unsigned char>(sequence_ >> (56 - 8 * i));
    }
    // PUB sockets never block on send: a subscriber past its high-water mark misses the message.
    return zmq_send(socket_, options_.topic.data(), options_.topic.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0 &&
           zmq_send(socket_, sequence, sizeof sequence, ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0 &&
           zmq_send(socket_, payload.data(), payload.size(), ZMQ_DONTWAIT) >= 0;
}

void KvEventPublisher::ReportFailure(size_t events, const char* what)
{
    // Only the first failure in the publisher's life is logged; later ones are only counted.
    const uint64_t failures = sendFailures_.fetch_add(1, std::memory_order_relaxed);
    if (failures == 0) {
        HLOG_WARN("a batch of %zu KV events could not be %s: %s", events, what, zmq_strerror(zmq_errno()));
    }
}

void KvEventPublisher::Run()
{
    std::vector<KvEvent> batch;
    batch.reserve(kMaxBatchEvents);
    for (;;) {
        batch.clear();
        if (!queue_.PopBatch(batch, kMaxBatchEvents, kIdleWait)) {
            break;  // closed and drained
        }
        if (batch.empty()) {
            continue;
        }
        auto payload = std::make_shared<const std::string>(
            EncodeKvEventBatch(WallSeconds(), batch.data(), batch.size(), options_.format));
        if (payload->empty()) {
            // A batch that failed to encode is lost and takes no sequence number, so subscribers
            // see no gap for it.
            ReportFailure(batch.size(), "encoded");
            continue;
        }
        const bool sent = Send(*payload);
        // A batch that did not go out still keeps its number and can be replayed: a subscriber
        // sees the gap and asks for it.
        if (replay_) {
            // The batch is recorded under the number it was sent with, before the increment. The
            // shared payload lets the replay keep the bytes without a copy.
            replay_->Record(sequence_, std::move(payload));
        }
        ++sequence_;
        if (!sent) {
            ReportFailure(batch.size(), "sent");
            continue;
        }
        // These counters cover only batches that went out.
        published_.fetch_add(batch.size(), std::memory_order_relaxed);
        batches_.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace hoard::events
