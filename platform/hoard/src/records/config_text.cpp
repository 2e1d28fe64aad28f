// Text forms of the configuration records: every field, one "name: value" line each, texts whole;
// the client record's fields each follow a "# ..." line saying what the field does.
// The records hold paths to TLS material, never the material itself, so printing them is safe.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "hoard/hoard_store.h"
#include "records/text_field.h"

namespace {

// Builds the text form of one record as "name: value" lines; each typed helper turns its value
// into a string and hands it to Line.
class FieldLines {
public:
    // K is deduced from the field's array type, so each fixed-size record field is passed directly
    // with no separate length argument. Its text is cut at the length TextFieldLength reports.
    template <std::size_t K>
    void Text(const char* name, const char (&field)[K]) {
        Line(name, std::string(field, vor::hrd::TextFieldLength(field)));
    }
    // Signed fields such as the log rotation settings go through here so that negatives keep their
    // minus sign; e.g. 20 * 1048576 prints as "log_rotation_file_size: 20971520".
    void Number(const char* name, long long value) { Line(name, std::to_string(value)); }
    // Unsigned fields keep their full range, with no conversion through a signed type.
    void Unsigned(const char* name, unsigned long long value) {
        Line(name, std::to_string(value));
    }
    // Booleans print as the words true and false, not as 1 and 0.
    void Flag(const char* name, bool value) { Line(name, value ? "true" : "false"); }
    // A "# ..." line saying what the next field does (readers of "name: value" lines skip it).
    void Note(const char* what) {
        // There is no ": " separator, so this line cannot be read as a field.
        text_ += "# ";
        text_ += what;
        text_ += '\n';
    }
    // Every helper ends here, and it is also called directly for values already turned into names;
    // e.g. ("world_size", "8") appends "world_size: 8\n".
    void Line(const char* name, const std::string& value) {
        text_ += name;
        text_ += ": ";
        text_ += value;
        text_ += '\n';
    }
    // Returns a reference into this object; the record formatters return it by value, so their
    // copy outlives the FieldLines.
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

// The table is indexed by the code itself, so its order must follow the numeric level codes. For
// example, 1 gives "info", while -1 or 6 gives "unknown" rather than reading past the table.
const char* LogLevelName(int32_t code) {
    static const char* const kNames[] = {"debug", "info", "warn", "error", "fatal", "trace"};
    return code >= 0 && code <= 5 ? kNames[code] : "unknown";
}

// Unlike the level, the target is matched against named constants, so any code other than the
// three listed prints as "unknown".
const char* LogTargetName(int32_t code) {
    switch (code) {
        case HRD_LOG_TARGET_SCREEN: return "screen";
        case HRD_LOG_TARGET_FILE: return "file";
        case HRD_LOG_TARGET_BOTH: return "both";
        default: return "unknown";
    }
}

// A Note precedes each field, and lines appear in the order of these calls. A field added to
// local_config shows up in the text only once a Note and a field call are added here.
std::string LocalConfigText(const local_config& c) {
    FieldLines f;
    f.Note("the meta service, host:port or tcp://host:port (used when config_store_url is empty)");
    f.Text("meta_service_url", c.meta_service_url);
    f.Note("etcd endpoints (comma-separated host:port, http:// or https://) naming the meta service leader; empty: none");
    f.Text("config_store_url", c.config_store_url);
    f.Note("this client's identity in KV events (e.g. the pod IP)");
    f.Text("backend_id", c.backend_id);
    f.Note("client log level: debug, info, warn or error");
    f.Text("log_level", c.log_level);
    f.Note("device ids init accepts: 0 .. world_size - 1");
    f.Unsigned("world_size", c.world_size);
    f.Note("data plane: host_shm (segments of this host through their shared-memory files) or host_tcp (the same, plus a data server through which other hosts reach this segment)");
    f.Text("protocol", c.protocol);
    f.Note("unused: this store has no RDMA network (setup logs one WARN line when set)");
    f.Text("kite_url", c.kite_url);
    f.Note("size of the host-memory segment init contributes (e.g. 256MB); 0: none");
    f.Text("dram_size", c.dram_size);
    f.Note("checked as a size; no device-memory segment is contributed");
    f.Text("hbm_size", c.hbm_size);
    f.Note("the largest dram_size setup accepts (empty: dram_size itself)");
    f.Text("max_dram_size", c.max_dram_size);
    f.Note("the largest hbm_size setup accepts (a nonzero hbm_size needs it)");
    f.Text("max_hbm_size", c.max_hbm_size);
    f.Note("how long a failed meta service call is retried");
    f.Unsigned("client_retry_milliseconds", c.client_retry_milliseconds);
    f.Note("deadline of each meta service call (1..3600)");
    f.Unsigned("client_timeout_seconds", c.client_timeout_seconds);
    f.Note("threads sharing the copies of one batch read of 256 KiB or more (0, 1: the caller's alone; at most 64)");
    f.Unsigned("read_thread_pool_size", c.read_thread_pool_size);
    f.Note("threads sharing the copies of one batch write of 256 KiB or more (0, 1: the caller's alone; at most 64)");
    f.Unsigned("write_thread_pool_size", c.write_thread_pool_size);
    f.Note("small objects (up to 64 KiB) of a batch to one owner over TCP travel in shared requests");
    f.Flag("aggregate_io", c.aggregate_io);
    f.Note("objects per shared request with aggregate_io (1..256)");
    f.Unsigned("aggregate_num", c.aggregate_num);
    f.Note("TLS to the meta service (and host_tcp data) with the tls_* files below");
    f.Flag("tls_enable", c.tls_enable);
    f.Note("CA certificate (PEM) that signed the meta service's and peers' certificates");
    f.Text("tls_ca_path", c.tls_ca_path);
    f.Note("must be empty: revocation lists are not supported");
    f.Text("tls_ca_crl_path", c.tls_ca_crl_path);
    f.Note("this client's certificate (PEM)");
    f.Text("tls_cert_path", c.tls_cert_path);
    f.Note("this client's private key (PEM)");
    f.Text("tls_key_path", c.tls_key_path);
    f.Note("file holding the passphrase of an encrypted tls_key_path");
    f.Text("tls_key_pass_path", c.tls_key_pass_path);
    f.Note("unused");
    f.Text("tls_package_path", c.tls_package_path);
    f.Note("unused");
    f.Text("tls_decrypter_path", c.tls_decrypter_path);
    f.Note("TLS to etcd with the config_store_tls_* files below");
    f.Flag("config_store_tls_enable", c.config_store_tls_enable);
    f.Note("CA certificate of etcd");
    f.Text("config_store_tls_ca_path", c.config_store_tls_ca_path);
    f.Note("unused");
    f.Text("config_store_tls_ca_crl_path", c.config_store_tls_ca_crl_path);
    f.Note("client certificate for etcd");
    f.Text("config_store_tls_cert_path", c.config_store_tls_cert_path);
    f.Note("client key for etcd");
    f.Text("config_store_tls_key_path", c.config_store_tls_key_path);
    f.Note("unused");
    f.Text("config_store_tls_key_pass_path", c.config_store_tls_key_pass_path);
    f.Note("unused");
    f.Text("config_store_tls_package_path", c.config_store_tls_package_path);
    f.Note("unused");
    f.Text("config_store_tls_decrypter_path", c.config_store_tls_decrypter_path);
    f.Note("unused (no RDMA network)");
    f.Flag("kite_tls_enable", c.kite_tls_enable);
    f.Note("unused (no RDMA network)");
    f.Text("kite_tls_ca_path", c.kite_tls_ca_path);
    f.Note("unused (no RDMA network)");
    f.Text("kite_tls_ca_crl_path", c.kite_tls_ca_crl_path);
    f.Note("unused (no RDMA network)");
    f.Text("kite_tls_cert_path", c.kite_tls_cert_path);
    f.Note("unused (no RDMA network)");
    f.Text("kite_tls_key_path", c.kite_tls_key_path);
    f.Note("unused (no RDMA network)");
    f.Text("kite_tls_key_pass_path", c.kite_tls_key_pass_path);
    f.Note("unused (no RDMA network)");
    f.Text("kite_tls_decrypter_path", c.kite_tls_decrypter_path);
    return f.Text();
}

// Uses the same line layout as the local record but has no notes.
std::string MetaConfigText(const hrd_meta_service_config_t& c) {
    FieldLines f;
    f.Text("meta_service_url", c.meta_service_url);
    f.Text("config_store_url", c.config_store_url);
    f.Text("metrics_url", c.metrics_url);
    f.Flag("ha_enable", c.ha_enable);
    // The level and the output target print as names through Line rather than as numeric codes;
    // e.g. a level code of 1 prints as "log_level: info".
    f.Line("log_level", LogLevelName(c.log_level));
    f.Text("log_path", c.log_path);
    f.Number("log_rotation_file_size", c.log_rotation_file_size);
    f.Number("log_rotation_file_count", c.log_rotation_file_count);
    f.Line("log_output_target", LogTargetName(c.log_output_target));
    f.Unsigned("evict_threshold_high", c.evict_threshold_high);
    f.Unsigned("evict_threshold_low", c.evict_threshold_low);
    f.Unsigned("lease_ttl_ms", c.lease_ttl_ms);
    f.Flag("kv_events_enable", c.kv_events_enable);
    f.Flag("kv_events_hash_as_int", c.kv_events_hash_as_int);
    f.Text("kv_events_endpoint", c.kv_events_endpoint);
    f.Text("kv_events_model_name", c.kv_events_model_name);
    f.Text("kv_events_tenant_id", c.kv_events_tenant_id);
    f.Unsigned("kv_events_block_size", c.kv_events_block_size);
    f.Unsigned("kv_events_queue_capacity", c.kv_events_queue_capacity);
    f.Flag("tls_enable", c.tls_enable);
    f.Text("tls_ca_path", c.tls_ca_path);
    f.Text("tls_ca_crl_path", c.tls_ca_crl_path);
    f.Text("tls_cert_path", c.tls_cert_path);
    f.Text("tls_key_path", c.tls_key_path);
    f.Text("tls_key_pass_path", c.tls_key_pass_path);
    f.Text("tls_package_path", c.tls_package_path);
    f.Text("tls_decrypter_path", c.tls_decrypter_path);
    f.Flag("config_store_tls_enable", c.config_store_tls_enable);
    f.Text("config_store_tls_ca_path", c.config_store_tls_ca_path);
    f.Text("config_store_tls_ca_crl_path", c.config_store_tls_ca_crl_path);
    f.Text("config_store_tls_cert_path", c.config_store_tls_cert_path);
    f.Text("config_store_tls_key_path", c.config_store_tls_key_path);
    f.Text("config_store_tls_key_pass_path", c.config_store_tls_key_pass_path);
    f.Text("config_store_tls_package_path", c.config_store_tls_package_path);
    f.Text("config_store_tls_decrypter_path", c.config_store_tls_decrypter_path);
    return f.Text();
}

// Returns the full text length whatever cap is, so a caller can ask first with a null out or cap 0
// and then retry with length + 1 bytes. E.g. a 10-character text with cap 4 writes 3 characters
// and a NUL and still returns 10.
size_t CopyOut(const std::string& text, char* out, size_t cap) {
    if (out != nullptr && cap > 0) {
        // cap - 1 leaves room for the terminating NUL; the cap > 0 check above keeps this
        // subtraction from wrapping.
        size_t n = std::min(text.size(), cap - 1);
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return text.size();
}

}  // namespace

// A null config formats as empty text: with cap > 0, out becomes "" and 0 is returned.
extern "C" size_t hrd_local_config_format(const local_config* config, char* out, size_t cap) {
    try {
        return CopyOut(config == nullptr ? std::string() : LocalConfigText(*config), out, cap);
    } catch (...) {  // out of memory: nothing crosses a C interface
        return CopyOut(std::string(), out, cap);
    }
}

// Follows the same contract as the local record formatter, but for the meta service record.
extern "C" size_t hrd_meta_config_format(const hrd_meta_service_config_t* config, char* out,
                                         size_t cap) {
    try {
        return CopyOut(config == nullptr ? std::string() : MetaConfigText(*config), out, cap);
    } catch (...) {
        return CopyOut(std::string(), out, cap);
    }
}

// C++ callers get the whole text with no truncation. With no catch here, an allocation failure
// reaches them as an exception.
std::string local_config_to_string(const local_config& config) { return LocalConfigText(config); }

std::string meta_config_to_string(const hrd_meta_service_config_t& config) {
    return MetaConfigText(config);
}
