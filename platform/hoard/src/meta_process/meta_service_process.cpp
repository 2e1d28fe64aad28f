// HrdMetaServiceProcess: keeps the checked configuration and runs the service in this process,
// once at a time, with its log target and stop signals around the run loop.
#include <atomic>
#include <mutex>
#include <string>

#include "hoard/hoard_store.h"
#include "inner/meta_service_api.h"
#include "log/hrd_log.h"
#include "meta_process/log_target.h"
#include "meta_process/meta_config_check.h"
#include "meta_process/stop_signal.h"

namespace vor::hrd {
namespace {

// Held while Setup writes the stored record and while a run copies it.
std::mutex g_config_mutex;  // guards g_configured and g_config
bool g_configured = false;
hrd_meta_service_config_t g_config;
// True from the moment a run claims the process until it ends; Setup refuses changes while it is
// set, and a second run is refused.
std::atomic<bool> g_running{false};

void ReadyFromService(void*, const char* address) {
    HRD_LOGI("meta service listening on %s", address);
}

// Returns a copy, so the run uses a record that a later Setup cannot change under it; without any
// Setup, the defaults are used.
hrd_meta_service_config_t ConfigForRun() {
    std::lock_guard<std::mutex> lock(g_config_mutex);
    return g_configured ? g_config : create_default_meta_config();
}

}  // namespace

int32_t HrdMetaServiceProcess::Setup(const hrd_meta_service_config_t& config) {
    if (g_running.load()) {
        HRD_LOGE("meta service setup: refused while the service runs (%s)",
                 hrd_status_name(HRD_ERR_BAD_STATE));
        return HRD_ERR_BAD_STATE;
    }
    int32_t status = CheckMetaConfig(config);
    if (status != HRD_OK) return status;
    std::lock_guard<std::mutex> lock(g_config_mutex);
    g_config = config;
    g_configured = true;
    return HRD_OK;
}

int32_t HrdMetaServiceProcess::MainForPython() {
    bool expected = false;
    // Atomically claims the single run, so two concurrent callers cannot both start the service.
    if (!g_running.compare_exchange_strong(expected, true)) {
        HRD_LOGE("meta service: already running in this process (%s)",
                 hrd_status_name(HRD_ERR_BAD_STATE));
        return HRD_ERR_BAD_STATE;
    }
    int32_t status = HRD_ERR_INTERNAL;
    try {
        const hrd_meta_service_config_t config = ConfigForRun();
        status = CheckMetaConfig(config);  // the defaults, when setup was not called
        if (status == HRD_OK) {
            // Declared before stop, so it is destroyed after it: signal handlers are restored
            // while log lines still reach the target.
            MetaLogTarget log_target;
            status = log_target.Attach(config);
            StopSignal stop;
            if (status == HRD_OK) status = stop.Install();
            if (status == HRD_OK) {
                hrd_inner_meta_hooks hooks{nullptr, &ReadyFromService};
                // The stop pipe's read end is passed in so that a SIGINT or SIGTERM can end the
                // run.
                status = hrd_inner_run_meta_service(&config, stop.ReadFd(), &hooks);
                if (status == HRD_OK) {
                    HRD_LOGI("meta service stopped");
                } else {
                    HRD_LOGE("meta service ended with %s", hrd_status_name(status));
                }
            }
        }
    } catch (const std::exception& e) {
        HRD_LOGE("meta service: %s", e.what());
        status = HRD_ERR_INTERNAL;
    }
    // Reached on success, on failure and after a caught exception, so a later run can start.
    g_running.store(false);
    return status;
}

}  // namespace vor::hrd
