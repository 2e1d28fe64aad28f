/*
 * Registers the client with the meta service in two calls. RegisterChallenge sends a fresh random
 * client nonce and learns whether a proof is needed. RegisterClient then carries the client's
 * identity and, when a proof was asked for, the service's nonce and a proof computed from the
 * cluster secret. The service must prove the secret before the client's proof is built.
 * RegisterWithService repeats the exchange at most once, and only when the service reports the
 * nonce expired.
 */
#include "client/registration.h"

#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "support/endpoint.h"
#include "support/cluster_secret.h"
#include "support/log.h"
#include "support/registration_proof.h"

namespace hoard::client {
namespace {

// Wipes the secret when it goes.
struct HeldSecret {
    std::string bytes;
    // OPENSSL_cleanse overwrites the bytes in a way the compiler does not drop. Being a
    // destructor, it runs on every return out of the block that holds the secret.
    ~HeldSecret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

int32_t Refuse(int32_t status, const std::string& why, std::string* failure)
{
    // With failure given, the reason goes only there and nothing is logged. Either way the status
    // comes back unchanged.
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
    // A configured file takes precedence: once it is set, the loopback secret is never tried, even
    // when loading the file fails.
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
    // The service's own secret is read, by its port, only when the address parses and names a
    // loopback host. Any other case ends in NOT_ADMITTED, with the read's reason appended when it
    // gave one.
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

namespace {

// One challenge and registration. expired: the service found the nonce too old (a retry may do);
// that refusal is reported only on the last attempt.
int32_t RegisterOnce(MetaChannel& channel, const ClientOptions& options, uint64_t token,
                     meta::RegisterClientReply& reply, bool last, bool& expired, std::string* failure)
{
    expired = false;
    const std::string address = channel.Address();
    meta::RegisterChallengeRequest ask;
    unsigned char own_nonce[kClientNonceBytes];
    // RAND_bytes returns 1 only on success; otherwise no challenge is sent.
    if (RAND_bytes(own_nonce, sizeof own_nonce) != 1) {
        return Refuse(HRD_ERR_INTERNAL, "no random bytes for the registration's nonce", failure);
    }
    ask.set_client_nonce(reinterpret_cast<const char*>(own_nonce), sizeof own_nonce);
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
    const bool secret_configured = !ConfiguredSecretFile().empty();
    // With TLS, or with no secret file configured, a challenge that asks no proof is accepted and
    // registration goes on without one.
    if (!challenge.proof_needed() && secret_configured && !options.tls) {
        // A service of this cluster asks for the proof: one that does not may be anyone's.
        return Refuse(HRD_ERR_NOT_ADMITTED,
                      "the meta service at " + address + " asks no proof of the cluster secret although " +
                          kClusterSecretFileEnv +
                          " is set: it is not a service of this cluster (or it admits anyone); not registering",
                      failure);
    }
    if (challenge.proof_needed()) {
        HeldSecret secret;
        std::string why;
        status = FindSecret(address, secret, why);
        if (status != HRD_OK) {
            return Refuse(status, why, failure);
        }
        // The service first: one that cannot prove the secret gets nothing (not even a proof).
        if (!ServiceProven(secret.bytes, ask.client_nonce(), challenge.nonce(), challenge.service_proof())) {
            return Refuse(HRD_ERR_NOT_ADMITTED,
                          "the meta service at " + address +
                              " did not prove that it knows the cluster secret: it is not a service of this "
                              "cluster, or its secret differs from this one (" + kClusterSecretFileEnv +
                              ", or the service's own secret file for this user)",
                          failure);
        }
        request.set_nonce(challenge.nonce());
        // The proof is computed from the request as filled so far, so it is set after every other
        // field, the nonce included.
        request.set_proof(RegistrationProof(secret.bytes, request));
    }
    status = channel.CallChecked(&meta::MetaService::Stub::RegisterClient, request, reply, "RegisterClient", failure);
    // On a first attempt an expired nonce returns quietly with expired set, so the caller retries
    // without a logged refusal. Only the last attempt reports it.
    if (status == HRD_ERR_NOT_ADMITTED && reply.nonce_expired()) {
        expired = true;
        if (!last) {
            return status;
        }
        return Refuse(status,
                      "the meta service at " + address +
                          " refused this client: its registration nonce expired before the registration reached "
                          "it (a slow network, or the service restarted)",
                      failure);
    }
    // Any other NOT_ADMITTED from RegisterClient is read as a refused proof. Other statuses pass
    // through as CallChecked gave them.
    if (status == HRD_ERR_NOT_ADMITTED) {
        return Refuse(status,
                      "the meta service at " + address +
                          " refused this client's proof of the cluster secret (" + kClusterSecretFileEnv +
                          ", or the service's own secret file for this user)",
                      failure);
    }
    return status;
}

}  // namespace

int32_t RegisterWithService(MetaChannel& channel, const ClientOptions& options, uint64_t token, meta::RegisterClientReply& reply,
                            std::string* failure)
{
    // An expired nonce is tried once more with a new one; the second answer stands.
    bool expired = false;
    const int32_t status = RegisterOnce(channel, options, token, reply, false, expired, failure);
    if (!expired) {
        return status;
    }
    // Nothing from the first answer remains in the reply the caller finally gets.
    reply.Clear();
    // The expired flag of this last attempt is not looked at: its status is returned as it stands.
    return RegisterOnce(channel, options, token, reply, true, expired, failure);
}

}  // namespace hoard::client
