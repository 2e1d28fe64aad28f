// Endpoint texts: "host:port" or "tcp://host:port" (IPv6 hosts in brackets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hoard {

// The longest host an endpoint may name (a DNS name; an IPv6 address with its brackets is shorter).
inline constexpr size_t kMaxEndpointHost = 255;

struct Endpoint {
    std::string host;  // without brackets
    uint16_t port = 0;
    // host:port as gRPC and humans write it (brackets around IPv6 hosts).
    std::string HostPort() const;
};

// False (with an ERROR line naming what) for anything else, including a port outside 1..65535
// (0 allowed only when allow_any_port).
bool ParseEndpoint(const std::string& text, Endpoint& out, bool allow_any_port, const char* what);

// True for localhost, 127.0.0.0/8 and ::1.
bool IsLoopbackHost(const std::string& host);

}  // namespace hoard
