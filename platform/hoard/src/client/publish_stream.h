// PublishStream: the client's end of one publish stream to the meta service. One exchange at a
// time: a request goes out, and the caller waits for its reply at most the given time, polling
// the stream's own completion queue on its own thread (no hand-over between threads). A stream
// that failed or missed a reply in time is cancelled and answers nothing more; the caller opens
// another. Not thread-safe: callers serialise their use (MetaChannel does).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "support/meta_proto.h"

namespace hoard::client {

class PublishStream {
public:
    using Metadata = std::vector<std::pair<std::string, std::string>>;
    // Starts the stream on stub, with metadata (the client's registration) that the service
    // checks every request against. The stream lives at most life: past it gRPC ends it.
    PublishStream(meta::MetaService::Stub& stub, const Metadata& metadata, std::chrono::milliseconds life);
    // Cancels the stream and waits (bounded) for gRPC to give back its operations.
    ~PublishStream();
    PublishStream(const PublishStream&) = delete;
    PublishStream& operator=(const PublishStream&) = delete;

    // The status of one exchange. Not OK: the stream is over; sent tells whether the request
    // went out at all (false: the stream had ended before, so the service never saw it).
    grpc::Status Exchange(const meta::PutPublishRequest& request, meta::PutPublishReply& reply,
                          std::chrono::milliseconds timeout, bool& sent);
    // False once the stream has failed or missed a reply.
    bool Usable() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace hoard::client
