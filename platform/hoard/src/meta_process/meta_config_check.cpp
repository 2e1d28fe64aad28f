/*
 * Validates a whole meta service configuration record in one pass, logging an ERROR line for each
 * problem and counting them rather than stopping at the first, so one call reports every fault.
 * Fixed-size text fields are first checked for a terminating NUL before being parsed, and the
 * endpoint helpers then judge url syntax. The TLS, admission and observability checks are done by
 * other functions whose faults join the same count.
 */
#include "meta_process/meta_config_check.h"

#include <cstring>
#include <string>

#include "inner/meta_service_api.h"
#include "log/hrd_log.h"
#include "meta_process/observability_check.h"
#include "records/config_store_url.h"
#include "records/endpoint_url.h"
#include "records/text_field.h"

namespace vor::hrd {
namespace {

template <std::size_t K>
std::string Text(const char (&field)[K]) {
    return std::string(field, TextFieldLength(field));
}

// True when the field holds a NUL within its K bytes; a field filled to the end has no terminator
// and must not be handed to C-string parsers.
template <std::size_t K>
bool IsTerminated(const char (&field)[K]) {
    return TextFieldLength(field) < K;
}

}  // namespace

int32_t CheckMetaConfig(const hrd_meta_service_config_t& c) {
    int faults = 0;
    auto fault = [&faults](const std::string& what) {
        HRD_LOGE("meta service setup: %s", what.c_str());
        ++faults;
    };
    char host[1024];
    uint16_t port = 0;
    if (!IsTerminated(c.meta_service_url) ||
        hrd_split_endpoint(c.meta_service_url, "tcp", host, sizeof host, &port) != HRD_OK) {
        fault("meta_service_url '" + Text(c.meta_service_url) +
              "' is not host:port or tcp://host:port");
    }
    // An empty metrics_url means no metrics endpoint and is not a fault.
    if (c.metrics_url[0] != '\0' &&
        (!IsTerminated(c.metrics_url) ||
         hrd_split_endpoint(c.metrics_url, "http", host, sizeof host, &port) != HRD_OK)) {
        fault("metrics_url '" + Text(c.metrics_url) + "' is not http://host:port or host:port");
    }
    if (c.ha_enable && c.config_store_url[0] == '\0') {
        fault("ha_enable needs a config_store_url");
    } else if (c.config_store_url[0] != '\0') {
        bool tls = false;
        if (!IsTerminated(c.config_store_url) ||
            hrd_config_store_endpoint(c.config_store_url, 0, host, sizeof host, &port, &tls) != HRD_OK) {
            fault("config_store_url '" + Text(c.config_store_url) +
                  "' is not a comma-separated list of host:port, http://host:port or https://host:port");
        }
    }
    if (c.evict_threshold_high > 100) {
        fault("evict_threshold_high " + std::to_string(c.evict_threshold_high) +
              " is above 100 percent");
    }
    // Equal thresholds fail too: high 90 with low 90 is a fault, while low 89 passes.
    if (c.evict_threshold_low >= c.evict_threshold_high) {
        fault("evict_threshold_low " + std::to_string(c.evict_threshold_low) +
              " is not below evict_threshold_high " + std::to_string(c.evict_threshold_high));
    }
    if (c.log_level < HRD_LOG_DEBUG || c.log_level > HRD_LOG_TRACE) {
        fault("log_level code " + std::to_string(c.log_level) + " is not 0 to 5");
    }
    if (c.log_output_target < HRD_LOG_TARGET_SCREEN || c.log_output_target > HRD_LOG_TARGET_BOTH) {
        fault("log_output_target code " + std::to_string(c.log_output_target) + " is not 0 to 2");
    }
    // Rotation settings matter only when a file is written; with screen output they are not
    // checked.
    if (c.log_output_target == HRD_LOG_TARGET_FILE || c.log_output_target == HRD_LOG_TARGET_BOTH) {
        if (c.log_path[0] == '\0' || !IsTerminated(c.log_path)) {
            fault("log_path is empty but the log goes to a file");
        }
        if (c.log_rotation_file_size <= 0) {
            fault("log_rotation_file_size " + std::to_string(c.log_rotation_file_size) +
                  " bytes is not positive");
        }
        // Zero is allowed: it means the log file is started afresh instead of keeping old copies.
        if (c.log_rotation_file_count < 0) {
            fault("log_rotation_file_count " + std::to_string(c.log_rotation_file_count) +
                  " is negative");
        }
    }
    if (c.tls_enable && hrd_inner_check_meta_tls(&c) != HRD_OK) {
        ++faults;
    }
    // Admission is checked only when every earlier check passed, so it never sees a record already
    // known to be bad. Each of these two checks adds at most one fault to the count.
    if (faults == 0 && hrd_inner_check_meta_admission(&c) != HRD_OK) {
        ++faults;
    }
    // Observability faults are counted whatever came before, so their ERROR lines appear even when
    // other settings already failed.
    faults += CheckObservabilityConfig(c);
    return faults == 0 ? HRD_OK : HRD_ERR_INVALID_ARGUMENT;
}

}  // namespace vor::hrd
