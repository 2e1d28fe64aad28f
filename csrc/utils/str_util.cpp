/*
 * Splits text at a separator into a vector or a set, and parses whole-text floats.
 */
#include "utils/str_util.h"

#include <cmath>
#include <cstdlib>

namespace vor::trove {

namespace {

template <typename Add>
void SplitInto(const std::string &text, const std::string &separator, Add add)
{
    // An empty separator never matches: non-empty text comes back as one piece.
    if (separator.empty()) {
        if (!text.empty()) {
            add(text);
        }
        return;
    }
    size_t start = 0;
    for (size_t found = text.find(separator); found != std::string::npos; found = text.find(separator, start)) {
        add(text.substr(start, found - start));
        start = found + separator.size();
    }
    // The trailing empty piece is dropped: "a,,b," split at "," gives "a", "", "b"; empty text
    // gives nothing.
    if (start < text.size()) {
        add(text.substr(start));
    }
}

}  // namespace

void StrUtil::Split(const std::string &text, const std::string &separator, std::vector<std::string> &out)
{
    SplitInto(text, separator, [&out](std::string piece) { out.push_back(std::move(piece)); });
}

void StrUtil::Split(const std::string &text, const std::string &separator, std::set<std::string> &out)
{
    SplitInto(text, separator, [&out](std::string piece) { out.insert(std::move(piece)); });
}

bool StrUtil::StrToFloat(const std::string &text, float &value)
{
    char *end = nullptr;
    value = std::strtof(text.c_str(), &end);
    if (end == nullptr || *end != '\0') {
        return false;
    }
    // Near-zero results need the exact text, so "0", "0.00" and empty text (which strtof reads as
    // 0 with nothing left over) return false.
    if (std::fabs(value) < 1e-6f) {
        return text == "0.0";
    }
    return true;
}

}  // namespace vor::trove
