// The meta service as a process of its own for the tests: runs on 127.0.0.1:<port> until SIGTERM.
//
//   hoard_test_meta <port|host:port> <evict_high> <evict_low> <lease_ms> [<config_store_url> [<cert> <key> <ca> <key_pass>]]
//                   [field=value...]
//
// With a config store url the service runs with high availability (ha_enable); with the TLS files
// it serves over TLS. A "-" stands for none. The fields set the record's metrics and KV event
// settings: metrics_url, kv_events_endpoint (also turns the events on), kv_events_hash_as_int
// (0/1), kv_events_block_size, kv_events_queue_capacity, kv_events_model_name,
// kv_events_tenant_id.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inner/meta_service_api.h"

namespace {

int g_stop[2] = {-1, -1};

void OnSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = write(g_stop[1], &byte, 1);
}

template <size_t K>
void SetText(char (&field)[K], const std::string& value)
{
    std::snprintf(field, K, "%s", value.c_str());
}

bool SetField(hrd_meta_service_config_t& config, const std::string& assignment)
{
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    const std::string name = assignment.substr(0, eq);
    const std::string value = assignment.substr(eq + 1);
    const auto number = [&value] { return static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10)); };
    if (name == "metrics_url") {
        SetText(config.metrics_url, value);
    } else if (name == "kv_events_endpoint") {
        SetText(config.kv_events_endpoint, value);
        config.kv_events_enable = true;
    } else if (name == "kv_events_hash_as_int") {
        config.kv_events_hash_as_int = value == "1";
    } else if (name == "kv_events_block_size") {
        config.kv_events_block_size = number();
    } else if (name == "kv_events_queue_capacity") {
        config.kv_events_queue_capacity = number();
    } else if (name == "kv_events_model_name") {
        SetText(config.kv_events_model_name, value);
    } else if (name == "kv_events_tenant_id") {
        SetText(config.kv_events_tenant_id, value);
    } else {
        return false;
    }
    return true;
}

void Ready(void*, const char* address) { std::fprintf(stderr, "listening on %s\n", address); }

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || pipe(g_stop) != 0) {
        std::fprintf(stderr, "usage: hoard_test_meta <port> <evict_high> <evict_low> <lease_ms>\n");
        return 2;
    }
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    hrd_meta_service_config_t config = create_default_meta_config();
    // A bare port is on 127.0.0.1; host:port (a test's network namespace) as given.
    std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "%s%s",
                  std::strchr(argv[1], ':') == nullptr ? "127.0.0.1:" : "", argv[1]);
    config.evict_threshold_high = static_cast<uint16_t>(std::atoi(argv[2]));
    config.evict_threshold_low = static_cast<uint16_t>(std::atoi(argv[3]));
    config.lease_ttl_ms = std::strtoull(argv[4], nullptr, 10);
    // Positional arguments first; settings (name=value) anywhere after the fourth.
    std::vector<const char*> positional;
    for (int i = 5; i < argc; ++i) {
        if (std::strchr(argv[i], '=') == nullptr) {
            positional.push_back(argv[i]);
        } else if (!SetField(config, argv[i])) {
            std::fprintf(stderr, "hoard_test_meta: unknown setting '%s'\n", argv[i]);
            return 2;
        }
    }
    auto set = [](char* field, size_t capacity, const char* text) {
        std::snprintf(field, capacity, "%s", std::strcmp(text, "-") == 0 ? "" : text);
    };
    if (!positional.empty() && std::strcmp(positional[0], "-") != 0) {
        config.ha_enable = true;
        set(config.config_store_url, sizeof config.config_store_url, positional[0]);
    }
    if (positional.size() >= 5) {
        config.tls_enable = true;
        set(config.tls_cert_path, sizeof config.tls_cert_path, positional[1]);
        set(config.tls_key_path, sizeof config.tls_key_path, positional[2]);
        set(config.tls_ca_path, sizeof config.tls_ca_path, positional[3]);
        set(config.tls_key_pass_path, sizeof config.tls_key_pass_path, positional[4]);
    }
    hrd_inner_meta_hooks hooks{nullptr, &Ready};
    return hrd_inner_run_meta_service(&config, g_stop[0], &hooks) == HRD_OK ? 0 : 1;
}
