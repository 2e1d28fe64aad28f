// Default configuration records: one host, one meta service on loopback, clients sharing memory
// through shared-memory files. Everything works without a config store, TLS or metrics service.
#include <cstring>

#include "hoard/hrd_records.h"
#include "records/text_field.h"

extern "C" local_config create_default_local_config(void) {
    local_config c;
    std::memset(&c, 0, sizeof c);
    using vor::hrd::SetTextField;
    // The meta service's own default listen address, so both ends meet without configuration.
    SetTextField(c.meta_service_url, HRD_DEFAULT_META_SERVICE_URL);
    SetTextField(c.log_level, "info");
    c.world_size = 8;  // ranks of one host with eight devices
    SetTextField(c.protocol, "host_shm");
    // Modest per-process contribution; the cap bounds all clients of one host together.
    SetTextField(c.dram_size, "256MB");
    SetTextField(c.hbm_size, "0");
    SetTextField(c.max_dram_size, "2GB");
    SetTextField(c.max_hbm_size, "0");
    // Retry for a few seconds (a restarting meta service), each request bounded at 5 s.
    c.client_retry_milliseconds = 3000;
    c.client_timeout_seconds = 5;
    c.read_thread_pool_size = 4;
    c.write_thread_pool_size = 4;
    c.aggregate_io = false;
    c.aggregate_num = 16;
    return c;
}

extern "C" hrd_meta_service_config_t create_default_meta_config(void) {
    hrd_meta_service_config_t c;
    std::memset(&c, 0, sizeof c);
    using vor::hrd::SetTextField;
    SetTextField(c.meta_service_url, HRD_DEFAULT_META_SERVICE_URL);
    c.ha_enable = false;
    c.log_level = HRD_LOG_INFO;
    SetTextField(c.log_path, "/var/log/hoard");
    c.log_rotation_file_size = 20 * 1048576;
    c.log_rotation_file_count = 5;
    c.log_output_target = HRD_LOG_TARGET_SCREEN;
    // Evict from 90 % pool use down to 80 %: room for a burst of writes without evicting on
    // every allocation.
    c.evict_threshold_high = 90;
    c.evict_threshold_low = 80;
    // A read lease outlives one read of a large object, yet a crashed reader pins its objects
    // for seconds only.
    c.lease_ttl_ms = 5000;
    c.kv_events_enable = false;
    SetTextField(c.kv_events_endpoint, "tcp://127.0.0.1:5557");
    c.kv_events_block_size = 0;
    c.kv_events_queue_capacity = 4096;
    c.kv_events_hash_as_int = true;
    return c;
}
