/*
 * Builds the TLS layer of the TCP data plane on OpenSSL. Create loads the CA, the certificate
 * chain and the key into one shared SSL_CTX; Connect runs a blocking client handshake, while
 * Accept only prepares a server session whose handshake advances later in ReadSome. Every session
 * reads and writes through a custom socket BIO, and TlsStream maps OpenSSL's results onto the
 * errno rules of DataStream: EAGAIN for a socket time-out, EPROTO for a TLS error whose text stays
 * in failure_, another code for a broken connection.
 */
#include "dataplane/data_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/log.h"

namespace hoard {
namespace {

// ---- a socket BIO that never raises SIGPIPE ---------------------------------------------------
// OpenSSL's own socket BIO writes with write(2): a peer that hung up would kill the process with
// SIGPIPE, and a library must not change the process's signal handling.

int SocketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// EINTR counts with EAGAIN: both make OpenSSL report WANT_READ or WANT_WRITE, and Interrupted then
// tells them apart by errno.
bool Retryable(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int BioWrite(BIO* bio, const char* data, int size)
{
    // Cleared first so a flag left by an earlier call cannot make a real error look retryable.
    BIO_clear_retry_flags(bio);
    // MSG_NOSIGNAL turns a write to a peer that hung up into an EPIPE error instead of a signal.
    const ssize_t n = send(SocketOf(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && Retryable(errno)) {
        // On a blocking socket with a send time-out, EAGAIN means the time-out passed; the retry
        // flag makes SSL_get_error answer WANT_WRITE, which Fail turns back into EAGAIN.
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int size)
{
    BIO_clear_retry_flags(bio);
    // Same retry handling as BioWrite; a receive raises no signal, so plain flags suffice.
    const ssize_t n = recv(SocketOf(bio), data, static_cast<size_t>(size), 0);
    if (n < 0 && Retryable(errno)) {
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(n);
}

long BioControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/)
{
    // Only flush answers success, since writes go straight to the socket and nothing waits to be
    // flushed; every other control gets 0, unsupported.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio)
{
    // Marks the BIO usable at once; NewSession attaches the descriptor afterwards through
    // BIO_set_data.
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* SocketMethod()
{
    // Built once, on first use, by a function-local static whose initialisation C++ runs on one
    // thread only; null when BIO_meth_new fails, which NewSession checks.
    static BIO_METHOD* method = [] {
        // A fresh type index flagged as source/sink: this BIO ends the chain and talks to the
        // socket itself.
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "hoard data socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, &BioWrite);
            BIO_meth_set_read(m, &BioRead);
            BIO_meth_set_ctrl(m, &BioControl);
            BIO_meth_set_create(m, &BioCreate);
        }
        return m;
    }();
    return method;
}

// ---- errors ------------------------------------------------------------------------------------

// The reason of a failed TLS call, for an ERROR line: the library's reason and, when a
// certificate was refused, the check's verdict.
std::string FailureText(SSL* ssl, int code)
{
    std::string text;
    // The last queued error is the most specific; peeking leaves it queued until ERR_clear_error
    // at the end.
    const unsigned long error = ERR_peek_last_error();
    if (error != 0) {
        const char* reason = ERR_reason_error_string(error);
        text = reason != nullptr ? reason : "TLS error " + std::to_string(error);
    }
    // X509_V_OK unless a certificate check failed, so a refused certificate adds its verdict after
    // the library's reason.
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
        text += std::string(text.empty() ? "" : "; ") + "peer certificate: " + X509_verify_cert_error_string(verdict);
    }
    if (text.empty()) {
        // No queued error and no failed check: an end of input during the exchange, which comes
        // when the other side hung up or answered in clear text.
        text = code == SSL_ERROR_SYSCALL || code == SSL_ERROR_ZERO_RETURN
                   ? "the peer closed the connection (a data server in the clear?)"
                   : "TLS failure";
    }
    // These reasons come when the received bytes are not TLS records.
    if (text.find("wrong version number") != std::string::npos || text.find("http request") != std::string::npos) {
        text += " (the peer does not speak TLS)";
    }
    // Matches both the hung-up text and the does-not-speak-TLS hint, so each points at the
    // settings that must agree.
    if (text.find("the peer") != std::string::npos) {
        // Both ends of the data plane must agree on TLS.
        text += "; tls_enable and HOARD_DATA_TLS must be alike on every client";
    }
    // Emptied so the next call's errors are judged on their own.
    ERR_clear_error();
    return text;
}

// Owns the socket and the SSL session; the destructor frees the session, which also frees its BIO,
// and then closes the socket.
class TlsStream final : public DataStream {
public:
    TlsStream(int fd, SSL* ssl) : DataStream(fd), ssl_(ssl) {}
    ~TlsStream() override
    {
        SSL_free(ssl_);
        close(fd_);
    }

    bool SendAll(iovec* iov, size_t count) override
    {
        // Small pieces (a request's header) go out with what follows in one record.
        constexpr size_t kGather = 16 << 10;
        // Example: pieces of 64 B, 4 KiB and 1 MiB; the first two are copied here and written in
        // one call, then the 1 MiB piece is written from its own memory without a copy.
        std::vector<uint8_t> gathered;
        for (size_t i = 0; i < count; ++i) {
            const auto* data = static_cast<const uint8_t*>(iov[i].iov_base);
            const size_t size = iov[i].iov_len;
            // A piece joins the gather only when it is under 16 KiB and still fits in the room
            // left.
            if (size < kGather && gathered.size() + size <= kGather) {
                gathered.insert(gathered.end(), data, data + size);
                continue;
            }
            if (!gathered.empty() && !Write(gathered.data(), gathered.size())) {
                return false;
            }
            gathered.clear();
            // A small piece that did not fit starts the next gather: with 12 KiB gathered and an 8
            // KiB piece, the 12 KiB go out and gathered then holds the 8 KiB.
            if (size < kGather) {
                gathered.assign(data, data + size);
            } else if (!Write(data, size)) {
                return false;
            }
        }
        // What is still gathered after the last piece goes out here.
        return gathered.empty() || Write(gathered.data(), gathered.size());
    }

    bool RecvAll(iovec* iov, size_t count) override
    {
        for (size_t i = 0; i < count; ++i) {
            auto* at = static_cast<uint8_t*>(iov[i].iov_base);
            size_t left = iov[i].iov_len;
            while (left > 0) {
                // SSL_get_error judges a call correctly only when the error queue was empty before
                // it.
                ERR_clear_error();
                size_t got = 0;
                // A read may return fewer bytes than asked, so the loop advances by got; each call
                // asks for at most INT_MAX bytes.
                const int ret = SSL_read_ex(ssl_, at, std::min<size_t>(left, INT_MAX), &got);
                if (ret <= 0) {
                    // A signal cut the blocking read short: the same bytes are asked for again.
                    if (Interrupted(ret)) {
                        continue;
                    }
                    return Fail(ret);
                }
                at += got;
                left -= got;
            }
        }
        return true;
    }

    bool RecvPolling(void* data, size_t size, std::chrono::microseconds poll_time) override
    {
        const auto until = std::chrono::steady_clock::now() + poll_time;
        // Spins with zero-time polls until the socket is readable, the session already holds bytes
        // or the time is up; the blocking receive with the socket's time-outs then takes over.
        while (std::chrono::steady_clock::now() < until && !Buffered()) {
            pollfd waiter{fd_, POLLIN, 0};
            if (poll(&waiter, 1, 0) > 0) {
                break;
            }
        }
        return RecvBytes(data, size);
    }

    // Bytes read ahead from the socket wait inside the session, where polling the socket misses them.
    bool Buffered() const override { return SSL_has_pending(ssl_) == 1; }

    StepResult ReadSome(void* data, size_t size, size_t& got) override
    {
        got = 0;
        ERR_clear_error();
        // Until the handshake is done each call advances it; a finished handshake returns 1, so
        // kProgress with got 0, and the caller's next call reads data.
        const int ret = SSL_is_init_finished(ssl_) ? SSL_read_ex(ssl_, data, size, &got) : SSL_do_handshake(ssl_);
        if (ret == 1) {
            return StepResult::kProgress;
        }
        const int code = SSL_get_error(ssl_, ret);
        if (code == SSL_ERROR_WANT_READ) {
            return StepResult::kWantRead;
        }
        // The server's handshake answer could not all be sent yet.
        if (code == SSL_ERROR_WANT_WRITE) {
            return StepResult::kWantWrite;
        }
        // No queued error means the socket simply ended; failure_ is emptied so no stale reason is
        // reported.
        if ((code == SSL_ERROR_SYSCALL || code == SSL_ERROR_ZERO_RETURN) && ERR_peek_last_error() == 0) {
            // Hung up without a word (a port scan, a peer that gave up): nothing to report.
            failure_.clear();
            return StepResult::kClosed;
        }
        // Any other failure keeps its reason for FailureReason.
        failure_ = FailureText(ssl_, code);
        return StepResult::kClosed;
    }

    bool encrypted() const override { return true; }
    std::string FailureReason() const override { return failure_; }

private:
    bool Write(const uint8_t* data, size_t size)
    {
        while (size > 0) {
            ERR_clear_error();
            size_t sent = 0;
            // One call writes at most INT_MAX bytes; the loop advances by what was sent until size
            // reaches 0.
            const int ret = SSL_write_ex(ssl_, data, std::min<size_t>(size, INT_MAX), &sent);
            if (ret <= 0) {
                if (Interrupted(ret)) {
                    continue;
                }
                return Fail(ret);
            }
            data += sent;
            size -= sent;
        }
        return true;
    }

    // A blocking call that a signal cut short.
    bool Interrupted(int ret) const
    {
        // The BIO flags EINTR as retryable like a time-out, so only errno tells a signal from a
        // passed time-out.
        const int code = SSL_get_error(ssl_, ret);
        return (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) && errno == EINTR;
    }

    // Sets errno as the clear stream would: EAGAIN for a time-out, another code for a break.
    bool Fail(int ret)
    {
        // Taken before any other call can change it.
        const int saved = errno;
        const int code = SSL_get_error(ssl_, ret);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            errno = EAGAIN;  // the blocking socket's time-out passed
        } else if (code == SSL_ERROR_SYSCALL && saved != 0 && !Retryable(saved)) {
            // A system error keeps its own code, unless it is a retry code, which callers would
            // read as a time-out.
            errno = saved;
        } else if (code == SSL_ERROR_SSL) {
            // A protocol failure: its reason is kept for FailureReason.
            failure_ = FailureText(ssl_, code);
            errno = EPROTO;
        } else {
            // An end of the connection without a usable errno, a close alert included, reads as a
            // reset.
            errno = ECONNRESET;
        }
        ERR_clear_error();
        return false;
    }

    SSL* ssl_;
    std::string failure_;
};

SSL* NewSession(SSL_CTX* context, int fd, bool server)
{
    SSL* ssl = SSL_new(context);
    // Null when the BIO method could not be made.
    BIO* bio = SocketMethod() != nullptr ? BIO_new(SocketMethod()) : nullptr;
    if (ssl == nullptr || bio == nullptr) {
        SSL_free(ssl);
        BIO_free(bio);
        ERR_clear_error();
        return nullptr;
    }
    // The descriptor travels in the BIO's data pointer; SocketOf reads it back.
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    // One BIO serves both directions; the session takes it over and frees it with itself.
    SSL_set_bio(ssl, bio, bio);
    if (server) {
        // The first SSL_do_handshake, in ReadSome, then acts as the server.
        SSL_set_accept_state(ssl);
        // A client must show a certificate of the cluster's CA.
        SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else {
        SSL_set_connect_state(ssl);
        // The client checks the server's chain against the trusted CA; no host name is set, so the
        // certificate's name is not compared.
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    }
    return ssl;
}

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

bool LoadInto(SSL_CTX* context, const TlsMaterial& material)
{
    // The CA text may hold several certificates; each is read in turn until none is left.
    std::unique_ptr<BIO, BioFree> ca(BIO_new_mem_buf(material.ca.data(), static_cast<int>(material.ca.size())));
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    int trusted = 0;
    while (ca) {
        X509* cert = PEM_read_bio_X509(ca.get(), nullptr, nullptr, nullptr);
        if (cert == nullptr) {
            break;
        }
        // Counted only when the store accepts it, so a CA text with no usable certificate fails
        // the load.
        trusted += X509_STORE_add_cert(store, cert) == 1 ? 1 : 0;
        X509_free(cert);
    }
    // The read that ended the loop leaves an error queued; cleared so it is not blamed on a later
    // call.
    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> chain(
        BIO_new_mem_buf(material.cert.data(), static_cast<int>(material.cert.size())));
    // The first certificate of the cert text is this end's own; any that follow are the chain sent
    // with it.
    X509* own = chain ? PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr) : nullptr;
    const bool used = own != nullptr && SSL_CTX_use_certificate(context, own) == 1;
    X509_free(own);
    while (used) {
        X509* link = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr);
        if (link == nullptr) {
            break;
        }
        // add0 takes the certificate over on success, so it is freed here only when refused.
        if (SSL_CTX_add0_chain_cert(context, link) != 1) {
            X509_free(link);
        }
    }
    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> key_text(
        BIO_new_mem_buf(material.key.data(), static_cast<int>(material.key.size())));
    EVP_PKEY* key = key_text ? PEM_read_bio_PrivateKey(key_text.get(), nullptr, nullptr, nullptr) : nullptr;
    // check_private_key confirms that the key matches the certificate just set.
    const bool keyed = key != nullptr && SSL_CTX_use_PrivateKey(context, key) == 1 &&
                       SSL_CTX_check_private_key(context) == 1;
    EVP_PKEY_free(key);
    ERR_clear_error();
    // All three are needed: at least one trusted CA, this end's certificate and its matching key.
    return trusted > 0 && used && keyed;
}

}  // namespace

DataTls::~DataTls() { SSL_CTX_free(context_); }

std::shared_ptr<const DataTls> DataTls::Create(const TlsMaterial& material)
{
    // Both ends show a certificate and check the other's, so no part may be missing.
    if (material.ca.empty() || material.cert.empty() || material.key.empty()) {
        HLOG_ERROR("host_tcp over TLS needs tls_ca_path, tls_cert_path and tls_key_path: every data server shows "
                   "its certificate to its peers and checks theirs (HOARD_DATA_TLS=off keeps the data plane in "
                   "the clear on a trusted network)");
        return nullptr;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    if (context == nullptr) {
        ERR_clear_error();
        HLOG_ERROR("cannot make a TLS context for the data plane");
        return nullptr;
    }
    // TLS 1.2 and 1.3 only.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Bulk data: AES-128-GCM first, the cheapest of the standard suites where the CPU has AES
    // instructions (both ends are this library, so its order decides).
    SSL_CTX_set_ciphersuites(context, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    // Connections are pooled and long-lived: no session tickets to resume them.
    SSL_CTX_set_num_tickets(context, 0);
    // Resumption is off on both sides: no tickets and no session cache.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // On a blocking socket, records that carry no application data are handled inside the call
    // instead of surfacing as WANT_READ.
    SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
    // A record's header and body in one receive, and several records when they are there.
    SSL_CTX_set_read_ahead(context, 1);
    // A refused load frees the context, so no DataTls is left half made.
    if (!LoadInto(context, material)) {
        SSL_CTX_free(context);
        HLOG_ERROR("the TLS certificate, key or CA cannot be used for the data plane");
        return nullptr;
    }
    // The constructor is private, so the object is made with new here and handed to the
    // shared_ptr.
    return std::shared_ptr<const DataTls>(new DataTls(context));
}

std::unique_ptr<DataStream> DataTls::Connect(int fd, const std::string& peer) const
{
    // fd is closed on every failing path, since the caller handed it over.
    SSL* ssl = NewSession(context_, fd, false);
    if (ssl == nullptr) {
        HLOG_ERROR("cannot start a TLS session with the data server %s", peer.c_str());
        close(fd);
        return nullptr;
    }
    // Loops only to resume a handshake step that a signal cut short.
    for (;;) {
        ERR_clear_error();
        const int ret = SSL_connect(ssl);
        if (ret == 1) {
            // From here the stream owns both fd and ssl.
            return std::make_unique<TlsStream>(fd, ssl);
        }
        const int code = SSL_get_error(ssl, ret);
        if ((code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) && errno == EINTR) {
            continue;
        }
        // On a blocking socket, WANT_READ or WANT_WRITE without EINTR means the socket's time-out
        // passed, as the BIO sets the retry flag on EAGAIN.
        const std::string reason = code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE
                                       ? std::string("no answer within the time-out")
                                       : FailureText(ssl, code);
        HLOG_ERROR("TLS handshake with the data server %s failed: %s", peer.c_str(), reason.c_str());
        SSL_free(ssl);
        close(fd);
        return nullptr;
    }
}

std::unique_ptr<DataStream> DataTls::Accept(int fd) const
{
    SSL* ssl = NewSession(context_, fd, true);
    if (ssl == nullptr) {
        HLOG_ERROR("cannot start a TLS session for a data connection");
        close(fd);
        return nullptr;
    }
    // No handshake yet: on the non-blocking socket it runs step by step in ReadSome from the
    // server's event loop.
    return std::make_unique<TlsStream>(fd, ssl);
}

bool DataTlsWanted()
{
    const char* text = std::getenv("HOARD_DATA_TLS");
    // Unset or empty: TLS stays on.
    if (text == nullptr || *text == '\0') {
        return true;
    }
    // Words compare without case and digits exactly: Off, FALSE and 0 all turn TLS off.
    if (strcasecmp(text, "off") == 0 || std::strcmp(text, "0") == 0 || strcasecmp(text, "false") == 0) {
        return false;
    }
    // Any other text is warned about and leaves TLS on.
    if (strcasecmp(text, "on") != 0 && std::strcmp(text, "1") != 0 && strcasecmp(text, "true") != 0) {
        HLOG_WARN("ignoring HOARD_DATA_TLS=%s (on or off expected): the data plane follows tls_enable", text);
    }
    return true;
}

}  // namespace hoard
