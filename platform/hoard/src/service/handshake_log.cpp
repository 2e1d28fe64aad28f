/*
 * Routes all of gRPC's log lines into the service log, mapping gRPC's severity to ERROR, INFO or
 * DEBUG. Lines that report a failed TLS handshake are recognised by case-insensitive substring
 * matches and turned into one throttled ERROR line naming the cause. The raw gRPC line is kept at
 * DEBUG. One throttle, g_refusals, is shared by every refused handshake in the process, so a burst
 * of refused handshakes yields at most one ERROR line a second.
 */
#include "service/handshake_log.h"

#include <grpc/support/log.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "support/clock.h"
#include "support/log.h"
#include "support/log_throttle.h"

namespace hoard::meta {
namespace {

LogThrottle g_refusals{1000};

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

void FromGrpc(gpr_log_func_args* args)
{
    // A null message becomes an empty line, which matches no refusal and is logged by severity.
    const std::string line = args->message != nullptr ? args->message : "";
    const std::string cause = HandshakeRefusal(line);
    if (!cause.empty()) {
        uint64_t unlogged = 0;
        if (g_refusals.Admit(NowMs(), unlogged)) {
            const std::string since =
                unlogged == 0 ? std::string() : "; " + std::to_string(unlogged) + " more since the last line";
            HLOG_ERROR("TLS handshake with a client refused: %s%s", cause.c_str(), since.c_str());
        }
        // The raw line is written at DEBUG even when the ERROR line was throttled away.
        HLOG_DEBUG("gRPC: %s", line.c_str());
        return;
    }
    if (args->severity == GPR_LOG_SEVERITY_ERROR) {
        HLOG_ERROR("gRPC: %s", line.c_str());
    } else if (args->severity == GPR_LOG_SEVERITY_INFO) {
        HLOG_INFO("gRPC: %s", line.c_str());
    } else {
        HLOG_DEBUG("gRPC: %s", line.c_str());
    }
}

}  // namespace

std::string HandshakeRefusal(const std::string& grpc_line)
{
    std::string line = grpc_line;
    // A lowercased copy is used for matching only; the fallback below quotes the original line.
    std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!Has(line, "handshake failed")) {
        return {};
    }
    // Order matters: a missing client certificate is checked before the generic "certificate
    // verify failed", and the local checks come before the alerts sent by the peer.
    if (Has(line, "peer did not return a certificate") || Has(line, "certificate required")) {
        return "no client certificate (the service requires one signed by its tls_ca_path)";
    }
    if (Has(line, "certificate verify failed")) {
        return "the client's certificate is not accepted: not signed by tls_ca_path (unknown CA), or expired";
    }
    if (Has(line, "alert certificate expired")) {
        return "the client refuses the service's certificate: expired";
    }
    if (Has(line, "alert unknown ca") || Has(line, "alert bad certificate") ||
        Has(line, "alert certificate unknown")) {
        return "the client does not trust the service's certificate (unknown CA: not signed by the client's "
               "tls_ca_path)";
    }
    if (Has(line, "wrong version number") || Has(line, "http request") || Has(line, "packet length too long") ||
        Has(line, "unexpected eof") || Has(line, "record layer failure")) {
        return "the peer does not speak TLS (a client without tls_enable?)";
    }
    // Any other handshake failure still yields a non-empty cause, so FromGrpc logs it as a
    // refusal.
    return "TLS handshake failed: " + grpc_line;
}

void RouteGrpcLog()
{
    static std::once_flag once;
    // call_once installs the function a single time, even when several threads call at once.
    std::call_once(once, [] { gpr_set_log_function(&FromGrpc); });
}

}  // namespace hoard::meta
