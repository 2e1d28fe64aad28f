/*
 * Draws fresh access tokens from the shared secret generator and turns the meta service's bytes
 * back into a token.
 */
#include "dataplane/access_token.h"

#include <cstring>

namespace hoard {

bool NewAccessToken(AccessToken& token) { return NewSecret(token, "a data access token"); }

AccessToken TokenFromBytes(const std::string& bytes)
{
    AccessToken token{};
    if (bytes.size() == token.size()) {
        std::memcpy(token.data(), bytes.data(), token.size());
    }
    return token;
}

}  // namespace hoard
