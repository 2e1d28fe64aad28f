// PublishStreamReactor: the service's end of one client's publish stream. Each request read is
// handed to the handler on gRPC's own thread (no hand-over to a worker), its reply written, and
// only then the next request read: one request in flight per stream. A handler's refusal ends
// the stream with that status. End() closes the stream from another thread (service stopping).
#pragma once

#include <functional>
#include <mutex>

#include <grpcpp/grpcpp.h>

#include "support/meta_proto.h"

namespace hoard::meta {

class PublishStreamReactor final : public grpc::ServerBidiReactor<PutPublishRequest, PutPublishReply> {
public:
    using Handler = std::function<grpc::Status(const PutPublishRequest&, PutPublishReply&)>;
    // done is called once gRPC is finished with the stream, just before the reactor deletes itself.
    PublishStreamReactor(Handler handler, std::function<void(PublishStreamReactor*)> done);

    void Start();
    // Ends the stream with this status unless it has ended already. A request being handled
    // still completes in the store first (End waits for it); its reply is not sent, so the client
    // counts it failed, as after any lost reply.
    void End(const grpc::Status& status);

    void OnReadDone(bool ok) override;
    void OnWriteDone(bool ok) override;
    void OnDone() override;

private:
    void FinishLocked(const grpc::Status& status);

    Handler handler_;
    std::function<void(PublishStreamReactor*)> done_;
    std::mutex mutex_;  // orders End against the callbacks: nothing starts after Finish
    bool finished_ = false;
    PutPublishRequest request_;
    PutPublishReply reply_;
};

}  // namespace hoard::meta
