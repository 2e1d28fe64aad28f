// Judges a meta service configuration before the service uses it.
#ifndef HOARD_META_PROCESS_META_CONFIG_CHECK_H
#define HOARD_META_PROCESS_META_CONFIG_CHECK_H

#include "hoard/hrd_records.h"

namespace vor::hrd {

// HRD_OK, or HRD_ERR_INVALID_ARGUMENT after one ERROR log line per fault found.
int32_t CheckMetaConfig(const hrd_meta_service_config_t& config);

}  // namespace vor::hrd

#endif  // HOARD_META_PROCESS_META_CONFIG_CHECK_H
