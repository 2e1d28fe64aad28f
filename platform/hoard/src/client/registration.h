// Registration of a client with the meta service, with the proof of cluster membership the
// service asks for: a challenge first (RegisterChallenge); when it asks for a proof, the
// registration carries an HMAC of the cluster secret over the service's nonce. The secret comes
// from HOARD_CLUSTER_SECRET_FILE, else (a service on loopback) from the service's own secret
// file of this user (support/cluster_secret.h).
#pragma once

#include <cstdint>
#include <string>

#include "client/client_options.h"
#include "client/meta_channel.h"
#include "support/meta_proto.h"

namespace hoard::client {

// token: the client's own (kept across its registrations, so that a new leader knows it again).
// HRD_OK with reply filled, or a status: HRD_ERR_NOT_ADMITTED when the service wants a proof
// this client cannot give or refuses the one it gave, HRD_ERR_INVALID_ARGUMENT for an unusable
// secret file. failure: as MetaChannel::Call (when given, the reason goes there instead of an
// ERROR line).
int32_t RegisterWithService(MetaChannel& channel, const ClientOptions& options, uint64_t token,
                            meta::RegisterClientReply& reply,
                            std::string* failure = nullptr);

}  // namespace hoard::client
