/*
 * Draws client secrets from OpenSSL's random generator, copies them out as raw bytes and compares
 * a presented secret against one.
 */
#include "support/client_secret.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "support/log.h"

namespace hoard {

bool NewClientSecret(ClientSecret& secret)
{
    // RAND_bytes reports success only by returning 1; any other value leaves the secret unusable.
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) == 1) {
        return true;
    }
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    HLOG_ERROR("no random bytes for a client secret: %s", reason);
    return false;
}

std::string SecretBytes(const ClientSecret& secret)
{
    // The length is given, so zero bytes inside the secret are kept.
    return std::string(reinterpret_cast<const char*>(secret.data()), secret.size());
}

bool SecretMatches(const ClientSecret& secret, const char* presented, size_t size)
{
    // The length is no secret; the bytes are compared in constant time.
    return size == secret.size() && CRYPTO_memcmp(secret.data(), presented, secret.size()) == 0;
}

}  // namespace hoard
