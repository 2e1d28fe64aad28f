/*
 * Decides how the meta service admits callers and, in secret mode, runs the two-step registration.
 * PlanAdmission picks the mode before the service starts. Challenge then hands out nonces, and
 * AdmitRegistration checks a nonce and the proof of the secret made over it. A nonce is 8 bytes of
 * issue time, 16 random salt bytes and the first 16 bytes of an HMAC-SHA256, under a key drawn per
 * process, over a label, those 24 bytes and the caller's host. Checking one therefore recomputes
 * it instead of looking it up. Only nonces spent by proven registrations are remembered, in
 * spent_. spent_ and secret_ are shared by concurrent calls under mutex_, and each call copies the
 * secret out and wipes its copy after use.
 */
#include "service/admission.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "support/endpoint.h"
#include "support/clock.h"
#include "support/cluster_secret.h"
#include "support/log.h"
#include "support/registration_proof.h"

namespace hoard::meta {
namespace {

// A nonce: the time it was drawn, random salt, and a MAC of both and the caller's host.
constexpr size_t kIssuedBytes = 8;
constexpr size_t kSaltBytes = 16;
// Only 16 of the 32 HMAC-SHA256 bytes are kept, so a nonce is always 8 + 16 + 16 = 40 bytes.
constexpr size_t kNonceMacBytes = 16;

// The host part of a gRPC peer name ("ipv4:10.0.0.1:5000", "ipv6:[::1]:5000"): a client's
// challenge and registration may come over different connections.
std::string PeerHost(const std::string& peer)
{
    const size_t colon = peer.rfind(':');
    const size_t scheme = peer.find(':');
    return colon != std::string::npos && colon != scheme ? peer.substr(0, colon) : peer;
}

bool LoopbackListen(std::string host)
{
    // Strips one pair of brackets, so "[::1]" reaches IsLoopbackHost as "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return IsLoopbackHost(host);
}

}  // namespace

// Cases are tried in order: TLS with a CA path gives certificate mode; a configured secret file
// gives secret mode with that secret; HOARD_META_INSECURE gives open mode; a loopback host gives
// secret mode with auto_secret. Anything else fails.
int32_t PlanAdmission(const hrd_meta_service_config_t& config, const std::string& host, AdmissionPlan& plan)
{
    // The plan is reset first, so every path that does not set mode leaves the default kSecret.
    plan = AdmissionPlan{};
    // tls_enable without a CA path does not count: the handshake would not demand client
    // certificates.
    if (config.tls_enable && config.tls_ca_path[0] != '\0') {
        plan.mode = AdmissionMode::kCertificate;
        return HRD_OK;
    }
    const std::string file = ConfiguredSecretFile();
    if (!file.empty()) {
        // The mode stays the default kSecret; a file that cannot be loaded stops the start instead
        // of falling back to an open mode.
        return LoadConfiguredSecret(file, plan.secret) ? HRD_OK : HRD_ERR_INVALID_ARGUMENT;
    }
    if (InsecureAllowed()) {
        plan.mode = AdmissionMode::kOpen;
        return HRD_OK;
    }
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

Admission::Admission(AdmissionMode mode) : mode_(mode)
{
    // 32 random bytes become the HMAC key for every nonce this process issues and checks.
    unsigned char key[32];
    if (RAND_bytes(key, sizeof key) != 1) {
        // A key no one knows either way: without random bytes no nonce verifies (all refused).
        HLOG_ERROR("no random bytes for the registration nonces' key: registrations by secret will be refused");
        return;
    }
    nonceKey_.assign(reinterpret_cast<const char*>(key), sizeof key);
    // The stack copy is wiped, so the key lives only in nonceKey_.
    OPENSSL_cleanse(key, sizeof key);
}

void Admission::SetSecret(const std::string& secret)
{
    std::lock_guard lock(mutex_);
    // The old secret's bytes are overwritten before assignment, so they do not linger in freed
    // memory.
    OPENSSL_cleanse(secret_.data(), secret_.size());
    secret_ = secret;
}

std::string Admission::Nonce(uint64_t issued_ms, const std::string& salt, const std::string& peer) const
{
    std::string nonce(kIssuedBytes, '\0');
    for (size_t i = 0; i < kIssuedBytes; ++i) {
        // Little-endian. For example, issued_ms 0x0102 gives bytes 02 01 00 00 00 00 00 00, which
        // AdmitRegistration decodes back to 0x0102.
        nonce[i] = static_cast<char>((issued_ms >> (8 * i)) & 0xff);
    }
    nonce += salt;
    const std::string host = PeerHost(peer);
    // The label keeps this MAC distinct from any other HMAC made under the same key.
    std::string message = "hoard nonce v1";
    message += nonce;
    message += host;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // With an empty key, a failed HMAC or a short digest, the result is an empty string. Challenge
    // answers that as HRD_ERR_INTERNAL, and AdmitRegistration sees a length mismatch, so the nonce
    // is never taken as its own.
    if (nonceKey_.empty() ||
        HMAC(EVP_sha256(), nonceKey_.data(), static_cast<int>(nonceKey_.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size) == nullptr ||
        size < kNonceMacBytes) {
        return {};
    }
    nonce.append(reinterpret_cast<const char*>(digest), kNonceMacBytes);
    return nonce;
}

void Admission::Challenge(const RegisterChallengeRequest& request, const std::string& peer,
                          RegisterChallengeReply& reply)
{
    reply.set_status(HRD_OK);
    // Certificate and open modes need no proof: the reply carries no nonce.
    if (mode_ != AdmissionMode::kSecret) {
        reply.set_proof_needed(false);
        return;
    }
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) {
        HLOG_ERROR("no random bytes for a registration nonce");
        reply.set_status(HRD_ERR_INTERNAL);
        return;
    }
    std::string nonce = Nonce(NowMs(), std::string(reinterpret_cast<const char*>(salt), sizeof salt), peer);
    if (nonce.empty()) {
        reply.set_status(HRD_ERR_INTERNAL);
        return;
    }
    // The secret is copied under the lock so that ServiceProof runs without holding mutex_.
    std::string secret;
    {
        std::lock_guard lock(mutex_);
        secret = secret_;
    }
    // The service proves itself only over a client nonce of exactly kClientNonceBytes and only
    // once a secret is set; otherwise the reply still carries the nonce but no service proof.
    if (request.client_nonce().size() == kClientNonceBytes && !secret.empty()) {
        reply.set_service_proof(ServiceProof(secret, request.client_nonce(), nonce));
    }
    OPENSSL_cleanse(secret.data(), secret.size());
    reply.set_proof_needed(true);
    reply.set_nonce(std::move(nonce));
}

Admission::Verdict Admission::AdmitRegistration(const RegisterClientRequest& request, const std::string& peer)
{
    if (mode_ != AdmissionMode::kSecret) {
        return Verdict::kAdmitted;
    }
    const std::string& nonce = request.nonce();
    // Ours when its MAC is right for its time and salt and the caller's host; fresh when younger
    // than its life.
    bool ours = false;
    bool fresh = false;
    const uint64_t now = NowMs();
    // Exactly 40 bytes; any other length is never decoded and ends as "a nonce this service never
    // drew".
    const bool wellFormed = nonce.size() == kIssuedBytes + kSaltBytes + kNonceMacBytes;
    if (wellFormed) {
        uint64_t issued = 0;
        for (size_t i = 0; i < kIssuedBytes; ++i) {
            issued |= static_cast<uint64_t>(static_cast<unsigned char>(nonce[i])) << (8 * i);
        }
        // The salt is taken from the nonce, but the host comes from the current peer, so a nonce
        // drawn for another host fails the comparison.
        const std::string expected = Nonce(issued, nonce.substr(kIssuedBytes, kSaltBytes), peer);
        // CRYPTO_memcmp compares in constant time, so the MAC cannot be guessed byte by byte from
        // response times.
        ours = expected.size() == nonce.size() && CRYPTO_memcmp(expected.data(), nonce.data(), nonce.size()) == 0;
        // issued <= now keeps the unsigned subtraction from wrapping for a future time. With
        // issued 1000 and now 31000, the difference is 30000, which is not below kNonceLifeMs, so
        // the nonce is no longer fresh.
        fresh = ours && issued <= now && now - issued < kNonceLifeMs;
    }
    std::string secret;
    {
        std::lock_guard lock(mutex_);
        secret = secret_;
    }
    // The secret check runs only on a fresh nonce; an empty secret refuses every registration.
    const bool proven = fresh && !secret.empty() && RegistrationProven(secret, request);
    OPENSSL_cleanse(secret.data(), secret.size());
    bool spent = false;
    if (proven) {
        std::lock_guard lock(mutex_);
        // Expired entries are purged before the checks below, so the cap counts only nonces that
        // could still be fresh.
        for (auto it = spent_.begin(); it != spent_.end();) {
            it = it->second <= now ? spent_.erase(it) : std::next(it);
        }
        // A full table refuses like a reused nonce rather than forgetting a live entry.
        spent = spent_.count(nonce) != 0 || spent_.size() >= kMaxSpent;
        if (!spent) {
            // An entry expires at now + kNonceLifeMs, which is never earlier than the nonce itself
            // stops being fresh, so a nonce cannot be replayed while it is still fresh.
            spent_[nonce] = now + kNonceLifeMs;
        }
    }
    if (proven && !spent) {
        return Verdict::kAdmitted;
    }
    // Well formed but not fresh: drawn too long ago, by an earlier run, or for another address.
    const bool stale = !fresh && wellFormed;
    // A missing proof is reported first, whatever the state of the nonce.
    Refused(request.proof().empty() ? "RegisterClient without a proof of the cluster secret"
            : spent                 ? "RegisterClient with a nonce spent by another registration"
            : fresh                 ? "RegisterClient with a wrong proof of the cluster secret"
            : stale ? "RegisterClient with an expired nonce (or one drawn by an earlier run or for another address)"
                    : "RegisterClient with a nonce this service never drew",
            peer);
    // kNonceExpired tells the client that a new challenge may succeed; other refusals will not be
    // fixed by retrying.
    return stale ? Verdict::kNonceExpired : Verdict::kRefused;
}

void Admission::RefusedAnonymous(const char* method, const std::string& peer)
{
    Refused((std::string(method) + " naming no client").c_str(), peer);
}

void Admission::Refused(const char* what, const std::string& peer)
{
    uint64_t unlogged = 0;
    // When a line is suppressed, the refusal is still counted, and the next line that is logged
    // reports how many were held back.
    if (!refusals_.Admit(NowMs(), unlogged)) {
        return;
    }
    const std::string since =
        unlogged == 0 ? std::string() : "; " + std::to_string(unlogged) + " more refused since the last line";
    HLOG_WARN("%s from %s refused: not admitted to this cluster%s", what, peer.c_str(), since.c_str());
}

}  // namespace hoard::meta
