// Secret: 16 random bytes that prove a caller got them from the meta service (a segment's data
// access token, a client's secret). Drawn from the kernel's generator; compared in time that does
// not depend on where two secrets differ.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace hoard {

inline constexpr size_t kSecretBytes = 16;
using Secret = std::array<uint8_t, kSecretBytes>;

// A fresh secret; false (with an ERROR line naming what it was for) when the kernel gave none.
bool NewSecret(Secret& secret, const char* what);
// The secret as RPC messages and metadata carry it.
std::string SecretText(const Secret& secret);
// Whether the kSecretBytes at a and b are equal.
bool SameSecret(const uint8_t* a, const uint8_t* b);

}  // namespace hoard
