// SPDX-License-Identifier: MIT
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vusbprobe {

Progress::Progress() : enabled_(isatty(STDERR_FILENO)), start_(std::chrono::steady_clock::now()) {}

void Progress::update(std::uint64_t done, double part)
{
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    if (!enabled_ || elapsed < std::chrono::seconds(1))
        return;
    part = std::clamp(part, 0.0, 1.0);
    constexpr int WIDTH = 40;
    const int filled = static_cast<int>(part * WIDTH);
    const char* const BAR = "########################################";
    char line[128];
    int length = std::snprintf(line, sizeof line, "[%-*.*s] %llu exchanges", WIDTH, filled, BAR,
                               static_cast<unsigned long long>(done));
    // The pace so far: of a timed run this is its time left exactly.
    if (part > 0 && part < 1) {
        const double seconds = std::chrono::duration<double>(elapsed).count() * (1 - part) / part;
        std::snprintf(line + length, sizeof line - static_cast<std::size_t>(length), ", %.0f s left",
                      std::ceil(seconds));
    }
    show(line, false);
}

void Progress::waiting(const std::string& what, double secondsLeft)
{
    if (!enabled_)
        return;
    char left[32];
    std::snprintf(left, sizeof left, ", %.0f s left", std::ceil(std::max(secondsLeft, 0.0)));
    show("waiting for " + what + left, true);
}

void Progress::show(const std::string& line, bool now)
{
    const auto at = std::chrono::steady_clock::now();
    if (!now && at - shown_ < std::chrono::milliseconds(100))
        return;
    shown_ = at;
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    visible_ = true;
}

void Progress::clear()
{
    if (visible_)
        std::fputs("\r\033[K", stderr);
    visible_ = false;
}

} // namespace vusbprobe
