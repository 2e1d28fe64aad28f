// The store library's log lines in this process, captured while a LogCapture lives.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log/hrd_log.h"

namespace hoard_test {

// Captures the store library's log lines while the object lives. The constructor installs Sink
// with this object as its context at info level, and the destructor removes the sink. Sink stores
// each level and line under the mutex, so Count and All can read them while other threads still
// log.
class LogCapture {
public:
    LogCapture() { hrd_log_set_sink(&LogCapture::Sink, this, HRD_LOG_INFO); }
    ~LogCapture() { hrd_log_set_sink(nullptr, nullptr, HRD_LOG_INFO); }
    // The sink is registered with this object's address, so a copy would not receive any lines.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    size_t Count(int32_t level, const std::string& part)
    {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& [line_level, line] : lines_) {
            // The level must match exactly, not as a minimum; an empty part matches every line of
            // that level.
            n += line_level == level && line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    std::string All()
    {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& entry : lines_) {
            text += entry.second + "\n";
        }
        return text;
    }

private:
    static void Sink(void* self, int32_t level, const char* line)
    {
        auto* capture = static_cast<LogCapture*>(self);
        std::lock_guard lock(capture->mutex_);
        // The line is copied into a std::string, so the caller's pointer need not outlive the
        // call.
        capture->lines_.emplace_back(level, line);
    }

    std::mutex mutex_;
    std::vector<std::pair<int32_t, std::string>> lines_;
};

}  // namespace hoard_test
