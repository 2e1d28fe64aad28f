#include "dataplane/access_token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "support/log.h"

namespace hoard {

bool NewAccessToken(AccessToken& token)
{
    size_t filled = 0;
    for (int attempt = 0; filled < token.size() && attempt < 16; ++attempt) {
        const ssize_t got = getrandom(token.data() + filled, token.size() - filled, 0);
        if (got > 0) {
            filled += static_cast<size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            break;
        }
    }
    if (filled < token.size()) {
        HLOG_ERROR("no random bytes for a data access token: %s", std::strerror(errno));
        return false;
    }
    return true;
}

std::string TokenBytes(const AccessToken& token)
{
    return std::string(reinterpret_cast<const char*>(token.data()), token.size());
}

AccessToken TokenFromBytes(const std::string& bytes)
{
    AccessToken token{};
    if (bytes.size() == token.size()) {
        std::memcpy(token.data(), bytes.data(), token.size());
    }
    return token;
}

bool SameToken(const uint8_t* a, const uint8_t* b)
{
    uint8_t difference = 0;
    for (size_t i = 0; i < kAccessTokenBytes; ++i) {
        difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
    }
    // volatile: the compiler may not turn the loop into an early-exit comparison.
    volatile uint8_t result = difference;
    return result == 0;
}

}  // namespace hoard
