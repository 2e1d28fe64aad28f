// KvEventPublisher: the store's KV events on a ZeroMQ PUB socket, in vLLM's wire format.
//
// The store's calls (StoreEvents) only copy the event into a bounded queue; one thread takes
// batches from it, encodes them (events/kv_event_encoder.h) and sends each batch as one message
// of three frames: topic, sequence number (8 bytes, big-endian, from 0, one per batch), payload.
// A full queue drops events (counted, a rate-limited WARN); a slow subscriber loses messages at
// the socket's high-water mark, as PUB sockets do: neither ever holds up a store call. With a
// replay endpoint the last batches are kept for subscribers that missed some
// (events/kv_event_replay.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "events/kv_event.h"
#include "events/kv_event_queue.h"
#include "events/kv_event_replay.h"
#include "meta/store_events.h"

namespace hoard::events {

struct KvEventOptions {
    std::string endpoint;  // ZeroMQ bind endpoint: tcp://host:port, tcp://*:port, ipc://path
    std::string topic;     // first frame of every message; empty by default
    uint32_t queue_capacity = 4096;
    KvEventFormat format;
    std::string replay_endpoint;  // ZeroMQ bind endpoint of the ROUTER socket; empty: no replay
    uint32_t replay_buffer = kDefaultReplayBuffer;  // batches kept for replay
    static constexpr uint32_t kDefaultReplayBuffer = 1000;
};

// Reads the settings without a field in the configuration record: HOARD_KV_EVENTS_TOPIC (the
// topic), HOARD_KV_EVENTS_FORMAT ("map", the default, for vLLM 0.24 and later, or "array" for
// vLLM 0.9 to 0.23), HOARD_KV_EVENTS_REPLAY_ENDPOINT and HOARD_KV_EVENTS_REPLAY_BUFFER (batches,
// 1 to 1000000). HRD_ERR_INVALID_ARGUMENT, with an ERROR line, for a value it cannot use.
int32_t ApplyKvEventEnvironment(KvEventOptions& options);

class KvEventPublisher final : public meta::StoreEvents {
public:
    explicit KvEventPublisher(KvEventOptions options);
    ~KvEventPublisher() override;
    KvEventPublisher(const KvEventPublisher&) = delete;
    KvEventPublisher& operator=(const KvEventPublisher&) = delete;

    // Binds the socket and starts the thread. HRD_ERR_IO (with an ERROR line) when the endpoint
    // cannot be bound.
    int32_t Start();
    // Sends what is queued, then stops the thread and closes the socket.
    void Stop();

    void Stored(const std::string& key, uint64_t size, const std::string& backend_id) override;
    void Removed(const std::string& key, meta::RemoveCause cause) override;
    void Cleared() override;

    // The endpoint as bound (a wildcard port resolved), for logs and tests.
    const std::string& bound_endpoint() const { return bound_; }
    // The replay endpoint as bound; empty without replay.
    std::string replay_endpoint() const { return replay_ ? replay_->bound_endpoint() : std::string(); }
    uint64_t published() const { return published_.load(std::memory_order_relaxed); }
    uint64_t batches() const { return batches_.load(std::memory_order_relaxed); }
    uint64_t dropped() const { return queue_.dropped(); }
    uint64_t send_failures() const { return sendFailures_.load(std::memory_order_relaxed); }
    size_t queued() const { return queue_.size(); }

private:
    void Push(KvEvent&& event);
    void Run();
    bool Send(const std::string& payload);
    void ReportFailure(size_t events, const char* what);

    const KvEventOptions options_;
    KvEventQueue queue_;
    std::unique_ptr<KvEventReplay> replay_;
    void* context_ = nullptr;
    void* socket_ = nullptr;  // used by the publishing thread only, once started
    std::string bound_;
    std::thread thread_;
    uint64_t sequence_ = 0;
    std::atomic<uint64_t> published_{0};
    std::atomic<uint64_t> batches_{0};
    std::atomic<uint64_t> sendFailures_{0};
    std::atomic<uint64_t> lastDropWarnMs_{0};
    std::atomic<uint64_t> droppedAtLastWarn_{0};
};

}  // namespace hoard::events
