// ClientSecret: what proves that a call to the meta service comes from the client it names. A
// client id is a small counter anyone can guess; the secret is drawn at random when the client
// registers, handed back with its id, and sent with every later call (gRPC metadata
// kClientSecretMetadata). The service acts on a call that names a client only when the secret
// matches that client's.
//
// The secret never goes into a log line, an event or a metric.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace hoard {

// gRPC metadata key; "-bin": the value is the raw bytes.
inline constexpr char kClientSecretMetadata[] = "hoard-client-secret-bin";
inline constexpr size_t kClientSecretBytes = 16;
using ClientSecret = std::array<uint8_t, kClientSecretBytes>;

// A fresh secret from OpenSSL's random generator; false (with an ERROR line) when it gave none.
bool NewClientSecret(ClientSecret& secret);
// The secret as the RPC messages and metadata carry it.
std::string SecretBytes(const ClientSecret& secret);
// Whether presented (size bytes, as received) is secret. The time taken does not depend on where
// the two differ.
bool SecretMatches(const ClientSecret& secret, const char* presented, size_t size);

}  // namespace hoard
