// How to reach the config store (etcd): from config_store_url and config_store_tls_*.
#pragma once

#include <cstdint>
#include <string>

namespace hoard::ha {

struct ConfigStoreOptions {
    std::string url;   // config_store_url; empty: no config store
    bool tls = false;  // config_store_tls_enable; an https:// endpoint turns it on as well
    std::string tls_ca_path;
    std::string tls_cert_path;
    std::string tls_key_path;
    uint32_t timeout_ms = 2000;  // deadline of each call
};

}  // namespace hoard::ha
