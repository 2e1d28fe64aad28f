#include "support/registration_proof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace hoard {
namespace {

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
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size) == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(digest), size);
}

bool RegistrationProven(const std::string& secret, const meta::RegisterClientRequest& request)
{
    if (request.proof().size() != kRegistrationProofBytes) {
        return false;
    }
    const std::string expected = RegistrationProof(secret, request);
    return expected.size() == kRegistrationProofBytes &&
           CRYPTO_memcmp(expected.data(), request.proof().data(), kRegistrationProofBytes) == 0;
}

}  // namespace hoard
