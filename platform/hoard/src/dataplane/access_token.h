// AccessToken: the secret a segment's TCP data server asks of every request. The owner draws it
// when it mounts the segment and tells only the meta service, which hands it to registered
// clients with the segment's address; a peer that never got it from there can neither read nor
// write the segment. It travels as the meta channel does (TLS when that is configured).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace hoard {

inline constexpr size_t kAccessTokenBytes = 16;
using AccessToken = std::array<uint8_t, kAccessTokenBytes>;

// A fresh random token from the kernel's generator; false (with an ERROR line) when it gave none.
bool NewAccessToken(AccessToken& token);
// The token as the meta service carries it, and back (a text of another length gives a token
// no server accepts).
std::string TokenBytes(const AccessToken& token);
AccessToken TokenFromBytes(const std::string& bytes);
// Compares in time independent of where the tokens differ.
bool SameToken(const uint8_t* a, const uint8_t* b);

}  // namespace hoard
