/*
 * Builds and checks the HMAC-SHA256 proofs exchanged when a client registers. Each message starts
 * with a versioned label, then packs its fields in a fixed order: numbers little-endian at a fixed
 * width, and texts behind a 4-byte length. The proving and checking sides therefore must append
 * the same fields in the same order. The checks first test the lengths, then recompute the proof
 * and compare it with CRYPTO_memcmp.
 */
#include "support/registration_proof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace hoard {
namespace {

// Low byte first: value 0x0102 with bytes 2 appends 0x02 then 0x01, and any bytes above the given
// width are dropped.
void AppendNumber(std::string& message, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        message.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

void AppendText(std::string& message, const std::string& text)
{
    AppendNumber(message, text.size(), 4);
    message += text;
}

// An empty result when HMAC fails, which SameProof then rejects because its size is not
// kRegistrationProofBytes.
std::string Mac(const std::string& secret, const std::string& message)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size) == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(digest), size);
}

bool SameProof(const std::string& expected, const std::string& proof)
{
    return proof.size() == kRegistrationProofBytes && expected.size() == kRegistrationProofBytes &&
           CRYPTO_memcmp(expected.data(), proof.data(), kRegistrationProofBytes) == 0;
}

}  // namespace

std::string RegistrationProof(const std::string& secret, const meta::RegisterClientRequest& request)
{
    std::string message;
    AppendText(message, "hoard register v1");
    AppendText(message, request.nonce());
    AppendText(message, request.host_id());
    AppendNumber(message, request.pid(), 4);
    AppendText(message, request.backend_id());
    AppendNumber(message, request.max_segment_size(), 8);
    return Mac(secret, message);
}

std::string ServiceProof(const std::string& secret, const std::string& client_nonce, const std::string& nonce)
{
    std::string message;
    AppendText(message, "hoard service v1");
    AppendText(message, client_nonce);
    AppendText(message, nonce);
    return Mac(secret, message);
}

bool ServiceProven(const std::string& secret, const std::string& client_nonce, const std::string& nonce,
                   const std::string& proof)
{
    // A client nonce of the wrong size is refused before any MAC is computed.
    return client_nonce.size() == kClientNonceBytes && SameProof(ServiceProof(secret, client_nonce, nonce), proof);
}

bool RegistrationProven(const std::string& secret, const meta::RegisterClientRequest& request)
{
    return request.proof().size() == kRegistrationProofBytes &&
           SameProof(RegistrationProof(secret, request), request.proof());
}

}  // namespace hoard
