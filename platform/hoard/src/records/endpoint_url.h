// Syntax of the endpoint fields of the configuration records (meta_service_url, metrics_url).
// Plain C: used by the interface files and the inner code alike.
#ifndef HOARD_RECORDS_ENDPOINT_URL_H
#define HOARD_RECORDS_ENDPOINT_URL_H

#include <stddef.h>
#include <stdint.h>

#include "hoard/hrd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Splits "host:port" or "<scheme>://host:port" (scheme may be NULL: no scheme accepted). host is a
// name or IPv4 address of letters, digits, '.', '-' and '_', or an IPv6 address in brackets (kept
// with its brackets); port is 0 to 65535 in decimal. Writes host (NUL-terminated) and port and
// returns HRD_OK, or returns HRD_ERR_INVALID_ARGUMENT and writes nothing.
int32_t hrd_split_endpoint(const char *url, const char *scheme, char *host, size_t host_cap,
                           uint16_t *port);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // HOARD_RECORDS_ENDPOINT_URL_H
