#include "support/endpoint.h"

#include <cstdlib>

#include "support/log.h"

namespace hoard {

std::string Endpoint::HostPort() const
{
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool ParseEndpoint(const std::string& text, Endpoint& out, bool allow_any_port, const char* what)
{
    std::string rest = text;
    if (rest.rfind("tcp://", 0) == 0) {
        rest = rest.substr(6);
    }
    std::string host;
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            HLOG_ERROR("%s '%s': expected [ipv6]:port", what, text.c_str());
            return false;
        }
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos || rest.find(':') != colon) {
            HLOG_ERROR("%s '%s': expected host:port or tcp://host:port", what, text.c_str());
            return false;
        }
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of(" /\t") != std::string::npos) {
        HLOG_ERROR("%s '%s': missing or malformed host", what, text.c_str());
        return false;
    }
    char* end = nullptr;
    const unsigned long value = port.empty() ? 70000 : std::strtoul(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || value > 65535 || (value == 0 && !allow_any_port) ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        HLOG_ERROR("%s '%s': port must be a number in 1..65535", what, text.c_str());
        return false;
    }
    out.host = host;
    out.port = static_cast<uint16_t>(value);
    return true;
}

bool IsLoopbackHost(const std::string& host)
{
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace hoard
