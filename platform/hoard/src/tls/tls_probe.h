// TlsProbe: why a TLS connection to the meta service fails. gRPC keeps a refused handshake to
// itself (a call just waits for its deadline), so a client whose channel does not come up dials
// the service once more with OpenSSL, the same certificates and the same checks, and names the
// cause: the service's certificate not signed by tls_ca_path, expired, or for another address;
// the service asking for a client certificate or refusing this one; a peer that does not speak
// TLS; or, for a client without TLS, a service that does.
#pragma once

#include <cstdint>
#include <string>

#include "support/endpoint.h"
#include "tls/tls_material.h"

namespace hoard {

struct TlsProbeResult {
    enum Kind {
        kFine,         // the handshake works (or, without TLS, the service does not speak it)
        kRefused,      // a handshake that cannot work: cause says why
        kUnreachable,  // no connection within the time: nothing learnt
    };
    Kind kind = kUnreachable;
    std::string cause;
};

// Dials endpoint within timeout_ms. material: the client's TLS material, or null for a client
// without TLS (then kRefused means the service speaks TLS).
TlsProbeResult ProbeTls(const Endpoint& endpoint, const TlsMaterial* material, uint32_t timeout_ms);

}  // namespace hoard
