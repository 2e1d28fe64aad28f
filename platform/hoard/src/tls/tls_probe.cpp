/*
 * Explains a failed TLS connection to the meta service by repeating it with OpenSSL. ProbeTls
 * dials with a non-blocking socket under one deadline, builds a client context from the
 * TlsMaterial and drives SSL_connect. When the handshake succeeds, it also reads one byte, because
 * under TLS 1.3 a refused client certificate only shows after the handshake. HandshakeCause,
 * VerifyCause and ClientCertificateCause turn each failure into text. With no material, the probe
 * only learns whether the service presents a certificate, through the SeenCertificate verify
 * callback and a flag shared via the SSL app data.
 */
#include "tls/tls_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>

#include "support/clock.h"

namespace hoard {
namespace {

struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Owns a descriptor and closes it when one is set, so any candidate that Dial does not keep is
// closed when it goes out of scope.
class Socket {
public:
    ~Socket()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    int fd = -1;
};

// Milliseconds left for poll, or 0 once the deadline has passed: deadline 1500 at now 1200 gives
// 300.
int RemainingMs(uint64_t deadline)
{
    const uint64_t now = NowMs();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

// An EINTR polls again with the time then left; a timeout or any other error gives false, and a
// positive count counts as ready even when it reports an error or a hang-up.
bool Wait(int fd, short events, uint64_t deadline)
{
    for (;;) {
        pollfd waiter{fd, events, 0};
        const int n = poll(&waiter, 1, RemainingMs(deadline));
        if (n > 0) {
            return true;
        }
        if (n == 0 || errno != EINTR) {
            return false;
        }
    }
}

// A non-blocking connection to endpoint; false when none came up before the deadline.
bool Dial(const Endpoint& endpoint, uint64_t deadline, Socket& socket)
{
    // ai_family is left unspecified, so both IPv4 and IPv6 addresses of the host are tried, in the
    // resolver's order.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(endpoint.host.c_str(), std::to_string(endpoint.port).c_str(), &hints, &found) != 0) {
        return false;
    }
    bool connected = false;
    for (addrinfo* a = found; a != nullptr && !connected; a = a->ai_next) {
        Socket candidate;
        candidate.fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (candidate.fd < 0) {
            continue;
        }
        // A connect still in progress is waited for with POLLOUT, and its outcome is read from
        // SO_ERROR below, because a failed connection also becomes writable.
        if (connect(candidate.fd, a->ai_addr, a->ai_addrlen) != 0 &&
            (errno != EINPROGRESS || !Wait(candidate.fd, POLLOUT, deadline))) {
            continue;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(candidate.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            // The swap gives socket the connected descriptor and leaves candidate with socket's
            // old one (-1 on a fresh Socket), which candidate's destructor then closes.
            std::swap(socket.fd, candidate.fd);
            connected = true;
        }
    }
    freeaddrinfo(found);
    return connected;
}

// Adds each PEM certificate of material.ca to the context's trust store, stopping at the first
// read that fails. When a certificate is given, it then sets the first one as the leaf, the rest
// as the chain, and the key.
bool UseMaterial(SSL_CTX* ctx, const TlsMaterial& material)
{
    Bio ca(BIO_new_mem_buf(material.ca.data(), static_cast<int>(material.ca.size())));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    while (ca) {
        X509* cert = PEM_read_bio_X509(ca.get(), nullptr, nullptr, nullptr);
        if (cert == nullptr) {
            break;
        }
        // X509_STORE_add_cert takes its own reference, so the parsed copy is freed here.
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    ERR_clear_error();
    if (material.cert.empty()) {
        return true;
    }
    Bio chain(BIO_new_mem_buf(material.cert.data(), static_cast<int>(material.cert.size())));
    X509* leaf = chain ? PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr) : nullptr;
    if (leaf == nullptr || SSL_CTX_use_certificate(ctx, leaf) != 1) {
        X509_free(leaf);
        return false;
    }
    X509_free(leaf);
    while (X509* more = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
        // SSL_CTX_add_extra_chain_cert takes ownership only on success, so the certificate is
        // freed here only when that call fails.
        if (SSL_CTX_add_extra_chain_cert(ctx, more) != 1) {
            X509_free(more);
        }
    }
    ERR_clear_error();
    Bio key_pem(BIO_new_mem_buf(material.key.data(), static_cast<int>(material.key.size())));
    EVP_PKEY* key = key_pem ? PEM_read_bio_PrivateKey(key_pem.get(), nullptr, nullptr, nullptr) : nullptr;
    const bool used = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    return used;
}

// Groups X509 verify codes by what must change: a certificate that has expired or is not valid
// yet, a chain not rooted in tls_ca_path, or a name that does not match endpoint.host; other codes
// get OpenSSL's own text.
std::string VerifyCause(long result, const Endpoint& endpoint)
{
    switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "the meta service's certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "the meta service's certificate is not valid yet";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return "unknown CA: the meta service's certificate is not signed by a CA of tls_ca_path";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "the meta service's certificate is not for " + endpoint.host;
    default:
        return std::string("the meta service's certificate is not trusted: ") + X509_verify_cert_error_string(result);
    }
}

// The cause of a failed handshake or read, or empty when it says nothing about TLS.
std::string HandshakeCause(SSL* ssl, int ssl_error, const TlsMaterial& material, const Endpoint& endpoint)
{
    // Only the last queued error is read, and its reason is used only when it comes from the SSL
    // library, so another library's reason codes are not taken for SSL ones.
    const unsigned long error = ERR_peek_last_error();
    const int reason = ERR_GET_LIB(error) == ERR_LIB_SSL ? ERR_GET_REASON(error) : 0;
    const long verify = SSL_get_verify_result(ssl);
    // A failed check of the service's certificate is explained by the stored verify result rather
    // than by the generic reason.
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED && verify != X509_V_OK) {
        return VerifyCause(verify, endpoint);
    }
    switch (reason) {
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        return material.cert.empty() ? "no client certificate: the meta service requires one (tls_cert_path, "
                                       "tls_key_path)"
                                     : "the meta service wants a client certificate and did not take this one";
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        return material.cert.empty() ? "no client certificate: the meta service requires one (tls_cert_path, "
                                       "tls_key_path), or it offers no cipher in common"
                                     : "the meta service ended the handshake (no cipher or version in common)";
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        return "the meta service does not trust this client's certificate (unknown CA: not signed by its "
               "tls_ca_path)";
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        return "the meta service refused this client's certificate: expired";
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        return "the meta service does not speak TLS (tls_enable is off there?)";
    default:
        break;
    }
    // No SSL reason, a closed socket or EOF, and no certificate received: the peer hung up before
    // it showed a certificate.
    if (reason == 0 && (ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN) &&
        SSL_get0_peer_certificate(ssl) == nullptr) {
        return "the meta service does not speak TLS (it closed the connection at the handshake)";
    }
    if (reason != 0) {
        const char* text = ERR_reason_error_string(error);
        return std::string("TLS handshake failed: ") + (text != nullptr ? text : "unknown reason");
    }
    // Empty makes ProbeTls report the failure as kUnreachable.
    return {};
}

// Why a service that took the handshake closed the connection at once: with TLS 1.3 it judges
// the client's certificate after the client's side of the handshake, and gRPC closes without an
// alert. Judged here by the client's own certificate against its CA (the cluster's).
std::string ClientCertificateCause(SSL* ssl, const TlsMaterial& material)
{
    if (material.cert.empty()) {
        return "no client certificate: the meta service requires one (tls_cert_path, tls_key_path)";
    }
    // The leaf is checked against the trust store alone, with no chain passed. If the check
    // context cannot be built, verdict stays X509_V_OK and the generic message is given.
    X509* own = SSL_get_certificate(ssl);
    X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
    X509_STORE_CTX* check = X509_STORE_CTX_new();
    int verdict = X509_V_OK;
    if (own != nullptr && check != nullptr && X509_STORE_CTX_init(check, store, own, nullptr) == 1 &&
        X509_verify_cert(check) != 1) {
        verdict = X509_STORE_CTX_get_error(check);
    }
    X509_STORE_CTX_free(check);
    ERR_clear_error();
    switch (verdict) {
    case X509_V_OK:
        return "the meta service closed the connection after the handshake: it did not accept this client's "
               "certificate";
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "the meta service refused this client's certificate: expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "the meta service refused this client's certificate: not valid yet";
    default:
        return "the meta service does not trust this client's certificate (unknown CA: not signed by tls_ca_path; " +
               std::string(X509_verify_cert_error_string(verdict)) + ")";
    }
}

// Without TLS of its own, the probe only wants to know whether the service answers with a
// certificate: once it does, the connection is closed under OpenSSL (its descriptor now names
// /dev/null, so the alert it sends goes nowhere and raises no SIGPIPE) and the handshake ends
// there; the service sees a peer that left mid-handshake, not a refused certificate.
int SeenCertificate(int, X509_STORE_CTX* store)
{
    // The store context's ex data at the SSL index is how a verify callback reaches its
    // connection.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl != nullptr) {
        if (auto* seen = static_cast<bool*>(SSL_get_app_data(ssl)); seen != nullptr) {
            *seen = true;
        }
        const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (sink >= 0) {
            // dup3 puts /dev/null at the socket's descriptor number, which closes the socket
            // there, so whatever OpenSSL writes next goes to /dev/null.
            dup3(sink, SSL_get_fd(ssl), O_CLOEXEC);
            close(sink);
        }
    }
    // Returning 0 rejects the certificate, so SSL_connect fails; in this case ProbeTls goes by the
    // flag, not by that result.
    return 0;
}

// Runs step (SSL_connect or SSL_read) until it finishes or the deadline passes; its last result,
// or 0 with *timed_out when time ran out.
template <typename Step>
int Drive(SSL* ssl, int fd, uint64_t deadline, Step step, bool& timed_out)
{
    // Any result above 0 ends at once, and WANT_READ or WANT_WRITE waits for the socket and
    // retries. Every other result is returned for the caller to pass to SSL_get_error.
    timed_out = false;
    for (;;) {
        const int result = step();
        if (result > 0) {
            return result;
        }
        const int error = SSL_get_error(ssl, result);
        const short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0) {
            return result;
        }
        if (!Wait(fd, events, deadline)) {
            timed_out = true;
            return 0;
        }
    }
}

}  // namespace

TlsProbeResult ProbeTls(const Endpoint& endpoint, const TlsMaterial* material, uint32_t timeout_ms)
{
    TlsProbeResult out;
    // One deadline covers the dial, the handshake and the read, so timeout_ms bounds the whole
    // probe.
    const uint64_t deadline = NowMs() + timeout_ms;
    Socket socket;
    if (!Dial(endpoint, deadline, socket)) {
        out.cause = "no connection";
        return out;
    }
    ERR_clear_error();
    Ctx ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        ERR_clear_error();
        out.cause = "no TLS context";
        return out;
    }
    if (material != nullptr) {
        if (!UseMaterial(ctx.get(), *material)) {
            ERR_clear_error();
            out.cause = "the client's certificate or key cannot be used";
            return out;
        }
        // SSL_VERIFY_PEER with no callback makes a bad service certificate end the handshake with
        // CERTIFICATE_VERIFY_FAILED, which HandshakeCause looks for.
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, &SeenCertificate);
    }
    Ssl ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), socket.fd) != 1) {
        ERR_clear_error();
        out.cause = "no TLS connection object";
        return out;
    }
    bool certificate_seen = false;
    // SeenCertificate writes through this address, which is only used during the SSL_connect
    // below.
    SSL_set_app_data(ssl.get(), &certificate_seen);
    if (material != nullptr) {
        // in6_addr is large enough for either family; only whether the parse worked is used.
        in6_addr ip{};
        const bool literal = inet_pton(AF_INET, endpoint.host.c_str(), &ip) == 1 ||
                             inet_pton(AF_INET6, endpoint.host.c_str(), &ip) == 1;
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
        // An IP literal is matched against the certificate's IP addresses and sends no SNI; a name
        // is matched as a hostname and sent as SNI.
        if (literal) {
            X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), 0);
            SSL_set_tlsext_host_name(ssl.get(), endpoint.host.c_str());
        }
    }
    bool timed_out = false;
    int result = Drive(ssl.get(), socket.fd, deadline, [&] { return SSL_connect(ssl.get()); }, timed_out);
    // Without material, kind is kRefused exactly when a certificate was seen or the handshake
    // completed; a timeout or any other failure reads as kFine.
    if (material == nullptr) {
        // A service that answers a client hello with a certificate speaks TLS.
        const bool speaks_tls = result > 0 || certificate_seen;
        ERR_clear_error();
        out.kind = speaks_tls ? TlsProbeResult::kRefused : TlsProbeResult::kFine;
        out.cause = speaks_tls ? "the meta service speaks TLS but this client's tls_enable is off" : "";
        return out;
    }
    if (timed_out) {
        ERR_clear_error();
        out.cause = "no answer to the TLS handshake in time";
        return out;
    }
    if (result <= 0) {
        out.cause = HandshakeCause(ssl.get(), SSL_get_error(ssl.get(), result), *material, endpoint);
        ERR_clear_error();
        // A failure with no TLS cause, such as a reset connection, counts as unreachable rather
        // than refused.
        out.kind = out.cause.empty() ? TlsProbeResult::kUnreachable : TlsProbeResult::kRefused;
        if (out.cause.empty()) {
            out.cause = "the connection failed during the handshake";
        }
        return out;
    }
    // With TLS 1.3 the service judges the client's certificate after the client's side of the
    // handshake is done: its refusal comes as the first thing read.
    char byte = 0;
    // A service that took the client sends its first frame at once; one that did not closes.
    result = Drive(ssl.get(), socket.fd, deadline, [&] { return SSL_read(ssl.get(), &byte, 1); }, timed_out);
    // A byte read or a timeout leaves cause empty, so the probe reports kFine; only a read that
    // fails or meets a close gets explained.
    if (!timed_out && result <= 0) {
        const int reason = ERR_GET_REASON(ERR_peek_last_error());
        // A TLS alert about the client's certificate is explained by HandshakeCause. A close with
        // no such alert is judged by ClientCertificateCause from the client's own certificate.
        const bool alert = reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED || reason == SSL_R_TLSV1_ALERT_UNKNOWN_CA ||
                           reason == SSL_R_SSLV3_ALERT_BAD_CERTIFICATE ||
                           reason == SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN ||
                           reason == SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED;
        out.cause = alert ? HandshakeCause(ssl.get(), SSL_get_error(ssl.get(), result), *material, endpoint)
                          : ClientCertificateCause(ssl.get(), *material);
    }
    ERR_clear_error();
    out.kind = out.cause.empty() ? TlsProbeResult::kFine : TlsProbeResult::kRefused;
    return out;
}

}  // namespace hoard
