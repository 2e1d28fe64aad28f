// Admission: which callers the meta service takes for members of its cluster.
//
// - kCertificate: the service runs mutual TLS (tls_enable with tls_ca_path): a caller whose
//   certificate the handshake accepted is admitted; nothing else reaches the service.
// - kSecret: a caller registers only with a proof of the cluster secret over a nonce of the
//   service (RegisterChallenge, then RegisterClient: support/registration_proof.h); later calls
//   prove the client by its own secret. Calls naming no client are refused.
// - kOpen: anyone is admitted (HOARD_META_INSECURE=1).
//
// Refusals are answered HRD_ERR_NOT_ADMITTED and logged as WARN lines, at most one a second.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "hoard/hrd_records.h"
#include "support/log_throttle.h"
#include "support/meta_proto.h"

namespace hoard::meta {

enum class AdmissionMode { kOpen, kCertificate, kSecret };

// How a service is to admit, decided from its configuration and environment before it starts.
struct AdmissionPlan {
    AdmissionMode mode = AdmissionMode::kSecret;
    std::string secret;        // kSecret with a configured secret file
    bool auto_secret = false;  // kSecret on loopback with no configured secret: draws its own
};

// The plan for a service listening on host. HRD_OK, or HRD_ERR_INVALID_ARGUMENT after an ERROR line
// when the service may not start so: on an address other hosts reach with neither TLS client
// certificates nor a cluster secret (and no HOARD_META_INSECURE=1), or with a bad secret file.
int32_t PlanAdmission(const hrd_meta_service_config_t& config, const std::string& host, AdmissionPlan& plan);

class Admission {
public:
    // How long a nonce may wait for its registration. Nonces are stateless (an HMAC under a key
    // of this service over the time drawn and the caller's address): a flood of challenges costs
    // nothing and evicts no one's nonce. A nonce used by a proven registration is kept as spent
    // until it expires (at most kMaxSpent at once: only members can fill that).
    static constexpr uint64_t kNonceLifeMs = 30000;
    static constexpr size_t kMaxSpent = 65536;

    explicit Admission(AdmissionMode mode);

    AdmissionMode mode() const { return mode_; }
    // The cluster secret (kSecret); until it is set every registration is refused.
    void SetSecret(const std::string& secret);

    // peer: the caller's address as gRPC names it (the nonce is good from its host only).
    void Challenge(const RegisterChallengeRequest& request, const std::string& peer, RegisterChallengeReply& reply);

    enum class Verdict { kAdmitted, kRefused, kNonceExpired };
    // Whether request may register; a WARN line when not. kNonceExpired: the nonce is one of this
    // service's but too old or drawn for another address (a new challenge may do).
    Verdict AdmitRegistration(const RegisterClientRequest& request, const std::string& peer);
    // Whether a caller that names no client may be served (only one admitted by certificate).
    bool AdmitsAnonymous() const { return mode_ != AdmissionMode::kSecret; }
    // The WARN line for a refused call that named no client.
    void RefusedAnonymous(const char* method, const std::string& peer);

private:
    void Refused(const char* what, const std::string& peer);
    // The nonce of a challenge drawn at issued_ms with salt for peer's host.
    std::string Nonce(uint64_t issued_ms, const std::string& salt, const std::string& peer) const;

    const AdmissionMode mode_;
    std::string nonceKey_;  // drawn once: nonces of this service only
    std::mutex mutex_;      // guards secret_ and spent_
    std::string secret_;
    std::unordered_map<std::string, uint64_t> spent_;  // nonce -> expiry (ms)
    LogThrottle refusals_{1000};
};

}  // namespace hoard::meta
