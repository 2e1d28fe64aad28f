/*
 * Fills and compares the fixed-size secrets declared in random_secret.h: NewSecret draws them from
 * getrandom, SecretText passes their raw bytes on as a string, and SameSecret compares two without
 * stopping at the first differing byte.
 */
#include "support/random_secret.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "support/log.h"

namespace hoard {

bool NewSecret(Secret& secret, const char* what)
{
    size_t filled = 0;
    // At most 16 calls: a short read, a zero result or an EINTR tries again for the rest, and any
    // other error ends the loop.
    for (int attempt = 0; filled < secret.size() && attempt < 16; ++attempt) {
        const ssize_t got = getrandom(secret.data() + filled, secret.size() - filled, 0);
        if (got > 0) {
            filled += static_cast<size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            break;
        }
    }
    if (filled < secret.size()) {
        HLOG_ERROR("no random bytes for %s: %s", what, std::strerror(errno));
        return false;
    }
    return true;
}

std::string SecretText(const Secret& secret)
{
    return std::string(reinterpret_cast<const char*>(secret.data()), secret.size());
}

bool SameSecret(const uint8_t* a, const uint8_t* b)
{
    uint8_t difference = 0;
    for (size_t i = 0; i < kSecretBytes; ++i) {
        difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
    }
    // volatile: the compiler may not turn the loop into an early-exit comparison.
    volatile uint8_t result = difference;
    return result == 0;
}

}  // namespace hoard
