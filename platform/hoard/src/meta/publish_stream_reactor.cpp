/*
 * Alternates reads and writes on one stream: Start reads a request, OnReadDone runs the handler
 * and writes its reply, and OnWriteDone reads the next request. Each step holds mutex_ and checks
 * finished_, so Finish is called once and no read or write starts after it.
 */
#include "meta/publish_stream_reactor.h"

#include <utility>

namespace hoard::meta {

PublishStreamReactor::PublishStreamReactor(Handler handler, std::function<void(PublishStreamReactor*)> done)
    : handler_(std::move(handler)), done_(std::move(done))
{
}

void PublishStreamReactor::Start()
{
    std::lock_guard lock(mutex_);
    if (!finished_) {
        StartRead(&request_);
    }
}

void PublishStreamReactor::End(const grpc::Status& status)
{
    std::lock_guard lock(mutex_);
    FinishLocked(status);
}

void PublishStreamReactor::FinishLocked(const grpc::Status& status)
{
    if (!finished_) {
        finished_ = true;
        Finish(status);
    }
}

void PublishStreamReactor::OnReadDone(bool ok)
{
    std::lock_guard lock(mutex_);
    if (finished_) {
        return;
    }
    if (!ok) {
        FinishLocked(grpc::Status::OK);  // the client closed its side
        return;
    }
    // reply_ is reused for every request, so clearing it keeps fields set by the previous handler
    // call from going out again.
    reply_.Clear();
    const grpc::Status status = handler_(request_, reply_);
    if (!status.ok()) {
        FinishLocked(status);
        return;
    }
    StartWrite(&reply_);
}

void PublishStreamReactor::OnWriteDone(bool ok)
{
    std::lock_guard lock(mutex_);
    if (finished_) {
        return;
    }
    if (!ok) {
        FinishLocked(grpc::Status(grpc::StatusCode::UNAVAILABLE, "publish stream broken"));
        return;
    }
    StartRead(&request_);
}

void PublishStreamReactor::OnDone()
{
    done_(this);
    delete this;
}

}  // namespace hoard::meta
