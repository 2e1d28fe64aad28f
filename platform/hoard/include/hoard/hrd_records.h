/*
 * hoard store: plain records, status codes and the tracer of libvx_hoard.
 *
 * Everything here is plain data with fixed layouts (asserted at compile time below), usable from C
 * and from C++ compiled with either std::string layout: the library's inner code (built with the
 * default layout) and its class interface (built with _GLIBCXX_USE_CXX11_ABI=0) share these records
 * and nothing else. The class interface (HoardStore, ReplicateConfig, KeyInfo,
 * HrdMetaServiceProcess, the text forms as std::string) is in hoard/hoard_store.h.
 *
 * Text fields are NUL-terminated byte arrays of fixed capacity K: they hold at most K - 1 bytes.
 */
#ifndef HOARD_HRD_RECORDS_H
#define HOARD_HRD_RECORDS_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define HRD_API __attribute__((visibility("default")))

/* ---- Statuses ----------------------------------------------------------------------------------
 * One table for every call of the library: 0 is success, errors are negative. Batch calls return
 * one status per key. Existence checks answer 1 (present) or 0 (absent) instead of HRD_OK.
 * hrd_status_name() gives the symbolic name of a code (for log lines). */
#define HRD_OK 0
#define HRD_ERR_INTERNAL (-1)             /* unexpected failure inside the library */
#define HRD_ERR_INVALID_ARGUMENT (-2)     /* bad argument or configuration value */
#define HRD_ERR_NOT_CONNECTED (-3)        /* no meta service connection: setup/init not done */
#define HRD_ERR_NOT_FOUND (-4)            /* key (or registered buffer) absent */
#define HRD_ERR_ALREADY_EXISTS (-5)       /* key already stored or being written */
#define HRD_ERR_NO_SPACE (-6)             /* no segment has room, even after eviction */
#define HRD_ERR_TIMEOUT (-7)              /* a deadline passed before an answer came */
#define HRD_ERR_UNSUPPORTED_PROTOCOL (-8) /* transfer protocol not offered by this build */
#define HRD_ERR_RPC (-9)                  /* meta service call failed (transport or server) */
#define HRD_ERR_LEASE_HELD (-10)          /* object busy: leased or written by someone else */
#define HRD_ERR_OUT_OF_MEMORY (-11)       /* allocation failed */
#define HRD_ERR_BAD_STATE (-12)           /* call not valid now (e.g. second run of the service) */
#define HRD_ERR_IO (-13)                  /* file, socket or shared-memory operation failed */
#define HRD_ERR_NOT_REGISTERED (-14)      /* caller memory range not registered */
#define HRD_ERR_CORRUPT (-15)             /* stored bytes fail their writer's check: not served */
#define HRD_ERR_TLS_REFUSED (-16)         /* TLS handshake refused: the ERROR line names the cause */
#define HRD_ERR_NOT_ADMITTED (-17)        /* caller not admitted: no cluster secret or certificate */
#define HRD_ERR_DEVICE (-18)              /* accelerator runtime call failed (device binding or copy) */

HRD_API const char *hrd_status_name(int32_t status);

/* ---- Log settings of the meta service --------------------------------------------------------- */
#define HRD_LOG_DEBUG 0
#define HRD_LOG_INFO 1
#define HRD_LOG_WARN 2
#define HRD_LOG_ERROR 3
#define HRD_LOG_FATAL 4
#define HRD_LOG_TRACE 5 /* most verbose, despite its code */

#define HRD_LOG_TARGET_SCREEN 0 /* standard output only */
#define HRD_LOG_TARGET_FILE 1   /* rotating file under log_path only */
#define HRD_LOG_TARGET_BOTH 2

/* ---- Client configuration ---------------------------------------------------------------------
 * Filled by create_default_local_config(); handed by reference to HoardStore::Setup. */
typedef struct local_config {
    /* Opaque to callers: written by create_default_local_config, passed on unchanged. */
    uint8_t reserved_head[1024];
    char meta_service_url[1024];  /* host:port or tcp://host:port */
    char config_store_url[1024];  /* etcd endpoints, "host:port" or http(s)://host:port, comma-separated:
                                     the meta service used is the leader named there (empty: no
                                     config store, meta_service_url is used) */
    char backend_id[1024];        /* identity in KV events, e.g. the pod IP */
    char log_level[10];           /* debug, info, warn, error */
    uint32_t world_size;
    char protocol[64];            /* host_shm, host_tcp, ... */
    char kite_url[1024];
    char dram_size[64];           /* e.g. 1GB, 64MB */
    char hbm_size[64];
    char max_dram_size[64];
    char max_hbm_size[64];
    uint32_t client_retry_milliseconds;
    uint32_t client_timeout_seconds;
    uint32_t read_thread_pool_size;
    uint32_t write_thread_pool_size;
    bool aggregate_io;
    uint32_t aggregate_num;
    bool tls_enable;
    char tls_ca_path[256];
    char tls_ca_crl_path[256];
    char tls_cert_path[256];
    char tls_key_path[256];
    char tls_key_pass_path[256];
    char tls_package_path[256];
    char tls_decrypter_path[256];
    bool config_store_tls_enable;
    char config_store_tls_ca_path[256];
    char config_store_tls_ca_crl_path[256];
    char config_store_tls_cert_path[256];
    char config_store_tls_key_path[256];
    char config_store_tls_key_pass_path[256];
    char config_store_tls_package_path[256];
    char config_store_tls_decrypter_path[256];
    bool kite_tls_enable;
    char kite_tls_ca_path[256];
    char kite_tls_ca_crl_path[256];
    char kite_tls_cert_path[256];
    char kite_tls_key_path[256];
    char kite_tls_key_pass_path[256];
    char kite_tls_decrypter_path[256];
    uint8_t reserved_tail[5];     /* zero */
} local_config;

/* ---- Meta service configuration ---------------------------------------------------------------
 * Filled by create_default_meta_config(); handed by reference to HrdMetaServiceProcess::Setup. */
typedef struct hrd_meta_service_config_t {
    char meta_service_url[1024];     /* listen address: host:port or tcp://host:port */
    char config_store_url[1024];     /* etcd endpoints for high availability, as local_config's */
    char metrics_url[1024];          /* http://host:port or host:port; empty: no metrics service */
    bool ha_enable;                  /* elect one leader among the meta services sharing
                                        config_store_url; the others wait. The leader keeps its
                                        finished objects in etcd for its successor (README) */
    int32_t log_level;               /* HRD_LOG_* */
    char log_path[1024];             /* directory of the rotating log file */
    int32_t log_rotation_file_size;  /* bytes */
    int32_t log_rotation_file_count;
    int32_t log_output_target;       /* HRD_LOG_TARGET_* */
    uint16_t evict_threshold_high;   /* percent of pool use that starts eviction */
    uint16_t evict_threshold_low;    /* percent at which eviction stops */
    uint64_t lease_ttl_ms;           /* default read lease */
    bool tls_enable;
    char tls_ca_path[256];
    char tls_ca_crl_path[256];
    char tls_cert_path[256];
    char tls_key_path[256];
    char tls_key_pass_path[256];
    char tls_package_path[256];
    char tls_decrypter_path[256];
    bool config_store_tls_enable;
    char config_store_tls_ca_path[256];
    char config_store_tls_ca_crl_path[256];
    char config_store_tls_cert_path[256];
    char config_store_tls_key_path[256];
    char config_store_tls_key_pass_path[256];
    char config_store_tls_package_path[256];
    char config_store_tls_decrypter_path[256];
    /* Opaque to callers: written by create_default_meta_config, passed on unchanged. */
    uint8_t reserved_mid[1798];
    bool kv_events_enable;
    char kv_events_endpoint[1024];   /* ZeroMQ PUB bind endpoint */
    char kv_events_model_name[256];
    char kv_events_tenant_id[256];
    uint32_t kv_events_block_size;   /* 0: omitted from events */
    uint32_t kv_events_queue_capacity;
    bool kv_events_hash_as_int;
    /* Opaque to callers, as reserved_mid. */
    uint8_t reserved_tail[27];
} hrd_meta_service_config_t;

/* Default records: a working single-host deployment (see records/ for the values and reasons). */
HRD_API local_config create_default_local_config(void);
HRD_API hrd_meta_service_config_t create_default_meta_config(void);

/* Text forms, one "name: value" line per field (TLS key material is never printed). Writes at most
 * cap bytes including a terminating NUL into out (out may be NULL when cap is 0) and returns the
 * length of the whole text, so a second call with a larger buffer gets all of it. */
HRD_API size_t hrd_local_config_format(const local_config *config, char *out, size_t cap);
HRD_API size_t hrd_meta_config_format(const hrd_meta_service_config_t *config, char *out,
                                      size_t cap);

/* ---- Data buffers ------------------------------------------------------------------------------
 * A range of bytes handed to or returned by the store. Data that the store returns (Get, GetBatch)
 * belongs to the caller, allocated as a byte array: free it with delete[] on (uint8_t *)data. */
#define HRD_MEM_HOST 1 /* data lies in host memory */
typedef struct hrd_buffer {
    void *data;        /* NULL: no data */
    int32_t mem_type;  /* HRD_MEM_* */
    uint32_t reserved;
    uint64_t flags;    /* reserved for the store; callers set 0 */
    uint64_t length;   /* bytes */
} hrd_buffer;

/* ---- Copy directions ---------------------------------------------------------------------------
 * Local is the caller's memory, global a store address (from BatchAlloc or KeyInfo gva). Caller
 * memory is device memory when the accelerator runtime allocated it (found through
 * ASCEND_HOME_PATH) and it was registered with RegisterBuffer; all other memory is host memory.
 * Device memory is only ever moved by the runtime's copies, finished before the call returns.
 * 1 to 4 take the kind of memory from the registration; 5 to 8 name it, and a call whose caller
 * memory is of the other kind is refused with HRD_ERR_INVALID_ARGUMENT (nothing is copied). */
#ifdef __cplusplus
enum smem_bm_copy_type : int32_t {
#else
enum smem_bm_copy_type {
#endif
    SMEM_BM_COPY_L2G_RAW = 1, /* BatchCopy: caller memory to global addresses */
    SMEM_BM_COPY_G2L = 2,     /* read an object into caller memory */
    SMEM_BM_COPY_L2G = 3,     /* write an object from caller memory */
    SMEM_BM_COPY_G2L_RAW = 4, /* BatchCopy: global addresses to caller memory */
    SMEM_BM_COPY_G2H = 5,     /* read an object into caller host memory */
    SMEM_BM_COPY_H2G = 6,     /* write an object from caller host memory */
    SMEM_BM_COPY_G2D = 7,     /* read an object into caller device memory */
    SMEM_BM_COPY_D2G = 8,     /* write an object from caller device memory */
};
#ifndef __cplusplus
typedef enum smem_bm_copy_type smem_bm_copy_type;
#endif

/* ---- Tracer ------------------------------------------------------------------------------------
 * Process-wide trace point recorder. Callers check `enabled` (read it with hrd_tracer_enabled: it
 * may change while other threads run), then call start(id, name), take now(), and after the work
 * record(id, now() - start_time, 0). The library's own functions count calls and sum elapsed time
 * per id (hrd_tracer_stats); tests may replace the three functions. now() is in nanoseconds of a
 * monotonic clock. */
typedef struct hrd_tracer {
    uint8_t enabled;
    uint8_t reserved[7];
    void (*start)(uint32_t trace_id, const char *name);
    void (*record)(uint32_t trace_id, uint64_t elapsed, uint32_t reserved_arg);
    uint64_t (*now)(void);
} hrd_tracer;

HRD_API extern hrd_tracer g_tracer;

static inline int hrd_tracer_enabled(void) {
    return __atomic_load_n(&g_tracer.enabled, __ATOMIC_ACQUIRE) != 0;
}
static inline void hrd_tracer_set_enabled(int on) {
    __atomic_store_n(&g_tracer.enabled, (uint8_t)(on ? 1 : 0), __ATOMIC_RELEASE);
}

/* Counters of the library's own tracer functions for one trace id: starts, records and the sum
 * of recorded elapsed values. Returns HRD_OK, or HRD_ERR_NOT_FOUND for an id never traced. */
HRD_API int32_t hrd_tracer_stats(uint32_t trace_id, uint64_t *starts, uint64_t *records,
                                 uint64_t *elapsed_sum);
/* Forgets all counters (for tests). */
HRD_API void hrd_tracer_reset(void);

/* ---- Test support ------------------------------------------------------------------------------
 * Until a client is connected, HoardStore::GetKeyInfo and BatchGetKeyInfo (one per key) answer
 * with this record instead of an empty one, so that callers' handling of key records can be
 * tested without a store. The arrays are copied. hrd_test_clear_key_info() goes back to empty
 * answers. Returns HRD_OK, or HRD_ERR_INVALID_ARGUMENT for a NULL array with a nonzero count. */
HRD_API int32_t hrd_test_stage_key_info(uint64_t size, uint32_t blob_num, const int32_t *locs,
                                        size_t loc_count, const int32_t *types, size_t type_count,
                                        const uint64_t *gvas, size_t gva_count);
HRD_API void hrd_test_clear_key_info(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Layouts: these records cross between separately built binaries ---------------------------- */
#ifdef __cplusplus
#define HRD_STATIC_ASSERT static_assert
#else
#define HRD_STATIC_ASSERT _Static_assert
#endif
#define HRD_ASSERT_OFFSET(type, field, off) \
    HRD_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " offset")

HRD_STATIC_ASSERT(sizeof(local_config) == 10608, "local_config size");
HRD_STATIC_ASSERT(__alignof__(local_config) == 4, "local_config alignment");
HRD_ASSERT_OFFSET(local_config, reserved_head, 0);
HRD_ASSERT_OFFSET(local_config, meta_service_url, 1024);
HRD_ASSERT_OFFSET(local_config, config_store_url, 2048);
HRD_ASSERT_OFFSET(local_config, backend_id, 3072);
HRD_ASSERT_OFFSET(local_config, log_level, 4096);
HRD_ASSERT_OFFSET(local_config, world_size, 4108);
HRD_ASSERT_OFFSET(local_config, protocol, 4112);
HRD_ASSERT_OFFSET(local_config, kite_url, 4176);
HRD_ASSERT_OFFSET(local_config, dram_size, 5200);
HRD_ASSERT_OFFSET(local_config, hbm_size, 5264);
HRD_ASSERT_OFFSET(local_config, max_dram_size, 5328);
HRD_ASSERT_OFFSET(local_config, max_hbm_size, 5392);
HRD_ASSERT_OFFSET(local_config, client_retry_milliseconds, 5456);
HRD_ASSERT_OFFSET(local_config, client_timeout_seconds, 5460);
HRD_ASSERT_OFFSET(local_config, read_thread_pool_size, 5464);
HRD_ASSERT_OFFSET(local_config, write_thread_pool_size, 5468);
HRD_ASSERT_OFFSET(local_config, aggregate_io, 5472);
HRD_ASSERT_OFFSET(local_config, aggregate_num, 5476);
HRD_ASSERT_OFFSET(local_config, tls_enable, 5480);
HRD_ASSERT_OFFSET(local_config, tls_ca_path, 5481);
HRD_ASSERT_OFFSET(local_config, tls_ca_crl_path, 5737);
HRD_ASSERT_OFFSET(local_config, tls_cert_path, 5993);
HRD_ASSERT_OFFSET(local_config, tls_key_path, 6249);
HRD_ASSERT_OFFSET(local_config, tls_key_pass_path, 6505);
HRD_ASSERT_OFFSET(local_config, tls_package_path, 6761);
HRD_ASSERT_OFFSET(local_config, tls_decrypter_path, 7017);
HRD_ASSERT_OFFSET(local_config, config_store_tls_enable, 7273);
HRD_ASSERT_OFFSET(local_config, config_store_tls_ca_path, 7274);
HRD_ASSERT_OFFSET(local_config, config_store_tls_ca_crl_path, 7530);
HRD_ASSERT_OFFSET(local_config, config_store_tls_cert_path, 7786);
HRD_ASSERT_OFFSET(local_config, config_store_tls_key_path, 8042);
HRD_ASSERT_OFFSET(local_config, config_store_tls_key_pass_path, 8298);
HRD_ASSERT_OFFSET(local_config, config_store_tls_package_path, 8554);
HRD_ASSERT_OFFSET(local_config, config_store_tls_decrypter_path, 8810);
HRD_ASSERT_OFFSET(local_config, kite_tls_enable, 9066);
HRD_ASSERT_OFFSET(local_config, kite_tls_ca_path, 9067);
HRD_ASSERT_OFFSET(local_config, kite_tls_ca_crl_path, 9323);
HRD_ASSERT_OFFSET(local_config, kite_tls_cert_path, 9579);
HRD_ASSERT_OFFSET(local_config, kite_tls_key_path, 9835);
HRD_ASSERT_OFFSET(local_config, kite_tls_key_pass_path, 10091);
HRD_ASSERT_OFFSET(local_config, kite_tls_decrypter_path, 10347);
HRD_ASSERT_OFFSET(local_config, reserved_tail, 10603);

HRD_STATIC_ASSERT(sizeof(hrd_meta_service_config_t) == 11088, "meta config size");
HRD_STATIC_ASSERT(__alignof__(hrd_meta_service_config_t) == 8, "meta config alignment");
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, meta_service_url, 0);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, config_store_url, 1024);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, metrics_url, 2048);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, ha_enable, 3072);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, log_level, 3076);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, log_path, 3080);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, log_rotation_file_size, 4104);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, log_rotation_file_count, 4108);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, log_output_target, 4112);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, evict_threshold_high, 4116);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, evict_threshold_low, 4118);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, lease_ttl_ms, 4120);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, tls_enable, 4128);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, tls_ca_path, 4129);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, tls_ca_crl_path, 4385);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, tls_cert_path, 4641);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, tls_key_path, 4897);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, tls_key_pass_path, 5153);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, tls_package_path, 5409);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, tls_decrypter_path, 5665);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, config_store_tls_enable, 5921);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, config_store_tls_ca_path, 5922);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, config_store_tls_ca_crl_path, 6178);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, config_store_tls_cert_path, 6434);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, config_store_tls_key_path, 6690);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, config_store_tls_key_pass_path, 6946);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, config_store_tls_package_path, 7202);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, config_store_tls_decrypter_path, 7458);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, reserved_mid, 7714);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, kv_events_enable, 9512);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, kv_events_endpoint, 9513);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, kv_events_model_name, 10537);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, kv_events_tenant_id, 10793);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, kv_events_block_size, 11052);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, kv_events_queue_capacity, 11056);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, kv_events_hash_as_int, 11060);
HRD_ASSERT_OFFSET(hrd_meta_service_config_t, reserved_tail, 11061);

HRD_STATIC_ASSERT(sizeof(hrd_buffer) == 32, "hrd_buffer size");
HRD_STATIC_ASSERT(__alignof__(hrd_buffer) == 8, "hrd_buffer alignment");
HRD_ASSERT_OFFSET(hrd_buffer, data, 0);
HRD_ASSERT_OFFSET(hrd_buffer, mem_type, 8);
HRD_ASSERT_OFFSET(hrd_buffer, flags, 16);
HRD_ASSERT_OFFSET(hrd_buffer, length, 24);

HRD_STATIC_ASSERT(sizeof(enum smem_bm_copy_type) == 4, "smem_bm_copy_type width");

HRD_STATIC_ASSERT(sizeof(hrd_tracer) == 32, "hrd_tracer size");
HRD_ASSERT_OFFSET(hrd_tracer, enabled, 0);
HRD_ASSERT_OFFSET(hrd_tracer, start, 8);
HRD_ASSERT_OFFSET(hrd_tracer, record, 16);
HRD_ASSERT_OFFSET(hrd_tracer, now, 24);

#undef HRD_ASSERT_OFFSET
#undef HRD_STATIC_ASSERT

#endif /* HOARD_HRD_RECORDS_H */
