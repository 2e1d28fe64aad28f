#include "client/registration.h"

#include <unistd.h>

#include <openssl/crypto.h>

#include "dataplane/endpoint.h"
#include "support/cluster_secret.h"
#include "support/log.h"
#include "support/registration_proof.h"

namespace hoard::client {
namespace {

// Wipes the secret when it goes.
struct HeldSecret {
    std::string bytes;
    ~HeldSecret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

int32_t Refuse(int32_t status, const std::string& why, std::string* failure)
{
    if (failure != nullptr) {
        *failure = why;
    } else {
        HLOG_ERROR("%s", why.c_str());
    }
    return status;
}

// The cluster secret for the service at address; HRD_OK, or a status with why.
int32_t FindSecret(const std::string& address, HeldSecret& secret, std::string& why)
{
    const std::string file = ConfiguredSecretFile();
    if (!file.empty()) {
        if (!LoadConfiguredSecret(file, secret.bytes)) {
            why = std::string(kClusterSecretFileEnv) + " '" + file + "' is not usable (see the line before)";
            return HRD_ERR_INVALID_ARGUMENT;
        }
        return HRD_OK;
    }
    Endpoint endpoint;
    std::string reason;
    if (ParseEndpoint(address, endpoint, false, "meta service address") && IsLoopbackHost(endpoint.host) &&
        ReadAutoSecret(endpoint.port, secret.bytes, reason)) {
        return HRD_OK;
    }
    why = "the meta service at " + address + " admits only members of its cluster: set " + kClusterSecretFileEnv +
          " to the cluster's secret file, or use TLS with a client certificate" +
          (reason.empty() ? std::string() : " (its own secret for this user: " + reason + ")");
    return HRD_ERR_NOT_ADMITTED;
}

}  // namespace

int32_t RegisterWithService(MetaChannel& channel, const ClientOptions& options, uint64_t token, meta::RegisterClientReply& reply,
                            std::string* failure)
{
    meta::RegisterChallengeRequest ask;
    meta::RegisterChallengeReply challenge;
    int32_t status =
        channel.CallChecked(&meta::MetaService::Stub::RegisterChallenge, ask, challenge, "RegisterChallenge", failure);
    if (status != HRD_OK) {
        return status;
    }
    meta::RegisterClientRequest request;
    request.set_client_token(token);
    request.set_host_id(options.host_id);
    request.set_backend_id(options.backend_id);
    request.set_pid(static_cast<uint32_t>(getpid()));
    request.set_max_segment_size(options.max_segment_bytes);
    const std::string address = channel.Address();
    if (challenge.proof_needed()) {
        HeldSecret secret;
        std::string why;
        status = FindSecret(address, secret, why);
        if (status != HRD_OK) {
            return Refuse(status, why, failure);
        }
        request.set_nonce(challenge.nonce());
        request.set_proof(RegistrationProof(secret.bytes, request));
    }
    status = channel.CallChecked(&meta::MetaService::Stub::RegisterClient, request, reply, "RegisterClient", failure);
    if (status == HRD_ERR_NOT_ADMITTED) {
        return Refuse(status,
                      "the meta service at " + address +
                          " refused this client: its cluster secret differs from this one (" + kClusterSecretFileEnv +
                          ", or the service's own secret file for this user)",
                      failure);
    }
    return status;
}

}  // namespace hoard::client
