// Where the meta service's log lines go while it runs: standard output, a rotating file under
// log_path, or both, from the start-up configuration.
#ifndef HOARD_META_PROCESS_LOG_TARGET_H
#define HOARD_META_PROCESS_LOG_TARGET_H

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "hoard/hrd_records.h"

namespace vor::hrd {

// The file is <log_path>/meta_service.log. When a line would take it past the rotation size it
// becomes meta_service.log.1 (older ones move up to .2, ...), keeping at most the rotation count
// of old files (0: the file is started afresh). Installed as the library's log sink by Attach and
// detached by the destructor. Thread-safe: lines arrive from every thread of the service.
class MetaLogTarget {
public:
    MetaLogTarget() = default;
    MetaLogTarget(const MetaLogTarget&) = delete;
    MetaLogTarget& operator=(const MetaLogTarget&) = delete;
    ~MetaLogTarget();

    // Opens the file when the target needs one (creating log_path) and makes this the library's
    // log sink at the configured level. HRD_OK, or HRD_ERR_IO after an ERROR line on stderr.
    int32_t Attach(const hrd_meta_service_config_t& config);

    static constexpr const char* kFileName = "meta_service.log";

private:
    static void Sink(void* ctx, int32_t level, const char* line);
    void Write(const char* line);
    bool OpenFile();
    void Rotate();

    std::mutex mutex_;  // guards file_ and file_size_
    bool to_screen_ = false;
    bool to_file_ = false;
    std::string path_;
    uint64_t max_size_ = 0;
    int32_t max_files_ = 0;
    FILE* file_ = nullptr;
    uint64_t file_size_ = 0;
    bool attached_ = false;
};

}  // namespace vor::hrd

#endif  // HOARD_META_PROCESS_LOG_TARGET_H
