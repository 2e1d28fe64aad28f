// The meta service as a process of its own for the tests: runs on 127.0.0.1:<port> until SIGTERM.
//
//   hoard_test_meta <port> <evict_high> <evict_low> <lease_ms> [<config_store_url> [<cert> <key> <ca> <key_pass>]]
//
// With a config store url the service runs with high availability (ha_enable); with the TLS files
// it serves over TLS. A "-" stands for none.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "inner/meta_service_api.h"

namespace {

int g_stop[2] = {-1, -1};

void OnSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = write(g_stop[1], &byte, 1);
}

void Log(void*, int32_t, const char* line) { std::fprintf(stderr, "%s\n", line); }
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
    std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "127.0.0.1:%s", argv[1]);
    config.evict_threshold_high = static_cast<uint16_t>(std::atoi(argv[2]));
    config.evict_threshold_low = static_cast<uint16_t>(std::atoi(argv[3]));
    config.lease_ttl_ms = std::strtoull(argv[4], nullptr, 10);
    auto set = [](char* field, size_t capacity, const char* text) {
        std::snprintf(field, capacity, "%s", std::strcmp(text, "-") == 0 ? "" : text);
    };
    if (argc > 5 && std::strcmp(argv[5], "-") != 0) {
        config.ha_enable = true;
        set(config.config_store_url, sizeof config.config_store_url, argv[5]);
    }
    if (argc >= 10) {
        config.tls_enable = true;
        set(config.tls_cert_path, sizeof config.tls_cert_path, argv[6]);
        set(config.tls_key_path, sizeof config.tls_key_path, argv[7]);
        set(config.tls_ca_path, sizeof config.tls_ca_path, argv[8]);
        set(config.tls_key_pass_path, sizeof config.tls_key_pass_path, argv[9]);
    }
    hrd_inner_meta_hooks hooks{nullptr, &Log, &Ready};
    return hrd_inner_run_meta_service(&config, g_stop[0], &hooks) == HRD_OK ? 0 : 1;
}
