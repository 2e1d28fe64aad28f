/*
 * Tries each address getaddrinfo returns for host:port in turn, binding a throwaway socket, and
 * stops at the first that binds. When none binds, the text returned is the error of the last
 * address that failed.
 */
#include "meta_process/listen_probe.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vor::hrd {

std::string ProbeListen(const std::string& host, uint16_t port)
{
    std::string name = host;
    // getaddrinfo takes an IPv6 literal without brackets, so "[::1]" becomes "::1".
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // A null node with AI_PASSIVE resolves to the wildcard addresses, which is what "*" asks for.
    const int rc = getaddrinfo(name == "*" ? nullptr : name.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        return std::string("cannot resolve the host: ") + gai_strerror(rc);
    }
    std::string failure = "no address";
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            failure = std::strerror(errno);
            continue;
        }
        const int on = 1;
        // Without SO_REUSEADDR, old connections on the port lingering in TIME_WAIT would make the
        // port look busy.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const bool bound = bind(fd, a->ai_addr, a->ai_addrlen) == 0;
        if (!bound) {
            failure = std::strerror(errno);
        }
        close(fd);
        if (bound) {
            freeaddrinfo(found);
            return {};
        }
    }
    freeaddrinfo(found);
    return failure;
}

}  // namespace vor::hrd
