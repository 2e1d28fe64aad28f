// ClientSecret: what proves that a call to the meta service comes from the client it names. A
// client id is a small counter anyone can guess; the secret is drawn at random when the client
// registers, handed back with its id, and sent with every later call (gRPC metadata
// kClientSecretMetadata). The service acts on a call that names a client only when the secret
// matches that client's.
//
// The secret never goes into a log line, an event or a metric.
#pragma once

#include <cstddef>

#include "support/random_secret.h"

namespace hoard {

// gRPC metadata key; "-bin": the value is the raw bytes.
inline constexpr char kClientSecretMetadata[] = "hoard-client-secret-bin";
// The client id in decimal, in the metadata of a publish stream: the service checks the stream's
// caller before it reads a request.
inline constexpr char kClientIdMetadata[] = "hoard-client-id";
inline constexpr size_t kClientSecretBytes = kSecretBytes;
using ClientSecret = Secret;

// Whether presented (size bytes, as received) is secret. The length is no secret; the time taken
// does not depend on where the bytes differ.
inline bool SecretMatches(const ClientSecret& secret, const char* presented, size_t size)
{
    return size == secret.size() && SameSecret(secret.data(), reinterpret_cast<const uint8_t*>(presented));
}

}  // namespace hoard
