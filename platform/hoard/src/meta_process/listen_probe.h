// Whether this process could listen on a TCP address now: Setup uses it to refuse a busy or
// foreign address at once instead of failing later when the service starts.
#pragma once

#include <cstdint>
#include <string>

namespace vor::hrd {

// Binds (and closes at once) a TCP socket on host:port; host may be a name, an address, an IPv6
// address in brackets, or "*" for every address. Empty on success, else why it failed.
std::string ProbeListen(const std::string& host, uint16_t port);

}  // namespace vor::hrd
