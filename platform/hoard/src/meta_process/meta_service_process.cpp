// HrdMetaServiceProcess: configuration check and the service's run in this process.
#include <mutex>

#include "hoard/hoard_store.h"
#include "log/hrd_log.h"

namespace vor::hrd {
namespace {

std::mutex g_config_mutex;
bool g_configured = false;
hrd_meta_service_config_t g_config;

}  // namespace

int32_t HrdMetaServiceProcess::Setup(const hrd_meta_service_config_t& config) {
    std::lock_guard<std::mutex> lock(g_config_mutex);
    g_config = config;
    g_configured = true;
    return HRD_OK;
}

int32_t HrdMetaServiceProcess::MainForPython() {
    HRD_LOGE("meta service: not available in this build");
    return HRD_ERR_INTERNAL;
}

}  // namespace vor::hrd
