#include "client/publish_stream.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include "support/log.h"


namespace hoard::client {

// gRPC calls the reactor on its own threads. A hold keeps the call from finishing while the
// PublishStream may still start operations or cancel it: only its destructor lets go, and then
// waits for OnDone, so that the reactor (whose context holds a reference to the channel) is
// destroyed on the owner's thread: gRPC must not drop a channel's last reference on its own
// callback thread. One read is always outstanding, so that a stream the service ended is
// noticed before the next request goes out.
class PublishStream::Reactor final : public grpc::ClientBidiReactor<meta::PutPublishRequest, meta::PutPublishReply> {
public:
    Reactor(const Metadata& metadata, std::chrono::milliseconds life)
    {
        for (const auto& [name, value] : metadata) {
            context_.AddMetadata(name, value);
        }
        context_.set_deadline(std::chrono::system_clock::now() + life);
    }

    void Begin(meta::MetaService::Stub& stub)
    {
        stub.async()->PublishStream(&context_, this);
        AddHold();
        StartRead(&reply_);
        StartCall();
    }

    // Called once, by the owning PublishStream going away: true once gRPC is done with the call
    // (within the bound). Otherwise the reactor is left to itself, to go in its OnDone.
    bool End(std::shared_ptr<Reactor>& owner, std::chrono::milliseconds bound)
    {
        context_.TryCancel();
        RemoveHold();
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, bound, [this] { return done_; })) {
            return true;
        }
        self_ = std::move(owner);
        return false;
    }

    grpc::Status Exchange(const meta::PutPublishRequest& request, meta::PutPublishReply& reply,
                          std::chrono::milliseconds timeout, bool& sent)
    {
        sent = false;
        const auto until = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex_);
        // The last request's write is done by the time its reply came, but its notice may lag.
        if (!wake_.wait_until(lock, until, [this] { return ended_ || broken_ || !writing_; })) {
            return Break(lock);
        }
        if (ended_ || broken_) {
            return Ended();
        }
        request_.CopyFrom(request);
        writing_ = true;
        sent = true;
        // gRPC may run callbacks on the calling thread: nothing of ours is locked while calling it.
        lock.unlock();
        StartWrite(&request_);
        lock.lock();
        if (!wake_.wait_until(lock, until, [this] { return ended_ || answered_; })) {
            return Break(lock);
        }
        if (!answered_) {
            return Ended();
        }
        reply.Swap(&reply_);
        answered_ = false;
        lock.unlock();
        StartRead(&reply_);
        return grpc::Status::OK;
    }

    bool Usable()
    {
        std::lock_guard lock(mutex_);
        return !ended_ && !broken_;
    }

    void OnWriteDone(bool ok) override
    {
        std::lock_guard lock(mutex_);
        writing_ = false;
        ended_ = ended_ || !ok;
        wake_.notify_all();
    }

    void OnReadDone(bool ok) override
    {
        std::lock_guard lock(mutex_);
        answered_ = ok;
        ended_ = ended_ || !ok;
        wake_.notify_all();
    }

    void OnDone(const grpc::Status&) override
    {
        std::shared_ptr<Reactor> keep;  // an abandoned reactor goes with this, after the lock
        std::lock_guard lock(mutex_);
        done_ = true;
        keep = std::move(self_);
        wake_.notify_all();
    }

private:
    static grpc::Status Ended()
    {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "publish stream ended");
    }

    grpc::Status Break(std::unique_lock<std::mutex>& lock)
    {
        broken_ = true;
        lock.unlock();
        context_.TryCancel();
        return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no reply on the publish stream in time");
    }

    grpc::ClientContext context_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<Reactor> self_;  // set only when End gave up waiting
    meta::PutPublishRequest request_;
    meta::PutPublishReply reply_;
    bool writing_ = false;
    bool answered_ = false;
    bool broken_ = false;
    bool ended_ = false;
    bool done_ = false;
};

PublishStream::PublishStream(meta::MetaService::Stub& stub, const Metadata& metadata,
                             std::chrono::milliseconds life)
    : reactor_(std::make_shared<Reactor>(metadata, life))
{
    reactor_->Begin(stub);
}

PublishStream::~PublishStream()
{
    // A cancelled call ends at once; the bound only guards against a stuck library.
    if (!reactor_->End(reactor_, std::chrono::seconds(5))) {
        HLOG_ERROR("publish stream not finished 5 s after its cancellation: left to end by itself");
    }
}

grpc::Status PublishStream::Exchange(const meta::PutPublishRequest& request, meta::PutPublishReply& reply,
                                     std::chrono::milliseconds timeout, bool& sent)
{
    return reactor_->Exchange(request, reply, timeout, sent);
}

bool PublishStream::Usable() const { return reactor_->Usable(); }

}  // namespace hoard::client
