/*
 * Builds the /health JSON text by hand from a HealthReport, picking each field's value from the
 * report's flags.
 */
#include "metrics/health_report.h"

#include <cstdio>

namespace hoard::metrics {
namespace {

// A JSON string: the leader's address comes from the config store, so every byte is escaped
// as it must be.
std::string Quoted(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

std::string HealthJson(const HealthReport& r)
{
    std::string json = "{\"serving\": ";
    json += r.serving ? "true" : "false";
    if (!r.serving) {
        json += ", \"reason\": ";
        // Readiness is tested first: a service that is neither ready nor leading reports "not
        // ready".
        json += !r.ready ? "\"not ready\"" : "\"not the leader\"";
    }
    json += ", \"role\": ";
    json += !r.in_group ? "\"standalone\"" : r.leads ? "\"leader\"" : "\"follower\"";
    json += ", \"leader\": ";
    // Standing alone, or with no known leader, the field is null.
    json += r.in_group && !r.leader.empty() ? Quoted(r.leader) : "null";
    json += ", \"config_store_reachable\": ";
    json += !r.in_group ? "null" : r.config_store_reachable ? "true" : "false";
    json += ", \"clients\": " + std::to_string(r.clients);
    json += ", \"segments\": " + std::to_string(r.segments);
    json += ", \"objects\": " + std::to_string(r.objects);
    json += "}\n";
    return json;
}

}  // namespace hoard::metrics
