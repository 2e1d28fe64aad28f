// MetaConfig: the meta service's start-up record. Log level and output target are stored as codes
// and shown as names; the rotation size is stored in bytes and shown in megabytes.
#include <cctype>
#include <memory>
#include <string>

#include "binding_common.h"
#include "hoard/hoard_store.h"
#include "record_properties.h"

namespace pyhrd {
namespace {

using R = hrd_meta_service_config_t;

// 2^20 bytes per megabyte. It is used both to store the rotation size in bytes and to show it in
// megabytes.
constexpr int64_t kMegabyte = 1048576;
// The field holds bytes in 32 bits: these megabyte counts fit it.
constexpr int32_t kMinRotationMegabytes = -2048;
// -2048 × 2^20 is exactly -2^31, and 2047 × 2^20 = 2146435072 is below 2^31 - 1 = 2147483647. A
// count of 2048 would give 2^31, which does not fit.
constexpr int32_t kMaxRotationMegabytes = 2047;

std::string UpperCopy(const std::string& text) {
    std::string upper(text);
    // The char goes through unsigned char, because std::toupper is undefined for negative values
    // other than EOF.
    for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return upper;
}

// Names are matched without regard to case, and the table index is the returned code, so "Warn"
// gives 2. An unknown name silently becomes HRD_LOG_INFO and raises no error.
int32_t LevelCode(const std::string& name) {
    static const char* const kLevels[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL", "TRACE"};
    const std::string upper = UpperCopy(name);
    for (int32_t code = 0; code < 6; ++code) {
        if (upper == kLevels[code]) return code;
    }
    return HRD_LOG_INFO;
}

// This is the inverse of LevelCode, giving lower-case names. A code outside 0 to 5 is shown as
// "info", so a stored "WARN" reads back as "warn".
const char* LevelName(int32_t code) {
    static const char* const kNames[] = {"debug", "info", "warn", "error", "fatal", "trace"};
    return code >= 0 && code <= 5 ? kNames[code] : "info";
}

// Only SCREEN and BOTH are recognised, in any case. Any other text, including a misspelt name,
// selects file output.
int32_t TargetCode(const std::string& name) {
    const std::string upper = UpperCopy(name);
    if (upper == "SCREEN") return HRD_LOG_TARGET_SCREEN;
    if (upper == "BOTH") return HRD_LOG_TARGET_BOTH;
    return HRD_LOG_TARGET_FILE;
}

// Any code other than screen or both is shown as "file".
const char* TargetName(int32_t code) {
    if (code == HRD_LOG_TARGET_SCREEN) return "screen";
    if (code == HRD_LOG_TARGET_BOTH) return "both";
    return "file";
}

}  // namespace

void RegisterMetaConfig(py::module_& m) {
    py::class_<R> c(m, "MetaConfig", PYHRD_DOC("Meta service configuration."));
    // The factory copies create_default_meta_config(), so a new object holds the service's
    // defaults.
    c.def(py::init([] { return std::make_unique<R>(create_default_meta_config()); }),
          PYHRD_DOC("Default constructor. Initializes with default values."));
    PYHRD_TEXT_PROPERTY(c, R, meta_service_url, PYHRD_DOC("Meta service start-up url."));
    PYHRD_TEXT_PROPERTY(c, R, config_store_url, PYHRD_DOC("Config store url."));
    PYHRD_TEXT_PROPERTY(c, R, metrics_url, PYHRD_DOC("The metrics HTTP service url."));
    PYHRD_VALUE_PROPERTY(c, R, ha_enable,
                         PYHRD_DOC("Enable or disable high availability deployment."));
    // The getter always returns a lower-case known name. The setter accepts any string without
    // raising, falling back to info.
    c.def_property(
        "log_level", [](const R& r) { return py::str(LevelName(r.log_level)); },
        [](R& r, const std::string& name) { r.log_level = LevelCode(name); },
        PYHRD_DOC("Log level: debug, info, warn, error."));
    PYHRD_TEXT_PROPERTY(c, R, log_path, PYHRD_DOC("Log directory path."));
    // The getter divides with truncation toward zero, so 1572864 stored bytes read back as 1. A
    // Python int outside the 32-bit range fails pybind11's argument conversion before the setter
    // runs.
    c.def_property(
        "log_rotation_file_size",
        [](const R& r) { return int32_t(r.log_rotation_file_size / kMegabyte); },
        [](R& r, int32_t megabytes) {
            // A wider count would wrap in the 32-bit byte field: refuse it, keep the old value.
            if (megabytes < kMinRotationMegabytes || megabytes > kMaxRotationMegabytes) {
                throw py::type_error("log_rotation_file_size: " + std::to_string(megabytes) +
                                     " MB does not fit the field (-2048 to 2047 MB)");
            }
            // The product is formed in 64 bits, and the range check above guarantees that it fits
            // the 32-bit field. For example, 2047 stores 2146435072.
            r.log_rotation_file_size = int32_t(int64_t(megabytes) * kMegabyte);
        },
        PYHRD_DOC("Log rotation file size in MB."));
    PYHRD_VALUE_PROPERTY(c, R, log_rotation_file_count, PYHRD_DOC("Log rotation file count."));
    // Setting the target is as lenient as log_level: an unrecognised name quietly means file.
    c.def_property(
        "log_output_target", [](const R& r) { return py::str(TargetName(r.log_output_target)); },
        [](R& r, const std::string& name) { r.log_output_target = TargetCode(name); },
        PYHRD_DOC("Log output target: screen (stdout only), file (rotating file only), both "
                  "(stdout + file)."));
    PYHRD_VALUE_PROPERTY(c, R, evict_threshold_high,
                         PYHRD_DOC("Eviction high threshold in percentage."));
    PYHRD_VALUE_PROPERTY(c, R, evict_threshold_low,
                         PYHRD_DOC("Eviction low threshold in percentage."));
    PYHRD_VALUE_PROPERTY(c, R, lease_ttl_ms, PYHRD_DOC("Default read lease TTL in milliseconds."));
    PYHRD_VALUE_PROPERTY(c, R, kv_events_enable,
                         PYHRD_DOC("Enable KV cache event publisher (default false)."));
    PYHRD_VALUE_PROPERTY(
        c, R, kv_events_hash_as_int,
        PYHRD_DOC2("Emit seq/block hash as low-64-bit int (true, default; aligns vLLM",
                   "VLLM_KV_EVENTS_USE_INT_BLOCK_HASHES) or full hex string (false)."));
    PYHRD_TEXT_PROPERTY(c, R, kv_events_endpoint,
                        PYHRD_DOC("ZMQ PUB bind endpoint for KV events, e.g. tcp://0.0.0.0:5557."));
    PYHRD_TEXT_PROPERTY(c, R, kv_events_model_name,
                        PYHRD_DOC("Model name tag for published KV events."));
    PYHRD_TEXT_PROPERTY(c, R, kv_events_tenant_id,
                        PYHRD_DOC("tenant_id for published KV events."));
    PYHRD_VALUE_PROPERTY(c, R, kv_events_block_size,
                         PYHRD_DOC("block_size for published KV events (0 = omit)."));
    PYHRD_VALUE_PROPERTY(c, R, kv_events_queue_capacity,
                         PYHRD_DOC("Bounded queue capacity for async KV event publishing."));
    // This is the same TLS helper call LocalConfig makes, so the config store's TLS settings have
    // the same property names on both records.
    AddTlsProperties(c, PYHRD_DOC("Enable TLS for config store."));
    // The text forms come from meta_config_to_string. They are registered last, after every
    // property.
    AddTextForms(c, &meta_config_to_string);
}

}  // namespace pyhrd
