// RegistrationProof: how a client shows that it knows the cluster secret without sending it.
// proof = HMAC-SHA256(secret, label, nonce, host_id, pid, backend_id, max_segment_size), each
// text with its length in front, so that no two registrations give the same message. The nonce
// is the service's, fresh and used once: a proof overheard cannot register anyone else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/meta_proto.h"

namespace hoard {

inline constexpr size_t kRegistrationProofBytes = 32;

// The proof for request (its nonce set) under secret.
std::string RegistrationProof(const std::string& secret, const meta::RegisterClientRequest& request);

// Whether request carries the proof for its own fields under secret (time independent of where
// a wrong proof differs).
bool RegistrationProven(const std::string& secret, const meta::RegisterClientRequest& request);

// The service's side: proof = HMAC-SHA256(secret, label, client_nonce, nonce) shows a client that
// the service it registers with knows the cluster secret (an impostor that took the address
// cannot answer a nonce it never saw). client_nonce has kClientNonceBytes.
inline constexpr size_t kClientNonceBytes = 16;
std::string ServiceProof(const std::string& secret, const std::string& client_nonce, const std::string& nonce);
bool ServiceProven(const std::string& secret, const std::string& client_nonce, const std::string& nonce,
                   const std::string& proof);

}  // namespace hoard
