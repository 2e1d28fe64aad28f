/*
 * Parses endpoint texts with the configuration records' splitter, strips the brackets from IPv6
 * hosts, and writes them back as host:port.
 */
#include "support/endpoint.h"

#include <cstring>

#include "records/endpoint_url.h"
#include "support/log.h"

namespace hoard {

std::string Endpoint::HostPort() const
{
    // Hosts are stored without brackets, so any colon marks IPv6: ("::1", 5000) gives
    // "[::1]:5000".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool ParseEndpoint(const std::string& text, Endpoint& out, bool allow_any_port, const char* what)
{
    // One grammar for every endpoint: the configuration records' (records/endpoint_url.h), with
    // "tcp://" as the only scheme.
    char host[kMaxEndpointHost + 1] = {};
    uint16_t port = 0;
    // The length comparison refuses text with an embedded zero byte, which c_str would otherwise
    // cut short.
    if (text.size() != std::strlen(text.c_str()) ||
        hrd_split_endpoint(text.c_str(), "tcp", host, sizeof host, &port) != HRD_OK) {
        HLOG_ERROR("%s '%s': expected host:port or tcp://host:port (a name or IPv4 address, or an IPv6 address "
                   "in brackets; port in decimal)",
                   what, text.c_str());
        return false;
    }
    // Port 0 passes only for callers that allow it.
    if (port == 0 && !allow_any_port) {
        HLOG_ERROR("%s '%s': port must be a number in 1..65535", what, text.c_str());
        return false;
    }
    std::string name(host);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    out.host = name;
    out.port = port;
    return true;
}

bool IsLoopbackHost(const std::string& host)
{
    // The test is purely textual: no name is resolved, and "::1" must be written exactly like
    // that.
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace hoard
