#ifndef OFFLOAD_PROGRESS_BAR_H
#define OFFLOAD_PROGRESS_BAR_H

#include <chrono>
#include <cstdint>
#include <string>

namespace offload {

// A one-line progress bar on standard error with the phase's throughput, redrawn at most ten
// times a second; silent when disabled.
class ProgressBar {
public:
    ProgressBar(std::string label, uint64_t totalBytes, bool enabled);
    void Advance(uint64_t bytes);
    void Finish();

private:
    void Draw(bool final);

    std::string label_;
    uint64_t total_;
    uint64_t done_ = 0;
    bool enabled_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace offload

#endif  // OFFLOAD_PROGRESS_BAR_H
