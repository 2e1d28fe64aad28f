// The meta service's run loop as the interface side of the library sees it.
//
// This header is the crossing between HrdMetaServiceProcess (built with the older std::string
// layout) and the service itself (gRPC and protobuf, built with the default layout): plain types
// only, no standard-library types in any signature.
#ifndef HOARD_INNER_META_SERVICE_API_H
#define HOARD_INNER_META_SERVICE_API_H

#include <stdint.h>

#include "hoard/hrd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Where the service reports. Both functions may be called from any of the service's threads and
// must be thread-safe; neither may be NULL.
typedef struct hrd_inner_meta_hooks {
    void *ctx;
    // Called once when the service listens; address is the bound host:port.
    void (*ready)(void *ctx, const char *address);
} hrd_inner_meta_hooks;

// Runs the meta service described by config (already validated by the caller) until stop_fd, a
// file descriptor owned by the caller, becomes readable. Returns HRD_OK after an orderly stop, or a
// negative HRD_* status when the service cannot start (HRD_ERR_IO when the address cannot be bound,
// HRD_ERR_INVALID_ARGUMENT for a configuration it cannot use), after an ERROR line in the library's log. Never
// throws.
int32_t hrd_inner_run_meta_service(const hrd_meta_service_config_t *config, int stop_fd,
                                   const hrd_inner_meta_hooks *hooks);

// Reads and checks the TLS files of a configuration with tls_enable set: HRD_OK, or
// HRD_ERR_INVALID_ARGUMENT after an ERROR line per fault.
int32_t hrd_inner_check_meta_tls(const hrd_meta_service_config_t *config);

// Whether the service of config may start as to whom it admits: on an address other hosts reach
// it needs TLS with client certificates or a cluster secret (HOARD_CLUSTER_SECRET_FILE), unless
// HOARD_META_INSECURE=1; a configured secret file must be usable. HRD_OK, or
// HRD_ERR_INVALID_ARGUMENT after an ERROR line naming the ways in.
int32_t hrd_inner_check_meta_admission(const hrd_meta_service_config_t *config);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // HOARD_INNER_META_SERVICE_API_H
