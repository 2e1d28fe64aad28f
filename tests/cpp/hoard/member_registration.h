// Registration as the store's client does it, for tests that talk to the meta service through a
// bare stub: a challenge, then RegisterClient with the proof of a cluster secret (by default the
// service's own secret for this user, which a service on loopback keeps in its file).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <grpcpp/grpcpp.h>

#include "support/cluster_secret.h"
#include "support/meta_proto.h"
#include "support/registration_proof.h"

namespace hoard_test {

// The loopback service's own secret for this user; empty when there is none.
inline std::string ServiceSecret(uint16_t port)
{
    std::string secret;
    std::string why;
    return hoard::ReadAutoSecret(port, secret, why) ? secret : std::string();
}

// Asks stub for a nonce and registers with request, proven with secret (none when empty).
// request keeps the nonce and proof it was sent with.
inline grpc::Status RegisterWithSecret(hoard::meta::MetaService::Stub& stub, const std::string& secret,
                                       hoard::meta::RegisterClientRequest& request,
                                       hoard::meta::RegisterClientReply& reply)
{
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
    grpc::ClientContext ask_context;
    ask_context.set_deadline(deadline);
    hoard::meta::RegisterChallengeReply challenge;
    grpc::Status status = stub.RegisterChallenge(&ask_context, hoard::meta::RegisterChallengeRequest(), &challenge);
    if (!status.ok()) {
        return status;
    }
    request.set_nonce(challenge.nonce());
    if (!secret.empty()) {
        request.set_proof(hoard::RegistrationProof(secret, request));
    }
    grpc::ClientContext context;
    context.set_deadline(deadline);
    return stub.RegisterClient(&context, request, &reply);
}

}  // namespace hoard_test
