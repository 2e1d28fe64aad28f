/*
 * Checks the metrics and KV event settings of a meta service record beyond their syntax: whether
 * their TCP addresses can be listened on or bound now, through ProbeListen, and whether the KV
 * event environment variables hold acceptable values. Each helper returns the number of faults it
 * logged, so CheckObservabilityConfig can add them up. A probe's non-empty failure text is put
 * into the ERROR line.
 */
#include "meta_process/observability_check.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/hrd_log.h"
#include "meta_process/listen_probe.h"
#include "records/endpoint_url.h"

namespace vor::hrd {
namespace {

template <std::size_t K>
std::string Text(const char (&field)[K]) {
    return std::string(field, strnlen(field, K));
}

int Fault(const std::string& what) {
    HRD_LOGE("meta service setup: %s", what.c_str());
    return 1;
}

int CheckMetricsAddress(const hrd_meta_service_config_t& c) {
    const std::string url = Text(c.metrics_url);
    char host[1024];
    uint16_t port = 0;
    if (url.empty() || url.size() >= sizeof c.metrics_url ||
        hrd_split_endpoint(url.c_str(), "http", host, sizeof host, &port) != HRD_OK || port == 0) {
        return 0;  // no metrics, a syntax fault reported elsewhere, or any free port
    }
    const std::string failure = ProbeListen(host, port);
    return failure.empty() ? 0 : Fault("metrics_url '" + url + "': cannot listen there: " + failure);
}

// name lets the same rules judge the replay endpoint, with that name shown in the messages.
int CheckKvEventEndpoint(const std::string& endpoint, const char* name = "kv_events_endpoint") {
    const std::string bad = std::string(name) + " '" + endpoint +
                            "' is not tcp://host:port, tcp://*:port or ipc://path";
    if (endpoint.rfind("ipc://", 0) == 0) {
        return endpoint.size() > 6 ? 0 : Fault(bad);
    }
    if (endpoint.rfind("tcp://", 0) != 0) {
        return Fault(bad);
    }
    // ZeroMQ's wildcards ('*' for every interface or any port) are not host:port syntax: check
    // the rest with a stand-in.
    std::string address = endpoint.substr(6);
    // The last colon is used, so only the text after it is taken as the port.
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        return Fault(bad);
    }
    const bool any_host = address.compare(0, colon, "*") == 0;
    const bool any_port = address.compare(colon + 1, std::string::npos, "*") == 0;
    const std::string checked = (any_host ? std::string("0.0.0.0") : address.substr(0, colon)) + ":" +
                                (any_port ? std::string("1") : address.substr(colon + 1));
    char host[1024];
    uint16_t port = 0;
    if (hrd_split_endpoint(checked.c_str(), nullptr, host, sizeof host, &port) != HRD_OK ||
        (!any_port && port == 0)) {
        return Fault(bad);
    }
    if (any_port) {
        return 0;
    }
    const std::string failure = ProbeListen(any_host ? "*" : std::string(host), port);
    return failure.empty() ? 0 : Fault(std::string(name) + " '" + endpoint + "': cannot bind there: " + failure);
}

// The settings without a field in the record, read from the environment when the service starts.
int CheckKvEventEnvironment(const std::string& events_endpoint) {
    int faults = 0;
    const char* format = std::getenv("HOARD_KV_EVENTS_FORMAT");
    // Unset or empty is accepted; otherwise only 'map' or 'array' passes.
    if (format != nullptr && *format != '\0' && std::strcmp(format, "map") != 0 &&
        std::strcmp(format, "array") != 0) {
        faults += Fault(std::string("HOARD_KV_EVENTS_FORMAT '") + format +
                        "': map (vLLM 0.24 and later) or array (vLLM 0.9 to 0.23) expected");
    }
    const char* buffer = std::getenv("HOARD_KV_EVENTS_REPLAY_BUFFER");
    if (buffer != nullptr && *buffer != '\0') {
        char* end = nullptr;
        errno = 0;
        // strtoull accepts a leading minus and wraps it to a huge value, so '-' is rejected by
        // hand. ERANGE, trailing text such as '10k', and values outside 1 to 1000000 are faults
        // too.
        const unsigned long long batches = std::strtoull(buffer, &end, 10);
        if (errno != 0 || *end != '\0' || buffer[0] == '-' || batches < 1 || batches > 1000000) {
            faults += Fault(std::string("HOARD_KV_EVENTS_REPLAY_BUFFER '") + buffer +
                            "': a number of batches from 1 to 1000000 expected");
        }
    }
    const char* replay = std::getenv("HOARD_KV_EVENTS_REPLAY_ENDPOINT");
    if (replay != nullptr && *replay != '\0') {
        // Only an exact textual match counts as the same endpoint.
        if (events_endpoint == replay) {
            faults += Fault(std::string("HOARD_KV_EVENTS_REPLAY_ENDPOINT '") + replay +
                            "' is the event endpoint: replay needs an address of its own");
        } else {
            faults += CheckKvEventEndpoint(replay, "HOARD_KV_EVENTS_REPLAY_ENDPOINT");
        }
    }
    return faults;
}

}  // namespace

int CheckObservabilityConfig(const hrd_meta_service_config_t& c) {
    int faults = CheckMetricsAddress(c);
    // With KV events off, the endpoint, the environment and the queue capacity are not looked at.
    if (!c.kv_events_enable) {
        return faults;
    }
    const std::string endpoint = Text(c.kv_events_endpoint);
    // Text stops at the field's size, so a length equal to it means no NUL was found.
    if (endpoint.size() >= sizeof c.kv_events_endpoint) {
        faults += Fault("kv_events_endpoint is not terminated");
    } else {
        faults += CheckKvEventEndpoint(endpoint);
    }
    // The environment is checked even when the endpoint failed, so all of its faults are logged in
    // the same call.
    faults += CheckKvEventEnvironment(endpoint);
    if (c.kv_events_queue_capacity == 0) {
        faults += Fault("kv_events_queue_capacity is 0: KV events need a queue of at least one event");
    }
    return faults;
}

}  // namespace vor::hrd
