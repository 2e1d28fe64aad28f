#include "client/publish_stream.h"

#include "support/env_number.h"
#include "support/log.h"

namespace hoard::client {

namespace {
// The stream's operations, as completion queue tags.
enum Op : int { kStart, kWrite, kRead, kOps };

void* TagOf(Op op) { return reinterpret_cast<void*>(static_cast<intptr_t>(op) + 1); }
Op OpOf(void* tag) { return static_cast<Op>(reinterpret_cast<intptr_t>(tag) - 1); }

// HOARD_PUBLISH_POLL_US: how long a publish polls for its reply before its thread sleeps.
std::chrono::microseconds PollBeforeSleeping()
{
    static const uint64_t poll_us = EnvNumber("HOARD_PUBLISH_POLL_US", 300, 0, 100000);
    return std::chrono::microseconds(poll_us);
}

grpc::Status Ended() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "publish stream ended"); }
}  // namespace

// Destroyed in reverse: the stream, then its context, then the queue.
struct PublishStream::State {
    grpc::CompletionQueue queue;
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientAsyncReaderWriter<meta::PutPublishRequest, meta::PutPublishReply>> stream;
    meta::PutPublishReply reply;  // the read's target: a read may complete after its caller gave up
    bool pending[kOps] = {};
    bool succeeded[kOps] = {};
    bool ended = false;

    // Until op has completed (noting others that complete meanwhile) or until passes: false then.
    bool Await(Op op, std::chrono::system_clock::time_point until)
    {
        while (pending[op]) {
            void* tag = nullptr;
            bool ok = false;
            auto next = grpc::CompletionQueue::TIMEOUT;
            // The reply of a publish usually comes within a few tens of microseconds: polling
            // for it that long saves the wake-up of a sleeping thread, which on a virtual
            // machine costs more than the round trip itself.
            const auto spin_end = std::chrono::steady_clock::now() + PollBeforeSleeping();
            do {
                next = queue.AsyncNext(&tag, &ok, gpr_time_0(GPR_CLOCK_MONOTONIC));
            } while (next == grpc::CompletionQueue::TIMEOUT && std::chrono::steady_clock::now() < spin_end);
            if (next == grpc::CompletionQueue::TIMEOUT) {
                next = queue.AsyncNext(&tag, &ok, until);
            }
            if (next != grpc::CompletionQueue::GOT_EVENT) {
                return false;
            }
            const Op done = OpOf(tag);
            pending[done] = false;
            succeeded[done] = ok;
            ended = ended || !ok;
        }
        return true;
    }

    bool AnyPending() const { return pending[kStart] || pending[kWrite] || pending[kRead]; }
};

PublishStream::PublishStream(meta::MetaService::Stub& stub, const Metadata& metadata, std::chrono::milliseconds life)
    : state_(std::make_unique<State>())
{
    for (const auto& [name, value] : metadata) {
        state_->context.AddMetadata(name, value);
    }
    state_->context.set_deadline(std::chrono::system_clock::now() + life);
    state_->stream = stub.PrepareAsyncPublishStream(&state_->context, &state_->queue);
    state_->stream->StartCall(TagOf(kStart));
    state_->pending[kStart] = true;
}

PublishStream::~PublishStream()
{
    State& s = *state_;
    // Every operation must be back from gRPC before the stream, its context and queue go; a
    // cancelled call gives them back at once, the bound only guards against a stuck library.
    const auto until = std::chrono::system_clock::now() + std::chrono::seconds(5);
    if (s.AnyPending()) {
        s.context.TryCancel();
    }
    bool drained = s.Await(kStart, until) && s.Await(kWrite, until) && s.Await(kRead, until);
    if (drained) {
        s.stream.reset();
        s.queue.Shutdown();
        void* tag = nullptr;
        bool ok = false;
        grpc::CompletionQueue::NextStatus next = grpc::CompletionQueue::GOT_EVENT;
        while (next == grpc::CompletionQueue::GOT_EVENT) {
            next = s.queue.AsyncNext(&tag, &ok, until);
        }
        drained = next == grpc::CompletionQueue::SHUTDOWN;
    }
    if (!drained) {
        HLOG_ERROR("publish stream not finished 5 s after its cancellation: its resources are left behind");
        static_cast<void>(state_.release());
    }
}

bool PublishStream::Usable() const { return !state_->ended; }

grpc::Status PublishStream::Exchange(const meta::PutPublishRequest& request, meta::PutPublishReply& reply,
                                     std::chrono::milliseconds timeout, bool& sent)
{
    State& s = *state_;
    sent = false;
    const auto until = std::chrono::system_clock::now() + timeout;
    const auto give_up = [&s] {
        s.ended = true;
        s.context.TryCancel();
        return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no reply on the publish stream in time");
    };
    if (s.ended) {
        return Ended();
    }
    if (!s.Await(kStart, until)) {
        return give_up();
    }
    if (s.ended) {
        return Ended();
    }
    // The request is serialised by Write itself: the caller's copy is not kept.
    s.stream->Write(request, TagOf(kWrite));
    s.pending[kWrite] = true;
    sent = true;
    s.stream->Read(&s.reply, TagOf(kRead));
    s.pending[kRead] = true;
    if (!s.Await(kWrite, until) || !s.Await(kRead, until)) {
        return give_up();
    }
    if (s.ended) {
        return Ended();
    }
    reply.Swap(&s.reply);
    return grpc::Status::OK;
}

}  // namespace hoard::client
