#include "dataplane/segment_proof.h"

#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "dataplane/endpoint.h"
#include "dataplane/socket_io.h"
#include "hoard/hrd_records.h"
#include "support/log.h"

namespace hoard {

std::string SegmentProof(const AccessToken& token, const uint8_t* nonce, uint64_t uuid)
{
    static constexpr char kLabel[] = "hoard segment proof v1";
    uint8_t message[sizeof kLabel + kAccessTokenBytes + 8];
    std::memcpy(message, kLabel, sizeof kLabel);
    std::memcpy(message + sizeof kLabel, nonce, kAccessTokenBytes);
    for (int i = 0; i < 8; ++i) {
        message[sizeof kLabel + kAccessTokenBytes + i] = static_cast<uint8_t>(uuid >> (8 * i));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), message, sizeof message, digest, &size) ==
            nullptr ||
        size != kSegmentProofBytes) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(digest), size);
}

bool AnswerSegmentProof(DataStream& stream, const WireRequest& request, uint64_t uuid, const AccessToken& token)
{
    const std::string proof = request.uuid == uuid ? SegmentProof(token, request.token, uuid) : std::string();
    WireReply reply{proof.empty() ? HRD_ERR_INVALID_ARGUMENT : HRD_OK, 0, proof.size(), 0};
    return stream.SendBytes(&reply, sizeof reply) && (proof.empty() || stream.SendBytes(proof.data(), proof.size()));
}

int32_t CheckSegmentEndpoint(const std::string& endpoint, uint64_t uuid, const std::string& token,
                             uint32_t timeout_ms, const DataTls* tls)
{
    Endpoint where;
    if (token.size() != kAccessTokenBytes || !ParseEndpoint(endpoint, where, false, "segment endpoint")) {
        HLOG_ERROR("segment endpoint '%s' refused: no valid address and access token", endpoint.c_str());
        return HRD_ERR_INVALID_ARGUMENT;
    }
    WireRequest request{};
    request.magic = kWireMagic;
    request.op = static_cast<uint16_t>(WireOp::kProve);
    request.uuid = uuid;
    if (RAND_bytes(request.token, sizeof request.token) != 1) {
        HLOG_ERROR("no random bytes for a segment endpoint check");
        return HRD_ERR_INTERNAL;
    }
    const int fd = ConnectTcp(where.host, where.port, timeout_ms);
    if (fd < 0) {
        HLOG_ERROR("segment endpoint %s refused: no data server answers there", endpoint.c_str());
        return HRD_ERR_IO;
    }
    SetIoTimeout(fd, timeout_ms);
    const std::unique_ptr<DataStream> stream = tls != nullptr ? tls->Connect(fd, endpoint) : MakePlainStream(fd);
    WireReply reply{};
    char proof[kSegmentProofBytes];
    const bool answered = stream && stream->SendBytes(&request, sizeof request) &&
                          stream->RecvBytes(&reply, sizeof reply) && reply.status == HRD_OK &&
                          reply.length == kSegmentProofBytes && stream->RecvBytes(proof, sizeof proof);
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
