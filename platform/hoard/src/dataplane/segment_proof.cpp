/*
 * Proves that a data server holds a segment's access token without sending the token itself: the
 * checking client sends a fresh random nonce and the segment uuid, and the server answers with an
 * HMAC-SHA256 over a fixed label, that nonce and the uuid, keyed by the token. SegmentProof builds
 * that HMAC for both sides, AnswerSegmentProof is the server's reply, and CheckSegmentEndpoint is
 * the client's exchange. DeadlineCut bounds the client's whole exchange, TLS handshake included,
 * with one deadline.
 */
#include "dataplane/segment_proof.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/endpoint.h"
#include "dataplane/socket_io.h"
#include "hoard/hrd_records.h"
#include "support/log.h"

namespace hoard {
namespace {

// Shuts the socket of fd for reading and writing at deadline unless it is destroyed before: a
// blocked send or receive on it then returns. It holds a descriptor of its own for the socket,
// so that fd may be closed meanwhile.
class DeadlineCut {
public:
    // If duplicating the descriptor fails, own_ is -1 and the thread only waits, cutting nothing.
    // The thread sleeps until the deadline or until done_ is set.
    DeadlineCut(int fd, std::chrono::steady_clock::time_point deadline)
        : own_(fcntl(fd, F_DUPFD_CLOEXEC, 0)), thread_([this, deadline] {
              std::unique_lock lock(mutex_);
              // wait_until with a predicate returns false only when the deadline passed with done_
              // still false.
              if (!ended_.wait_until(lock, deadline, [this] { return done_; }) && own_ >= 0) {
                  shutdown(own_, SHUT_RDWR);
              }
          })
    {
    }
    // done_ is set under the mutex so the waiting thread cannot miss it. The join comes before
    // close, so shutdown never acts on a descriptor already closed and reused.
    ~DeadlineCut()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_one();
        thread_.join();
        if (own_ >= 0) {
            close(own_);
        }
    }
    DeadlineCut(const DeadlineCut&) = delete;
    DeadlineCut& operator=(const DeadlineCut&) = delete;

private:
    const int own_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;  // last: starts once the members it uses are there
};

}  // namespace

std::string SegmentProof(const AccessToken& token, const uint8_t* nonce, uint64_t uuid)
{
    static constexpr char kLabel[] = "hoard segment proof v1";
    // sizeof kLabel counts the label's terminating zero, so that byte is part of the message too.
    uint8_t message[sizeof kLabel + kAccessTokenBytes + 8];
    std::memcpy(message, kLabel, sizeof kLabel);
    std::memcpy(message + sizeof kLabel, nonce, kAccessTokenBytes);
    // The uuid goes in as 8 bytes, lowest first, the same on any host.
    for (int i = 0; i < 8; ++i) {
        message[sizeof kLabel + kAccessTokenBytes + i] = static_cast<uint8_t>(uuid >> (8 * i));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), message, sizeof message, digest, &size) ==
            nullptr ||
        size != kSegmentProofBytes) {
        // An empty result means no proof; every caller treats it as a failure.
        return {};
    }
    return std::string(reinterpret_cast<const char*>(digest), size);
}

bool AnswerSegmentProof(DataStream& stream, const WireRequest& request, uint64_t uuid, const AccessToken& token)
{
    // A uuid other than this segment's gets an empty proof, so the answer is
    // HRD_ERR_INVALID_ARGUMENT with length 0.
    const std::string proof = request.uuid == uuid ? SegmentProof(token, request.token, uuid) : std::string();
    WireReply reply{proof.empty() ? HRD_ERR_INVALID_ARGUMENT : HRD_OK, 0, proof.size(), 0};
    // Proof bytes follow only an HRD_OK reply, so the client reads them only then.
    return stream.SendBytes(&reply, sizeof reply) && (proof.empty() || stream.SendBytes(proof.data(), proof.size()));
}

int32_t CheckSegmentEndpoint(const std::string& endpoint, uint64_t uuid, const std::string& token,
                             uint32_t timeout_ms, const DataTls* tls)
{
    Endpoint where;
    // The size check comes first, so TokenFromBytes further down always gets a full token.
    if (token.size() != kAccessTokenBytes || !ParseEndpoint(endpoint, where, false, "segment endpoint")) {
        HLOG_ERROR("segment endpoint '%s' refused: no valid address and access token", endpoint.c_str());
        return HRD_ERR_INVALID_ARGUMENT;
    }
    WireRequest request{};
    request.magic = kWireMagic;
    request.op = static_cast<uint16_t>(WireOp::kProve);
    request.uuid = uuid;
    // The nonce travels in the request's token field and is new for each check, so a proof
    // recorded earlier does not match.
    if (RAND_bytes(request.token, sizeof request.token) != 1) {
        HLOG_ERROR("no random bytes for a segment endpoint check");
        return HRD_ERR_INTERNAL;
    }
    // The deadline is taken before connecting, so connect time counts against it too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const int fd = ConnectTcp(where.host, where.port, timeout_ms);
    if (fd < 0) {
        HLOG_ERROR("segment endpoint %s refused: no data server answers there", endpoint.c_str());
        return HRD_ERR_IO;
    }
    SetIoTimeout(fd, timeout_ms);
    WireReply reply{};
    char proof[kSegmentProofBytes];
    bool answered = false;
    {
        // One deadline for the whole exchange, TLS handshake included (a peer that sends a byte
        // now and then would stretch a per-receive timeout without end): then the socket is shut.
        DeadlineCut cut(fd, deadline);
        const std::unique_ptr<DataStream> stream =
            tls != nullptr ? tls->Connect(fd, endpoint) : MakePlainStream(fd);
        answered = stream && stream->SendBytes(&request, sizeof request) && stream->RecvBytes(&reply, sizeof reply) &&
                   reply.status == HRD_OK && reply.length == kSegmentProofBytes &&
                   stream->RecvBytes(proof, sizeof proof);
    }
    // The empty result of a failed HMAC is caught by the size test. CRYPTO_memcmp takes the same
    // time wherever the bytes differ.
    const std::string expected = SegmentProof(TokenFromBytes(token), request.token, uuid);
    if (!answered || expected.size() != kSegmentProofBytes ||
        CRYPTO_memcmp(expected.data(), proof, kSegmentProofBytes) != 0) {
        HLOG_ERROR("segment endpoint %s refused: the data server there does not prove it serves this segment "
                   "(another client's server, or none)",
                   endpoint.c_str());
        return HRD_ERR_NOT_ADMITTED;
    }
    return HRD_OK;
}

}  // namespace hoard
