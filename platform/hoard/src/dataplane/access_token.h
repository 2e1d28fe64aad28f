// AccessToken: the secret a segment's TCP data server asks of every request. The owner draws it
// when it mounts the segment and tells only the meta service, which hands it to registered
// clients with the segment's address; a peer that never got it from there can neither read nor
// write the segment. It travels as the meta channel does (TLS when that is configured).
#pragma once

#include <string>

#include "support/random_secret.h"

namespace hoard {

inline constexpr size_t kAccessTokenBytes = kSecretBytes;
using AccessToken = Secret;

// A fresh random token; false (with an ERROR line) when the kernel gave none.
bool NewAccessToken(AccessToken& token);
// The token as the meta service carries it (a text of another length gives a token no server
// accepts).
AccessToken TokenFromBytes(const std::string& bytes);

}  // namespace hoard
