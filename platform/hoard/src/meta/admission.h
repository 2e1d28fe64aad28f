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
#include <deque>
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
    // How long a nonce may wait for its registration, and how many may wait at once (the oldest
    // go first: a flood of challenges costs bounded memory).
    static constexpr uint64_t kNonceLifeMs = 30000;
    static constexpr size_t kMaxNonces = 4096;

    explicit Admission(AdmissionMode mode) : mode_(mode) {}

    AdmissionMode mode() const { return mode_; }
    // The cluster secret (kSecret); until it is set every registration is refused.
    void SetSecret(const std::string& secret);

    void Challenge(RegisterChallengeReply& reply);
    // Whether request may register (its nonce is used up either way); a WARN line when not.
    bool AdmitRegistration(const RegisterClientRequest& request, const std::string& peer);
    // Whether a caller that names no client may be served (only one admitted by certificate).
    bool AdmitsAnonymous() const { return mode_ != AdmissionMode::kSecret; }
    // The WARN line for a refused call that named no client.
    void RefusedAnonymous(const char* method, const std::string& peer);

private:
    void Refused(const char* what, const std::string& peer);

    const AdmissionMode mode_;
    std::mutex mutex_;  // guards secret_, nonces_ and order_
    std::string secret_;
    std::unordered_map<std::string, uint64_t> nonces_;  // nonce -> expiry (ms)
    std::deque<std::string> order_;                      // nonces, oldest first
    LogThrottle refusals_{1000};
};

}  // namespace hoard::meta
