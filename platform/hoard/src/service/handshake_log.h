// HandshakeLog: the meta service's own ERROR line for each TLS handshake it refuses. gRPC reports
// a failed handshake only in its own log, in OpenSSL's words; this routes gRPC's log into the
// service's and turns those lines into one that names the cause (the client shows no
// certificate, its certificate is not trusted or expired, the client refuses the service's
// certificate, the peer does not speak TLS), at most one a second.
#pragma once

#include <string>

namespace hoard::meta {

// Routes gRPC's log lines of this process into the service's log (once; later calls do nothing).
void RouteGrpcLog();

// The cause a gRPC log line names when it reports a refused handshake; empty for other lines.
std::string HandshakeRefusal(const std::string& grpc_line);

}  // namespace hoard::meta
