// Each run of the meta service has its own id. Clients learn it when they register and send it
// with every later call, so that a restarted service, which numbers its clients afresh, refuses
// a client of an earlier run instead of taking it for the new client that got the same number.
#pragma once

namespace hoard {

// gRPC metadata key (lower case, as gRPC requires) of the id, in decimal.
inline constexpr char kServiceRunMetadata[] = "hoard-service-run";

}  // namespace hoard
