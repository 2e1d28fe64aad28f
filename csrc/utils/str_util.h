#ifndef TROVE_UTILS_STR_UTIL_H
#define TROVE_UTILS_STR_UTIL_H

#include <set>
#include <string>
#include <vector>

#include "utils/trove_export.h"

namespace vor::trove {

class TROVE_EXPORT StrUtil {
public:
    // Splits at every occurrence of `separator`. Pieces before an occurrence are kept even when
    // empty; the piece after the last occurrence only when it is not empty.
    static void Split(const std::string &text, const std::string &separator, std::vector<std::string> &out);
    static void Split(const std::string &text, const std::string &separator, std::set<std::string> &out);
    // Parses the whole text as a float. A value within 1e-6 of zero is accepted only for "0.0".
    static bool StrToFloat(const std::string &text, float &value);
};

}  // namespace vor::trove

#endif  // TROVE_UTILS_STR_UTIL_H
