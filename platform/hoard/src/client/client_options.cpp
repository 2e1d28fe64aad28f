/*
 * Turns the fixed-size text fields of a local_config into a typed ClientOptions.
 * ParseClientOptions checks every field in turn and writes its value into out, even when an
 * earlier field failed, so one call logs every bad field and returns the first error code.
 * ParseSizeText and LocalHostId are also used on their own. Field bounds every read of a config
 * array by that array's size.
 */
#include "client/client_options.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <string_view>
#include <tuple>

#include "dataplane/gva.h"
#include "dataplane/tcp_wire.h"
#include "records/config_store_url.h"
#include "support/log.h"

namespace hoard::client {
namespace {

// strnlen stops at the array's end, so a field that fills its whole array without a terminating
// zero is taken in full and never read past.
std::string Field(const char* text, size_t capacity) { return std::string(text, strnlen(text, capacity)); }

// Names match in any case ("INFO", "Warn"); any other text gives -1, which ParseClientOptions
// reports as a bad log_level.
int32_t ParseLogLevel(const std::string& text)
{
    static const struct {
        const char* name;
        int32_t level;
    } kNames[] = {{"debug", HRD_LOG_DEBUG}, {"info", HRD_LOG_INFO},   {"warn", HRD_LOG_WARN},
                  {"error", HRD_LOG_ERROR}, {"fatal", HRD_LOG_FATAL}, {"trace", HRD_LOG_TRACE}};
    for (const auto& entry : kNames) {
        if (strcasecmp(text.c_str(), entry.name) == 0) {
            return entry.level;
        }
    }
    return -1;
}

}  // namespace

// Leading whitespace or a sign fails the first digit test. The unit is the whole rest of the text,
// lowercased, so "2GiB" gives value 2, unit "gib", letter 'g', rest "ib", shift 30 and bytes 2 <<
// 30. bytes is written only on success.
bool ParseSizeText(const char* text, uint64_t& bytes)
{
    const char* p = text;
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
        return false;
    }
    uint64_t value = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Checked before multiplying, so the next step cannot wrap: (UINT64_MAX - digit) / 10 is
        // the largest value that can still take one more digit.
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
        ++p;
    }
    std::string unit;
    for (; *p != '\0'; ++p) {
        unit.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
    }
    int shift = 0;
    // A bare number or a trailing "b" means plain bytes: "4096" and "4096b" both give 4096.
    if (unit.empty() || unit == "b") {
        shift = 0;
    } else {
        const char letter = unit[0];
        const std::string_view rest = std::string_view(unit).substr(1);
        if (!(rest.empty() || rest == "b" || rest == "ib")) {
            return false;
        }
        switch (letter) {
            case 'k': shift = 10; break;
            case 'm': shift = 20; break;
            case 'g': shift = 30; break;
            case 't': shift = 40; break;
            default: return false;
        }
    }
    // Shifting left would silently drop high bits, so a value that needs more than 64 - shift bits
    // is refused, as "20000000000000000000k" is.
    if (shift > 0 && value > (UINT64_MAX >> shift)) {
        return false;
    }
    bytes = value << shift;
    return true;
}

std::string LocalHostId()
{
    if (const char* forced = std::getenv("HOARD_HOST_ID"); forced != nullptr && *forced != '\0') {
        return forced;
    }
    // One byte is kept back and the array starts zeroed, so name stays terminated even when the
    // host name is cut short.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    std::string boot;
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    // When boot_id cannot be read, boot stays empty and the id is just the host name followed by
    // "/".
    std::getline(in, boot);
    return std::string(name) + "/" + boot;
}

int32_t ParseClientOptions(const local_config& config, ClientOptions& out)
{
    int32_t status = HRD_OK;
    // Keeps the first failure code only. Later checks still run and log, and fail(HRD_OK) changes
    // nothing.
    auto fail = [&status](int32_t code) {
        if (status == HRD_OK) {
            status = code;
        }
    };
    const std::string url = Field(config.meta_service_url, sizeof config.meta_service_url);
    if (!ParseEndpoint(url, out.meta, false, "meta_service_url")) {
        fail(HRD_ERR_INVALID_ARGUMENT);
    }
    const std::string protocol = Field(config.protocol, sizeof config.protocol);
    if (protocol == "host_shm") {
        out.protocol = Protocol::kHostShm;
    } else if (protocol == "host_tcp") {
        out.protocol = Protocol::kHostTcp;
    } else {
        HLOG_ERROR("unsupported protocol '%s' (this build offers host_shm and host_tcp)", protocol.c_str());
        fail(HRD_ERR_UNSUPPORTED_PROTOCOL);
    }
    const std::string dram = Field(config.dram_size, sizeof config.dram_size);
    if (!ParseSizeText(dram.c_str(), out.dram_bytes)) {
        HLOG_ERROR("dram_size '%s' is not a size such as 1GB or 512MB", dram.c_str());
        fail(HRD_ERR_INVALID_ARGUMENT);
    } else if (out.dram_bytes >= kMaxSegmentBytes) {
        HLOG_ERROR("dram_size '%s' exceeds the largest segment (1 TiB)", dram.c_str());
        fail(HRD_ERR_INVALID_ARGUMENT);
    }
    const std::string max_dram = Field(config.max_dram_size, sizeof config.max_dram_size);
    uint64_t max_bytes = 0;
    if (!max_dram.empty()) {
        if (!ParseSizeText(max_dram.c_str(), max_bytes)) {
            HLOG_ERROR("max_dram_size '%s' is not a size such as 2GB", max_dram.c_str());
            fail(HRD_ERR_INVALID_ARGUMENT);
        } else if (max_bytes > 0 && out.dram_bytes > max_bytes) {
            HLOG_ERROR("dram_size '%s' exceeds max_dram_size '%s'", dram.c_str(), max_dram.c_str());
            fail(HRD_ERR_INVALID_ARGUMENT);
        }
    }
    // Without max_dram_size, or with 0, the cap is dram_size itself: dram_size "1GB" alone gives
    // max_segment_bytes 1 << 30.
    out.max_segment_bytes = max_bytes > 0 ? max_bytes : out.dram_bytes;
    for (const auto& [name, text, capacity, into] :
         {std::tuple{"hbm_size", config.hbm_size, sizeof config.hbm_size, &out.hbm_bytes},
          std::tuple{"max_hbm_size", config.max_hbm_size, sizeof config.max_hbm_size, &out.max_hbm_bytes}}) {
        const std::string value = Field(text, capacity);
        uint64_t bytes = 0;
        // A failed parse leaves bytes at 0, so a bad or empty field stores 0 and the size check
        // below is skipped.
        if (!value.empty() && !ParseSizeText(value.c_str(), bytes)) {
            HLOG_ERROR("%s '%s' is not a size such as 1GB", name, value.c_str());
            fail(HRD_ERR_INVALID_ARGUMENT);
        } else if (bytes >= kMaxSegmentBytes) {
            HLOG_ERROR("%s '%s' exceeds the largest segment (1 TiB)", name, value.c_str());
            fail(HRD_ERR_INVALID_ARGUMENT);
        }
        *into = bytes;
    }
    // As for host memory: max_hbm_size empty or 0 sets no cap of its own (hbm_size is the cap).
    if (out.max_hbm_bytes > 0 && out.hbm_bytes > out.max_hbm_bytes) {
        HLOG_ERROR("hbm_size %llu bytes exceeds max_hbm_size %llu bytes",
                   static_cast<unsigned long long>(out.hbm_bytes), static_cast<unsigned long long>(out.max_hbm_bytes));
        fail(HRD_ERR_INVALID_ARGUMENT);
    }
    const std::string level = Field(config.log_level, sizeof config.log_level);
    out.log_level = level.empty() ? HRD_LOG_INFO : ParseLogLevel(level);
    if (out.log_level < 0) {
        HLOG_ERROR("log_level '%s' is none of debug, info, warn, error", level.c_str());
        fail(HRD_ERR_INVALID_ARGUMENT);
    }
    // The range 1..3600 keeps timeout_ms at or under 3,600,000. An out-of-range value is still
    // stored, and status already carries the error.
    if (config.client_timeout_seconds == 0 || config.client_timeout_seconds > 3600) {
        HLOG_ERROR("client_timeout_seconds %u outside 1..3600", config.client_timeout_seconds);
        fail(HRD_ERR_INVALID_ARGUMENT);
    }
    out.timeout_ms = config.client_timeout_seconds * 1000;
    out.retry_ms = config.client_retry_milliseconds;
    out.world_size = config.world_size;
    for (const auto& [name, value, into] :
         {std::tuple{"read_thread_pool_size", config.read_thread_pool_size, &out.read_threads},
          std::tuple{"write_thread_pool_size", config.write_thread_pool_size, &out.write_threads}}) {
        // A value over the limit is still stored, and the returned status marks the whole record
        // as rejected.
        if (value > kMaxCopyThreads) {
            HLOG_ERROR("%s %u outside 0..%u", name, value, kMaxCopyThreads);
            fail(HRD_ERR_INVALID_ARGUMENT);
        }
        *into = value;
    }
    // aggregate_num is read only with aggregate_io on. Otherwise out keeps whatever value it
    // already had.
    if (config.aggregate_io) {
        if (config.aggregate_num == 0 || config.aggregate_num > kMaxWireBatch) {
            HLOG_ERROR("aggregate_num %u outside 1..%llu (aggregate_io is on)", config.aggregate_num,
                       static_cast<unsigned long long>(kMaxWireBatch));
            fail(HRD_ERR_INVALID_ARGUMENT);
        }
        out.aggregate_num = config.aggregate_num;
    }
    out.kite_url_set = config.kite_url[0] != '\0';
    out.tls = config.tls_enable;
    if (out.tls) {
        const int32_t loaded = LoadTlsMaterial(TlsPathsOf(config), TlsRole::kClient, out.tls_material);
        // A no-op when the material loaded. The data-plane context is built only after a good
        // load.
        fail(loaded);
        // host_tcp moves the bytes over TLS too, with the same certificates.
        if (loaded == HRD_OK && out.protocol == Protocol::kHostTcp && DataTlsWanted()) {
            out.data_tls = DataTls::Create(out.tls_material);
            if (!out.data_tls) {
                fail(HRD_ERR_INVALID_ARGUMENT);
            }
        }
    }
    out.config_store.url = Field(config.config_store_url, sizeof config.config_store_url);
    if (!out.config_store.url.empty()) {
        char host[1024];
        uint16_t port = 0;
        bool tls = false;
        // Only whether the url parses counts; the host, port and tls values are discarded.
        if (hrd_config_store_endpoint(out.config_store.url.c_str(), 0, host, sizeof host, &port, &tls) != HRD_OK) {
            HLOG_ERROR("config_store_url '%s' is not a comma-separated list of host:port, http://host:port "
                       "or https://host:port", out.config_store.url.c_str());
            fail(HRD_ERR_INVALID_ARGUMENT);
        }
        out.config_store.tls = config.config_store_tls_enable;
        out.config_store.tls_ca_path = Field(config.config_store_tls_ca_path, sizeof config.config_store_tls_ca_path);
        out.config_store.tls_cert_path =
            Field(config.config_store_tls_cert_path, sizeof config.config_store_tls_cert_path);
        out.config_store.tls_key_path = Field(config.config_store_tls_key_path, sizeof config.config_store_tls_key_path);
        // A lookup must leave time for the call it serves.
        out.config_store.timeout_ms = std::max<uint32_t>(out.timeout_ms / 2, 100);
    }
    // Filled even when an earlier check failed, like every other field.
    out.host_id = LocalHostId();
    out.backend_id = Field(config.backend_id, sizeof config.backend_id);
    return status;
}

}  // namespace hoard::client
