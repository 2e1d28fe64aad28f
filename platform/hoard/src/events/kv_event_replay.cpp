#include "events/kv_event_replay.h"

#include <zmq.h>

#include <atomic>
#include <climits>
#include <utility>

#include "hoard/hrd_records.h"
#include "support/log.h"

namespace hoard::events {
namespace {

constexpr long kPollMs = 100;  // how soon the thread notices Stop
constexpr size_t kSequenceBytes = 8;
const KvEventReplay::Payload kNoPayload = std::make_shared<const std::string>();

void BigEndian(uint64_t value, unsigned char (&out)[kSequenceBytes])
{
    for (size_t i = 0; i < kSequenceBytes; ++i) {
        out[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
    }
}

// The frames of the next message on socket (waiting none: the caller polled).
std::vector<std::string> ReceiveMessage(void* socket)
{
    std::vector<std::string> frames;
    for (;;) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        if (zmq_msg_recv(&part, socket, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&part);
            break;
        }
        frames.emplace_back(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
        const bool more = zmq_msg_more(&part) != 0;
        zmq_msg_close(&part);
        if (!more) {
            break;
        }
    }
    return frames;
}

// A reference to a batch that a queued frame holds; ZeroMQ's I/O thread drops it. The flag hands
// it over in a way thread checkers see (ZeroMQ's own queues are not instrumented).
struct FrameReference {
    explicit FrameReference(KvEventReplay::Payload p) : payload(std::move(p))
    {
        handed.store(true, std::memory_order_release);
    }
    static void Drop(void* /*data*/, void* hint)
    {
        auto* reference = static_cast<FrameReference*>(hint);
        (void)reference->handed.load(std::memory_order_acquire);
        delete reference;
    }
    KvEventReplay::Payload payload;
    std::atomic<bool> handed{false};
};

// The payload as the last frame, without a copy: every requester's queue shares the buffer's
// batches, so requesters that do not read cost references, not a copy of the buffer each.
bool SendShared(void* socket, const KvEventReplay::Payload& payload)
{
    if (payload->empty()) {
        return zmq_send(socket, "", 0, ZMQ_DONTWAIT) >= 0;
    }
    auto* reference = new FrameReference(payload);
    zmq_msg_t part;
    if (zmq_msg_init_data(&part, const_cast<char*>(payload->data()), payload->size(), &FrameReference::Drop,
                          reference) != 0) {
        delete reference;
        return false;
    }
    if (zmq_msg_send(&part, socket, ZMQ_DONTWAIT) < 0) {
        zmq_msg_close(&part);  // drops the reference
        return false;
    }
    return true;
}

// [identity, "", sequence, payload]: what a REQ socket receives as [sequence, payload].
bool Reply(void* socket, const std::string& identity, const unsigned char (&sequence)[kSequenceBytes],
           const KvEventReplay::Payload& payload)
{
    return zmq_send(socket, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0 &&
           zmq_send(socket, "", 0, ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0 &&
           zmq_send(socket, sequence, kSequenceBytes, ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0 &&
           SendShared(socket, payload);
}

}  // namespace

int32_t KvEventReplay::Start(void* context, const std::string& endpoint)
{
    socket_ = zmq_socket(context, ZMQ_ROUTER);
    if (socket_ == nullptr) {
        HLOG_ERROR("cannot create the KV event replay socket: %s", zmq_strerror(zmq_errno()));
        return HRD_ERR_INTERNAL;
    }
    const int linger = 0;
    // A whole buffer plus its end marker fits in one subscriber's queue.
    const int hwm = capacity_ + 1 > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(capacity_ + 1);
    // An answer that no longer fits a requester's queue (it asked again before reading the last)
    // must stop, not lose batches in its middle: a ROUTER socket drops silently unless mandatory.
    const int mandatory = 1;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(socket_, ZMQ_SNDHWM, &hwm, sizeof hwm);
    zmq_setsockopt(socket_, ZMQ_ROUTER_MANDATORY, &mandatory, sizeof mandatory);
    if (zmq_bind(socket_, endpoint.c_str()) != 0) {
        HLOG_ERROR("cannot bind the KV event replay endpoint '%s': %s", endpoint.c_str(), zmq_strerror(zmq_errno()));
        zmq_close(socket_);
        socket_ = nullptr;
        return HRD_ERR_IO;
    }
    char bound[1024] = {};
    size_t bound_len = sizeof bound;
    bound_ = zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, bound, &bound_len) == 0 ? std::string(bound) : endpoint;
    stop_.store(false);
    thread_ = std::thread([this] { Run(); });
    return HRD_OK;
}

void KvEventReplay::Stop()
{
    stop_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
    if (socket_ != nullptr) {
        zmq_close(socket_);
        socket_ = nullptr;
    }
}

void KvEventReplay::Record(uint64_t sequence, Payload payload)
{
    std::lock_guard lock(mutex_);
    if (capacity_ == 0) {
        next_ = sequence + 1;
        return;
    }
    if (buffer_.size() == capacity_) {
        buffer_.pop_front();
    }
    buffer_.emplace_back(sequence, std::move(payload));
    next_ = sequence + 1;
}

std::vector<std::pair<uint64_t, KvEventReplay::Payload>> KvEventReplay::From(uint64_t start, uint64_t& oldest) const
{
    std::vector<std::pair<uint64_t, Payload>> out;
    std::lock_guard lock(mutex_);
    oldest = buffer_.empty() ? next_ : buffer_.front().first;
    if (start < next_) {
        // Sequence numbers are consecutive: the first wanted one sits at a known place.
        const size_t skip = start > oldest ? static_cast<size_t>(start - oldest) : 0;
        for (size_t i = skip; i < buffer_.size(); ++i) {
            out.push_back(buffer_[i]);
        }
    }
    return out;
}

void KvEventReplay::Run()
{
    while (!stop_.load()) {
        zmq_pollitem_t item{socket_, 0, ZMQ_POLLIN, 0};
        const int ready = zmq_poll(&item, 1, kPollMs);
        if (ready < 0) {
            if (zmq_errno() == EINTR) {
                continue;
            }
            HLOG_ERROR("KV event replay endpoint stops serving: %s", zmq_strerror(zmq_errno()));
            return;
        }
        if (ready > 0) {
            Serve();
        }
    }
}

void KvEventReplay::Serve()
{
    const std::vector<std::string> frames = ReceiveMessage(socket_);
    requests_.fetch_add(1, std::memory_order_relaxed);
    // A REQ socket's request arrives as [identity, "", start].
    if (frames.size() < 2 || !frames[1].empty()) {
        HLOG_WARN("KV event replay: request of %zu frames without a delimiter ignored (a REQ socket sends the "
                  "starting sequence number as one 8-byte frame)", frames.size());
        return;
    }
    const std::string& identity = frames[0];
    unsigned char end[kSequenceBytes];
    BigEndian(~0ull, end);  // -1: the end marker
    if (frames.size() != 3) {
        // Answered all the same: a REQ requester would otherwise wait for ever.
        HLOG_WARN("KV event replay: request of %zu frames (one 8-byte starting sequence number expected): "
                  "nothing replayed", frames.size() - 2);
        Reply(socket_, identity, end, kNoPayload);
        return;
    }
    if (frames[2].size() != kSequenceBytes) {
        HLOG_WARN("KV event replay: a starting sequence number of %zu bytes (8 expected): nothing replayed",
                  frames[2].size());
        Reply(socket_, identity, end, kNoPayload);
        return;
    }
    uint64_t start = 0;
    for (unsigned char byte : frames[2]) {
        start = (start << 8) | byte;
    }
    uint64_t oldest = 0;
    const auto batches = From(start, oldest);
    if (start < oldest) {
        HLOG_WARN("KV event replay from sequence %llu asked: %llu batches before %llu are no longer buffered "
                  "(replay buffer of %zu batches); replaying from %llu",
                  static_cast<unsigned long long>(start), static_cast<unsigned long long>(oldest - start),
                  static_cast<unsigned long long>(oldest), capacity_, static_cast<unsigned long long>(oldest));
    }
    // The first batch that does not fit ends the answer without the end marker: the requester
    // gets the batches in order without a hole, sees no end, and asks again from where it stopped.
    size_t sent = 0;
    while (sent < batches.size()) {
        unsigned char number[kSequenceBytes];
        BigEndian(batches[sent].first, number);
        if (!Reply(socket_, identity, number, batches[sent].second)) {
            break;
        }
        ++sent;
    }
    if (sent < batches.size() || !Reply(socket_, identity, end, kNoPayload)) {
        HLOG_WARN("KV event replay: the answer from sequence %llu stopped after %zu of %zu batches, without its "
                  "end marker (the requester does not read, or is gone): %s",
                  static_cast<unsigned long long>(start), sent, batches.size(), zmq_strerror(zmq_errno()));
    } else {
        HLOG_DEBUG("KV event replay: %zu batches from sequence %llu sent", batches.size(),
                   static_cast<unsigned long long>(start));
    }
}

}  // namespace hoard::events
