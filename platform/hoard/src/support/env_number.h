// Numeric settings from the environment: unset or empty gives the fallback; text that is not a
// whole number within [minimum, maximum] gives the fallback too, with a WARN line naming it.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "support/log.h"

namespace hoard {

inline uint64_t EnvNumber(const char* name, uint64_t fallback, uint64_t minimum, uint64_t maximum = UINT64_MAX)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    // Digits only: strtoull would read past blanks and a minus sign (negating the number) and
    // would clamp an overflow to the largest value.
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (!std::isdigit(static_cast<unsigned char>(*text)) || errno == ERANGE || *end != '\0' || value < minimum ||
        value > maximum) {
        HLOG_WARN("ignoring %s=%s (a whole number from %llu to %llu expected)", name, text,
                  static_cast<unsigned long long>(minimum), static_cast<unsigned long long>(maximum));
        return fallback;
    }
    return value;
}

}  // namespace hoard
