// SegmentProof: how a data server shows the meta service that it serves the segment a client
// mounts, before the segment takes any placement (else a client could name another host's data
// server as its segment's endpoint). The meta service sends a fresh nonce (WireOp::kProve, see
// tcp_wire.h); the server answers HMAC-SHA256(access token, label, nonce, segment uuid). The
// token itself never travels, and the answer is good for nothing but this check.
#pragma once

#include <cstdint>
#include <string>

#include "dataplane/access_token.h"
#include "dataplane/data_stream.h"
#include "dataplane/data_tls.h"
#include "dataplane/tcp_wire.h"

namespace hoard {

inline constexpr size_t kSegmentProofBytes = 32;

// The proof for nonce (kAccessTokenBytes) and uuid under token.
std::string SegmentProof(const AccessToken& token, const uint8_t* nonce, uint64_t uuid);

// Data server: answers a kProve request (WireReply, then the proof when the uuid is its own).
// False when the connection failed.
bool AnswerSegmentProof(DataStream& stream, const WireRequest& request, uint64_t uuid, const AccessToken& token);

// Meta service: whether the data server at endpoint (host:port) proves, within timeout_ms (one
// deadline for connecting and the whole exchange, however slowly the peer answers), that
// it serves the segment of uuid and token. tls: the data plane's TLS, for servers that ask for it
// (null: in the clear). HRD_OK, or a status after an ERROR line (HRD_ERR_IO:
// no answer; HRD_ERR_NOT_ADMITTED: a wrong one).
int32_t CheckSegmentEndpoint(const std::string& endpoint, uint64_t uuid, const std::string& token,
                             uint32_t timeout_ms, const DataTls* tls = nullptr);

}  // namespace hoard
