/*
 * Sends the service's log lines to stdout, to a file, or to both. Attach picks the outputs,
 * creates the log directory and opens the file, then installs Sink so that logged lines reach
 * Write under mutex_. Write rotates the file before a line that would push it past max_size_. The
 * destructor removes the sink before it closes the file.
 */
#include "meta_process/log_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/hrd_log.h"
#include "records/text_field.h"

namespace vor::hrd {
namespace {

// mkdir -p: every missing directory of path.
bool MakeDirectories(const std::string& path) {
    // Creates each prefix that ends before a slash, then the whole path, so "a/b" makes "a" and
    // then "a/b". Starting at 1 skips the empty prefix of an absolute path, and a prefix that
    // already exists is not an error.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            std::string part = path.substr(0, pos);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat st;
    // A path that exists as a plain file passes mkdir with EEXIST, so this check is what catches
    // it.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int32_t MetaLogTarget::Attach(const hrd_meta_service_config_t& config) {
    // Any target other than file alone or screen alone writes to both.
    to_screen_ = config.log_output_target != HRD_LOG_TARGET_FILE;
    to_file_ = config.log_output_target != HRD_LOG_TARGET_SCREEN;
    if (to_file_) {
        std::string dir(config.log_path, TextFieldLength(config.log_path));
        if (!MakeDirectories(dir)) {
            HRD_LOGE("meta service: cannot create log directory '%s': %s", dir.c_str(),
                     strerror(errno));
            return HRD_ERR_IO;
        }
        path_ = dir + "/" + kFileName;
        max_size_ = uint64_t(config.log_rotation_file_size);
        max_files_ = config.log_rotation_file_count;
        if (!OpenFile()) {
            HRD_LOGE("meta service: cannot open log file '%s': %s", path_.c_str(),
                     strerror(errno));
            return HRD_ERR_IO;
        }
    }
    hrd_log_set_sink(&MetaLogTarget::Sink, this, config.log_level);
    attached_ = true;
    return HRD_OK;
}

MetaLogTarget::~MetaLogTarget() {
    if (attached_) hrd_log_set_sink(nullptr, nullptr, HRD_LOG_INFO);
    if (file_ != nullptr) fclose(file_);
}

void MetaLogTarget::Sink(void* ctx, int32_t, const char* line) {
    static_cast<MetaLogTarget*>(ctx)->Write(line);
}

void MetaLogTarget::Write(const char* line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (to_screen_) {
        fprintf(stdout, "%s\n", line);
        fflush(stdout);
    }
    if (to_file_ && file_ != nullptr) {
        const uint64_t bytes = strlen(line) + 1;
        // Only a file that already holds data is rotated, so a line longer than max_size_ still
        // goes into a fresh file.
        if (file_size_ > 0 && file_size_ + bytes > max_size_) Rotate();
        if (file_ == nullptr) return;
        fprintf(file_, "%s\n", line);
        fflush(file_);
        file_size_ += bytes;
    }
}

bool MetaLogTarget::OpenFile() {
    file_ = fopen(path_.c_str(), "ae");
    if (file_ == nullptr) return false;
    struct stat st;
    file_size_ = fstat(fileno(file_), &st) == 0 ? uint64_t(st.st_size) : 0;
    return true;
}

// Called with mutex_ held. A failed rename only loses old lines; the service keeps logging.
void MetaLogTarget::Rotate() {
    fclose(file_);
    file_ = nullptr;
    if (max_files_ <= 0) {
        unlink(path_.c_str());
    } else {
        // Highest number first, so no file is overwritten before it moves; e.g. with 3 files, .2
        // becomes .3 (replacing the oldest), .1 becomes .2, and then the live file becomes .1.
        for (int32_t i = max_files_ - 1; i >= 1; --i) {
            rename((path_ + "." + std::to_string(i)).c_str(),
                   (path_ + "." + std::to_string(i + 1)).c_str());
        }
        rename(path_.c_str(), (path_ + ".1").c_str());
    }
    if (!OpenFile()) {
        fprintf(stderr, "meta service: cannot reopen log file '%s': %s\n", path_.c_str(),
                strerror(errno));
    }
}

}  // namespace vor::hrd
