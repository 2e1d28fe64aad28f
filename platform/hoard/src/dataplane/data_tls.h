// DataTls: TLS for the TCP data plane, with the certificates of the meta channel. Both ends show
// their certificate and check the other's against the configured CA: a peer that the cluster's
// CA did not sign can neither read nor write a segment, and the bytes are encrypted on the wire.
// Peers are known by their certificate's CA, not by name: a data server's address comes from the
// meta service, and its access token and segment uuid already tie a request to the segment.
//
// HOARD_DATA_TLS=off (or 0) keeps the data plane in the clear while the meta channel uses TLS, for
// networks where every host is trusted; every client of the cluster must then say so.
#pragma once

#include <memory>
#include <string>

#include "dataplane/data_stream.h"
#include "tls/tls_material.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace hoard {

class DataTls {
public:
    ~DataTls();
    DataTls(const DataTls&) = delete;
    DataTls& operator=(const DataTls&) = delete;

    // A context from checked material (LoadTlsMaterial); null with an ERROR line when it has no
    // CA or no certificate and key, or OpenSSL refuses them.
    static std::shared_ptr<const DataTls> Create(const TlsMaterial& material);

    // Client end: the handshake over a connected blocking socket, bounded by its time-outs. The
    // stream, or null (socket closed) with an ERROR line that names the cause.
    std::unique_ptr<DataStream> Connect(int fd, const std::string& peer) const;
    // Server end: a stream over an accepted non-blocking socket; its handshake runs in ReadSome.
    std::unique_ptr<DataStream> Accept(int fd) const;

private:
    explicit DataTls(SSL_CTX* context) : context_(context) {}
    SSL_CTX* context_;
};

// Whether host_tcp transfers use TLS when the client's TLS is on (HOARD_DATA_TLS, default on).
bool DataTlsWanted();

}  // namespace hoard
