// ClientOptions: the client's configuration record, checked and turned into typed values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dataplane/data_tls.h"
#include "support/endpoint.h"
#include "ha/config_store_options.h"
#include "hoard/hrd_records.h"
#include "tls/tls_material.h"

namespace hoard::client {

enum class Protocol { kHostShm, kHostTcp };

struct ClientOptions {
    Endpoint meta;
    Protocol protocol = Protocol::kHostShm;
    uint64_t dram_bytes = 0;
    uint64_t max_segment_bytes = 0;  // max_dram_size (dram_size when that is not set)
    // hbm_size: the device-memory segment a client bound to a device contributes (0: none);
    // at most max_hbm_size.
    uint64_t hbm_bytes = 0;
    uint64_t max_hbm_bytes = 0;
    uint32_t retry_ms = 0;
    uint32_t timeout_ms = 0;
    uint32_t world_size = 0;  // Init accepts device ids below it
    // Threads that share the copies of one batch read or write (the caller's among them; 0 and 1:
    // the caller's alone).
    uint32_t read_threads = 0;
    uint32_t write_threads = 0;
    // aggregate_io: the most small objects one TCP request carries; 0: one object per request.
    uint32_t aggregate_num = 0;
    bool kite_url_set = false;  // set but unused: there is no RDMA network here
    int32_t log_level = HRD_LOG_INFO;
    std::string host_id;  // peers with the same host id share memory directly
    std::string backend_id;  // names this client in the meta service's KV events
    bool tls = false;
    TlsMaterial tls_material;  // read and checked by ParseClientOptions
    // host_tcp over TLS (tls on, HOARD_DATA_TLS not off): the data plane's context; null: clear.
    std::shared_ptr<const DataTls> data_tls;
    // With a url: the meta service to use is the leader named in the config store, looked up at
    // setup and again whenever the meta service cannot be reached; meta is the fallback only.
    ha::ConfigStoreOptions config_store;
};

// "1GB", "512MB", "64KB", "4096", "2GiB", "1g": a number and an optional binary unit (B, K, M,
// G, T with optional B or iB, any case). False on anything else or on overflow.
bool ParseSizeText(const char* text, uint64_t& bytes);

// The most threads read_thread_pool_size and write_thread_pool_size may ask for.
inline constexpr uint32_t kMaxCopyThreads = 64;

// Checks the record: url syntax (config_store_url too), protocol (host_shm or host_tcp; other known names and unknown
// ones give HRD_ERR_UNSUPPORTED_PROTOCOL), sizes, log level, timeout, thread pool sizes, aggregate_num, TLS files. One ERROR line
// per fault.
int32_t ParseClientOptions(const local_config& config, ClientOptions& out);

// This host's identity: HOARD_HOST_ID when set, else the host name and boot id.
std::string LocalHostId();

}  // namespace hoard::client
