#include "records/endpoint_url.h"

#include <cctype>
#include <cstring>

namespace {

bool IsNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

bool IsV6Char(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

}  // namespace

extern "C" int32_t hrd_split_endpoint(const char* url, const char* scheme, char* host,
                                      size_t host_cap, uint16_t* port) {
    if (url == nullptr) return HRD_ERR_INVALID_ARGUMENT;
    const char* p = url;
    // The scheme is checked only when "://" appears; without it, scheme may be null.
    if (const char* sep = std::strstr(p, "://")) {
        if (scheme == nullptr || size_t(sep - p) != std::strlen(scheme) ||
            std::strncmp(p, scheme, size_t(sep - p)) != 0) {
            return HRD_ERR_INVALID_ARGUMENT;
        }
        p = sep + 3;
    }
    const char* colon;
    if (*p == '[') {
        const char* close = std::strchr(p, ']');
        if (close == nullptr || close == p + 1 || close[1] != ':') return HRD_ERR_INVALID_ARGUMENT;
        for (const char* c = p + 1; c < close; ++c) {
            if (!IsV6Char(*c)) return HRD_ERR_INVALID_ARGUMENT;
        }
        // The brackets stay in the host: "[::1]:80" gives host "[::1]" and port 80.
        colon = close + 1;
    } else {
        colon = std::strchr(p, ':');
        if (colon == nullptr || colon == p) return HRD_ERR_INVALID_ARGUMENT;
        for (const char* c = p; c < colon; ++c) {
            if (!IsNameChar(*c)) return HRD_ERR_INVALID_ARGUMENT;
        }
    }
    const char* digits = colon + 1;
    size_t ndigits = std::strlen(digits);
    // At most five digits are read before the range check, so value cannot overflow: "99999"
    // passes here, then fails against 65535.
    if (ndigits == 0 || ndigits > 5) return HRD_ERR_INVALID_ARGUMENT;
    uint32_t value = 0;
    for (size_t i = 0; i < ndigits; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(digits[i]))) return HRD_ERR_INVALID_ARGUMENT;
        value = value * 10 + uint32_t(digits[i] - '0');
    }
    if (value > 65535) return HRD_ERR_INVALID_ARGUMENT;
    size_t host_len = size_t(colon - p);
    // host_len + 1 leaves room for the NUL. A host that does not fit refuses the whole url, and
    // port 0 is accepted.
    if (host == nullptr || host_len + 1 > host_cap) return HRD_ERR_INVALID_ARGUMENT;
    std::memcpy(host, p, host_len);
    host[host_len] = '\0';
    if (port != nullptr) *port = uint16_t(value);
    return HRD_OK;
}
