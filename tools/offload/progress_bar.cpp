/*
 * Accumulates the bytes a phase has moved and redraws one overwritten line on standard error;
 * Advance draws at most every 100 ms, and Finish draws once more and ends the line.
 */
#include "offload/progress_bar.h"

#include <cstdio>

namespace offload {

ProgressBar::ProgressBar(std::string label, uint64_t totalBytes, bool enabled)
    : label_(std::move(label)), total_(totalBytes), enabled_(enabled),
      start_(std::chrono::steady_clock::now()), lastDraw_(start_)
{
}

void ProgressBar::Advance(uint64_t bytes)
{
    done_ += bytes;
    const auto now = std::chrono::steady_clock::now();
    if (enabled_ && now - lastDraw_ >= std::chrono::milliseconds(100)) {
        lastDraw_ = now;
        Draw(false);
    }
}

void ProgressBar::Finish()
{
    if (enabled_) {
        Draw(true);
    }
}

void ProgressBar::Draw(bool final)
{
    constexpr int WIDTH = 30;
    // A zero total shows a full bar instead of dividing by zero.
    const double fraction = total_ == 0 ? 1.0 : static_cast<double>(done_) / static_cast<double>(total_);
    // For example, half done gives 15 of 30 marks; overshooting the total simply fills every mark.
    const int filled = static_cast<int>(fraction * WIDTH);
    char bar[WIDTH + 1];
    for (int i = 0; i < WIDTH; ++i) {
        bar[i] = i < filled ? '#' : '.';
    }
    bar[WIDTH] = '\0';
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done_) / (1 << 20) / seconds : 0.0;
    // The leading carriage return makes each draw overwrite the previous one.
    std::fprintf(stderr, "\r%-22s [%s] %3d%% %9.1f MiB/s%s", label_.c_str(), bar, static_cast<int>(fraction * 100),
                 rate, final ? "\n" : "");
    std::fflush(stderr);
}

}  // namespace offload
