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

double WallSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void ApplyKvEventEnvironment(KvEventOptions& options)
{
    if (const char* topic = std::getenv("HOARD_KV_EVENTS_TOPIC")) {
        options.topic = topic;
    }
    if (const char* format = std::getenv("HOARD_KV_EVENTS_FORMAT"); format != nullptr && *format != '\0') {
        if (std::strcmp(format, "array") == 0) {
            options.format.array_like = true;
        } else if (std::strcmp(format, "map") == 0) {
            options.format.array_like = false;
        } else {
            HLOG_WARN("ignoring HOARD_KV_EVENTS_FORMAT=%s (map or array expected)", format);
        }
    }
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
    if (zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, bound, &bound_len) == 0) {
        bound_ = bound;
    } else {
        bound_ = options_.endpoint;
    }
    thread_ = std::thread([this] { Run(); });
    HLOG_INFO("KV events published on %s (topic '%s', %s events, queue of %u)", bound_.c_str(),
              options_.topic.c_str(), options_.format.array_like ? "array" : "map",
              options_.queue_capacity);
    return HRD_OK;
}

void KvEventPublisher::Stop()
{
    queue_.Close();
    if (thread_.joinable()) {
        thread_.join();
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
    Push(KvEvent{KvEventKind::kRemoved, key, {}});
}

void KvEventPublisher::Cleared() { Push(KvEvent{KvEventKind::kCleared, {}, {}}); }

bool KvEventPublisher::Send(const std::string& payload)
{
    unsigned char sequence[8];
    for (int i = 0; i < 8; ++i) {
        sequence[i] = static_cast<unsigned char>(sequence_ >> (56 - 8 * i));
    }
    ++sequence_;
    // PUB sockets never block on send: a subscriber past its high-water mark misses the message.
    return zmq_send(socket_, options_.topic.data(), options_.topic.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0 &&
           zmq_send(socket_, sequence, sizeof sequence, ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0 &&
           zmq_send(socket_, payload.data(), payload.size(), ZMQ_DONTWAIT) >= 0;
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
        const std::string payload = EncodeKvEventBatch(WallSeconds(), batch.data(), batch.size(), options_.format);
        if (payload.empty() || !Send(payload)) {
            const uint64_t failures = sendFailures_.fetch_add(1, std::memory_order_relaxed);
            if (failures == 0) {
                HLOG_WARN("a batch of %zu KV events could not be %s: %s", batch.size(),
                          payload.empty() ? "encoded" : "sent", zmq_strerror(zmq_errno()));
            }
            continue;
        }
        published_.fetch_add(batch.size(), std::memory_order_relaxed);
        batches_.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace hoard::events
