#include "client/publish_stream.h"

#include <condition_variable>
#include <mutex>
#include <string>


namespace hoard::client {

// gRPC calls the reactor on its own threads; the reactor keeps itself alive until OnDone, so a
// PublishStream may go away while gRPC still finishes the call.
class PublishStream::Reactor final : public grpc::ClientBidiReactor<meta::PutPublishRequest, meta::PutPublishReply> {
public:
    Reactor(const Metadata& metadata, std::chrono::milliseconds life)
    {
        for (const auto& [name, value] : metadata) {
            context_.AddMetadata(name, value);
        }
        context_.set_deadline(std::chrono::system_clock::now() + life);
    }

    void Begin(meta::MetaService::Stub& stub, std::shared_ptr<Reactor> self)
    {
        self_ = std::move(self);
        stub.async()->PublishStream(&context_, this);
        StartCall();
    }

    grpc::Status Exchange(const meta::PutPublishRequest& request, meta::PutPublishReply& reply,
                          std::chrono::milliseconds timeout, bool& sent)
    {
        sent = false;
        const auto until = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex_);
        // The last request's write is done by the time its reply came, but its notice may lag.
        if (!wake_.wait_until(lock, until, [this] { return done_ || broken_ || !writing_; })) {
            return Break(lock);
        }
        if (done_ || broken_) {
            return Ended();
        }
        request_.CopyFrom(request);
        answered_ = false;
        writing_ = true;
        sent = true;
        // gRPC may run callbacks on the calling thread: nothing of ours is locked while calling it.
        lock.unlock();
        StartRead(&reply_);
        StartWrite(&request_);
        lock.lock();
        if (!wake_.wait_until(lock, until, [this] { return done_ || answered_; })) {
            return Break(lock);
        }
        if (!answered_) {
            return Ended();
        }
        reply.Swap(&reply_);
        return grpc::Status::OK;
    }

    bool Usable()
    {
        std::lock_guard lock(mutex_);
        return !done_ && !broken_;
    }

    void Cancel() { context_.TryCancel(); }

    void OnWriteDone(bool) override
    {
        std::lock_guard lock(mutex_);
        writing_ = false;
        wake_.notify_all();
    }

    void OnReadDone(bool ok) override
    {
        std::lock_guard lock(mutex_);
        answered_ = ok;
        wake_.notify_all();
    }

    void OnDone(const grpc::Status& status) override
    {
        std::shared_ptr<Reactor> keep;  // released last: it may hold the only reference
        std::lock_guard lock(mutex_);
        keep = std::move(self_);
        done_ = true;
        final_ = status;
        wake_.notify_all();
    }

private:
    // Called with mutex_ held and done_ or broken_ set.
    grpc::Status Ended() const
    {
        if (done_ && !final_.ok()) {
            return final_;
        }
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "publish stream ended without a reply");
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
    std::shared_ptr<Reactor> self_;
    meta::PutPublishRequest request_;
    meta::PutPublishReply reply_;
    bool writing_ = false;
    bool answered_ = false;
    bool broken_ = false;
    bool done_ = false;
    grpc::Status final_;
};

PublishStream::PublishStream(meta::MetaService::Stub& stub, const Metadata& metadata,
                             std::chrono::milliseconds life)
    : reactor_(std::make_shared<Reactor>(metadata, life))
{
    reactor_->Begin(stub, reactor_);
}

PublishStream::~PublishStream() { reactor_->Cancel(); }

grpc::Status PublishStream::Exchange(const meta::PutPublishRequest& request, meta::PutPublishReply& reply,
                                     std::chrono::milliseconds timeout, bool& sent)
{
    return reactor_->Exchange(request, reply, timeout, sent);
}

bool PublishStream::Usable() const { return reactor_->Usable(); }

}  // namespace hoard::client
