/*
 * Decides, before the meta service starts, how it admits callers, and then enforces the secret
 * mode while it runs. PlanAdmission picks mutual TLS, a configured secret, open admission or a
 * self-drawn loopback secret, in that order of precedence. Admission hands out single-use nonces
 * from Challenge. AdmitRegistration consumes them under mutex_ while checking the registration's
 * proof against secret_. Refusals are logged through a throttle.
 */
#include "meta/admission.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "dataplane/endpoint.h"
#include "support/clock.h"
#include "support/cluster_secret.h"
#include "support/log.h"
#include "support/registration_proof.h"

namespace hoard::meta {
namespace {

constexpr size_t kNonceBytes = 16;

// Takes host by value so the brackets of an IPv6 literal can be stripped from the copy, so "[::1]"
// is tested as "::1".
bool LoopbackListen(std::string host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return IsLoopbackHost(host);
}

}  // namespace

int32_t PlanAdmission(const hrd_meta_service_config_t& config, const std::string& host, AdmissionPlan& plan)
{
    plan = AdmissionPlan{};
    // Mutual TLS wins over everything else: the secret file, HOARD_META_INSECURE and the loopback
    // test are not looked at.
    if (config.tls_enable && config.tls_ca_path[0] != '\0') {
        plan.mode = AdmissionMode::kCertificate;
        return HRD_OK;
    }
    const std::string file = ConfiguredSecretFile();
    if (!file.empty()) {
        // The mode stays the default kSecret with the file's secret loaded. A file that cannot be
        // loaded stops the service rather than falling back to any other mode.
        return LoadConfiguredSecret(file, plan.secret) ? HRD_OK : HRD_ERR_INVALID_ARGUMENT;
    }
    if (InsecureAllowed()) {
        plan.mode = AdmissionMode::kOpen;
        return HRD_OK;
    }
    // On loopback with nothing configured the plan stays kSecret and leaves the secret to be drawn
    // by the service itself.
    if (LoopbackListen(host)) {
        plan.auto_secret = true;
        return HRD_OK;
    }
    HLOG_ERROR("meta service on %s would admit any host: give it a cluster secret (%s=<file>, the same file for "
               "its clients; hoard-meta-service --cluster-secret-file) or TLS with client certificates "
               "(tls_enable with tls_ca_path), or set %s=1 on a trusted network",
               host.c_str(), kClusterSecretFileEnv, kMetaInsecureEnv);
    return HRD_ERR_INVALID_ARGUMENT;
}

void Admission::SetSecret(const std::string& secret)
{
    std::lock_guard lock(mutex_);
    OPENSSL_cleanse(secret_.data(), secret_.size());
    secret_ = secret;
}

void Admission::Challenge(RegisterChallengeReply& reply)
{
    reply.set_status(HRD_OK);
    if (mode_ != AdmissionMode::kSecret) {
        reply.set_proof_needed(false);
        return;
    }
    unsigned char drawn[kNonceBytes];
    if (RAND_bytes(drawn, sizeof drawn) != 1) {
        HLOG_ERROR("no random bytes for a registration nonce");
        reply.set_status(HRD_ERR_INTERNAL);
        return;
    }
    std::string nonce(reinterpret_cast<const char*>(drawn), sizeof drawn);
    const uint64_t now = NowMs();
    {
        std::lock_guard lock(mutex_);
        // Pops from the front while the queue is full, its oldest nonce was already spent (erased
        // from nonces_ by AdmitRegistration) or has expired. count is tested first so that
        // nonces_[] never inserts. With 4096 waiting, the oldest goes even if it is still live.
        while (!order_.empty() && (order_.size() >= kMaxNonces || nonces_.count(order_.front()) == 0 ||
                                   nonces_[order_.front()] <= now)) {
            nonces_.erase(order_.front());
            order_.pop_front();
        }
        nonces_[nonce] = now + kNonceLifeMs;
        order_.push_back(nonce);
    }
    reply.set_proof_needed(true);
    reply.set_nonce(std::move(nonce));
}

bool Admission::AdmitRegistration(const RegisterClientRequest& request, const std::string& peer)
{
    if (mode_ != AdmissionMode::kSecret) {
        return true;
    }
    bool fresh = false;
    std::string secret;
    {
        std::lock_guard lock(mutex_);
        auto it = nonces_.find(request.nonce());
        if (it != nonces_.end()) {
            fresh = it->second > NowMs();
            nonces_.erase(it);  // used once, proven or not; order_ drops it later
        }
        secret = secret_;
    }
    // The secret was copied under the lock so the proof is checked without holding it. An empty
    // secret (SetSecret not yet called) refuses every registration.
    const bool proven = fresh && !secret.empty() && RegistrationProven(secret, request);
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!proven) {
        // The message is chosen in this order: no proof at all, a live nonce with a bad proof,
        // then an unknown, spent or expired nonce.
        Refused(request.proof().empty() ? "RegisterClient without a proof of the cluster secret"
                : fresh                 ? "RegisterClient with a wrong proof of the cluster secret"
                                        : "RegisterClient with an unknown or spent nonce",
                peer);
    }
    return proven;
}

void Admission::RefusedAnonymous(const char* method, const std::string& peer)
{
    Refused((std::string(method) + " naming no client").c_str(), peer);
}

void Admission::Refused(const char* what, const std::string& peer)
{
    uint64_t unlogged = 0;
    // refusals_ decides whether a line may go out now and how many refusals went unlogged before
    // it. A refusal it holds back is dropped without a line of its own.
    if (!refusals_.Admit(NowMs(), unlogged)) {
        return;
    }
    const std::string since =
        unlogged == 0 ? std::string() : "; " + std::to_string(unlogged) + " more refused since the last line";
    HLOG_WARN("%s from %s refused: not admitted to this cluster%s", what, peer.c_str(), since.c_str());
}

}  // namespace hoard::meta
