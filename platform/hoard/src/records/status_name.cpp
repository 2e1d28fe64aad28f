// Symbolic names of the library's statuses, for log lines.
#include "hoard/hrd_records.h"

// Each listed status maps to a string literal of its own name, so callers may keep the pointer and
// never free it.
extern "C" const char* hrd_status_name(int32_t status) {
    switch (status) {
        case HRD_OK: return "HRD_OK";
        case HRD_ERR_INTERNAL: return "HRD_ERR_INTERNAL";
        case HRD_ERR_INVALID_ARGUMENT: return "HRD_ERR_INVALID_ARGUMENT";
        case HRD_ERR_NOT_CONNECTED: return "HRD_ERR_NOT_CONNECTED";
        case HRD_ERR_NOT_FOUND: return "HRD_ERR_NOT_FOUND";
        case HRD_ERR_ALREADY_EXISTS: return "HRD_ERR_ALREADY_EXISTS";
        case HRD_ERR_NO_SPACE: return "HRD_ERR_NO_SPACE";
        case HRD_ERR_TIMEOUT: return "HRD_ERR_TIMEOUT";
        case HRD_ERR_UNSUPPORTED_PROTOCOL: return "HRD_ERR_UNSUPPORTED_PROTOCOL";
        case HRD_ERR_RPC: return "HRD_ERR_RPC";
        case HRD_ERR_LEASE_HELD: return "HRD_ERR_LEASE_HELD";
        case HRD_ERR_OUT_OF_MEMORY: return "HRD_ERR_OUT_OF_MEMORY";
        case HRD_ERR_BAD_STATE: return "HRD_ERR_BAD_STATE";
        case HRD_ERR_IO: return "HRD_ERR_IO";
        case HRD_ERR_NOT_REGISTERED: return "HRD_ERR_NOT_REGISTERED";
        case HRD_ERR_CORRUPT: return "HRD_ERR_CORRUPT";
        case HRD_ERR_TLS_REFUSED: return "HRD_ERR_TLS_REFUSED";
        case HRD_ERR_NOT_ADMITTED: return "HRD_ERR_NOT_ADMITTED";
        case HRD_ERR_DEVICE: return "HRD_ERR_DEVICE";
        // Any unlisted value above zero gives "HRD_POSITIVE" and any other unlisted value gives
        // "HRD_ERR_UNKNOWN", so the result is never null.
        default: return status > 0 ? "HRD_POSITIVE" : "HRD_ERR_UNKNOWN";
    }
}
