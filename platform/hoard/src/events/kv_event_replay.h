// KvEventReplay: vLLM's replay endpoint for KV event subscribers that missed messages.
//
// The publisher keeps its last batches (a bounded buffer, oldest dropped first) with their
// sequence numbers. A subscriber that sees a gap sends the replay endpoint (a ROUTER socket here)
// the first sequence number it missed as 8 big-endian bytes behind an empty delimiter frame (a REQ
// socket's request; a DEALER socket sends the delimiter itself and can take several replies); it
// gets every buffered batch from that number on, in order, each as [delimiter, sequence (8 bytes,
// big-endian), payload], then the end marker [delimiter, -1 as 8 bytes, empty payload]. When the asked number is no
// longer buffered the answer starts at the oldest buffered batch, as vLLM's publisher answers,
// and a WARN line says how many batches are gone. An answer that does not fit the requester's
// queue (it asked again before reading the last answer) stops at the first batch that does not
// fit, without the end marker: never a hole in an answer. Answers share the buffer's batches
// (no copy per requester). One thread serves the requests; it never holds up the publishing
// thread for longer than a copy of the buffer's pointers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hoard::events {

class KvEventReplay {
public:
    using Payload = std::shared_ptr<const std::string>;

    explicit KvEventReplay(size_t capacity) : capacity_(capacity) {}
    ~KvEventReplay() { Stop(); }
    KvEventReplay(const KvEventReplay&) = delete;
    KvEventReplay& operator=(const KvEventReplay&) = delete;

    // Binds a ROUTER socket of context to endpoint and starts serving. HRD_ERR_IO (with an ERROR
    // line) when the endpoint cannot be bound.
    int32_t Start(void* context, const std::string& endpoint);
    void Stop();

    // Keeps a published batch (sequence numbers rise by one from batch to batch).
    void Record(uint64_t sequence, Payload payload);

    // The buffered batches from sequence start on, in order; oldest is set to the oldest
    // sequence number still buffered (next, the number the next batch gets, when none is).
    std::vector<std::pair<uint64_t, Payload>> From(uint64_t start, uint64_t& oldest) const;

    const std::string& bound_endpoint() const { return bound_; }
    uint64_t requests() const { return requests_.load(std::memory_order_relaxed); }

private:
    void Run();
    void Serve();

    const size_t capacity_;
    mutable std::mutex mutex_;  // guards buffer_ and next_
    std::deque<std::pair<uint64_t, Payload>> buffer_;
    uint64_t next_ = 0;
    void* socket_ = nullptr;  // used by the serving thread only, once started
    std::string bound_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> requests_{0};
};

}  // namespace hoard::events
