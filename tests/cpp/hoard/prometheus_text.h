// A strict reader of the Prometheus text exposition format, for the meta service's /metrics:
// every sample belongs to a family announced by HELP and TYPE lines before it.
#pragma once

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace hoard_test {

// The parse result. ok stays true until the first fault, and only that fault's line is kept in
// fault, but parsing goes on after it, so types and samples still hold every line that could be
// read.
struct Exposition {
    bool ok = true;
    std::string fault;                      // the first line that broke the format
    std::map<std::string, std::string> types;   // family -> counter, gauge, histogram
    std::map<std::string, double> samples;      // name{labels} -> value
    // Looks up a series by the exact name{labels} text it was stored under, for example
    // "up{job=\"meta\"}"; gives -1 when no such series was read.
    double Get(const std::string& series) const
    {
        auto it = samples.find(series);
        return it == samples.end() ? -1 : it->second;
    }
};

// Reads text line by line and keeps HELP names, TYPE families and samples. A TYPE counts only
// after its family's HELP, and a sample counts only after the TYPE of its family.
inline Exposition ParseExposition(const std::string& text)
{
    Exposition out;
    std::set<std::string> helped;
    std::istringstream lines(text);
    std::string line;
    auto fail = [&out](const std::string& why) {
        if (out.ok) {
            out.ok = false;
            out.fault = why;
        }
    };
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        if (line.rfind("# HELP ", 0) == 0) {
            const std::string rest = line.substr(7);
            // The family is the first word after "# HELP ". A HELP line with no help text still
            // counts, because find gives npos and substr then takes the whole rest.
            helped.insert(rest.substr(0, rest.find(' ')));
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream words(line.substr(7));
            std::string family, type;
            words >> family >> type;
            if (type != "counter" && type != "gauge" && type != "histogram") fail("bad type: " + line);
            if (helped.count(family) == 0) fail("TYPE before HELP: " + line);
            out.types[family] = type;
            continue;
        }
        if (line[0] == '#') continue;
        // Splits at the last space, so the value is the last word and a label value holding spaces
        // stays inside series.
        const size_t space = line.rfind(' ');
        if (space == std::string::npos) {
            fail("no value: " + line);
            continue;
        }
        const std::string series = line.substr(0, space);
        const std::string value = line.substr(space + 1);
        char* end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        // strtod must take up the whole value: "1.5x" or an empty value fails.
        if (end == value.c_str() || *end != '\0') fail("bad value: " + line);
        std::string name = series.substr(0, series.find('{'));
        if (series.find('{') != std::string::npos && series.back() != '}') fail("bad labels: " + line);
        std::string family = name;
        // Strips a histogram suffix only while the family is still unknown. For "lat_sum" with
        // "lat" typed, _sum matches and gives "lat"; _count is then skipped because "lat" is
        // known. A name typed itself, such as a counter "x_count", keeps its own family.
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            const std::string s = suffix;
            if (out.types.count(family) == 0 && name.size() > s.size() &&
                name.compare(name.size() - s.size(), s.size(), s) == 0) {
                family = name.substr(0, name.size() - s.size());
            }
        }
        if (out.types.count(family) == 0) fail("sample before its TYPE: " + line);
        // emplace does not overwrite, so a second sample of the same series keeps the first value
        // and fails the parse.
        if (!out.samples.emplace(series, number).second) fail("repeated series: " + line);
    }
    return out;
}

}  // namespace hoard_test
