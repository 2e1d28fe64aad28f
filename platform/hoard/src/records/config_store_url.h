// Syntax of config_store_url (the etcd cluster behind high availability): one or more endpoints
// separated by commas, each "host:port", "http://host:port" or "https://host:port". https on
// any endpoint means TLS for all of them. Plain C: used by the interface files and the inner code.
#ifndef HOARD_RECORDS_CONFIG_STORE_URL_H
#define HOARD_RECORDS_CONFIG_STORE_URL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "hoard/hrd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// The index-th endpoint of url: writes host (NUL-terminated, IPv6 in brackets) and port and
// whether it asks for TLS. HRD_OK; HRD_ERR_NOT_FOUND when url has fewer endpoints;
// HRD_ERR_INVALID_ARGUMENT when url is not a valid list (port 0 included); then the outputs
// are unspecified.
int32_t hrd_config_store_endpoint(const char *url, size_t index, char *host, size_t host_cap,
                                  uint16_t *port, bool *tls);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // HOARD_RECORDS_CONFIG_STORE_URL_H
