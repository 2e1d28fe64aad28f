// Placeholder until the gRPC service lands.
#include "inner/meta_service_api.h"

extern "C" int32_t hrd_inner_run_meta_service(const hrd_meta_service_config_t*, int,
                                              const hrd_inner_meta_hooks* hooks) {
    hooks->log(hooks->ctx, HRD_LOG_ERROR, "meta service: not available in this build");
    return HRD_ERR_INTERNAL;
}
