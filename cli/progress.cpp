// SPDX-License-Identifier: MIT
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace vusbprobe {

// Draws progress lines on standard error and redraws them in place with terminal escapes. update()
// and waiting() build a text and hand it to show(), which keeps the latest text of each line and
// leaves the cursor on the last one. clear() counts on that position to erase them all.
Progress::Progress(std::vector<std::string> labels)
    : enabled_(isatty(STDERR_FILENO)), start_(std::chrono::steady_clock::now()), labels_(std::move(labels)),
      texts_(labels_)
{
}

void Progress::update(std::uint64_t done, double part, std::size_t line)
{
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    if (!enabled_ || elapsed < std::chrono::seconds(1))
        return;
    part = std::clamp(part, 0.0, 1.0);
    constexpr int WIDTH = 40;
    // The precision takes this many '#' and the width pads with blanks: a part of 0.5 gives 20 of
    // each.
    const int filled = static_cast<int>(part * WIDTH);
    const char* const BAR = "########################################";
    char text[128];
    int length = std::snprintf(text, sizeof text, "[%-*.*s] %llu exchanges", WIDTH, filled, BAR,
                               static_cast<unsigned long long>(done));
    // The pace so far: of a timed run this is its time left exactly.
    if (part > 0 && part < 1) {
        // After 10 s at part 0.25 this gives 10 * 0.75 / 0.25 = 30 s; the guard above keeps out a
        // division by zero.
        const double seconds = std::chrono::duration<double>(elapsed).count() * (1 - part) / part;
        std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ", %.0f s left",
                      std::ceil(seconds));
    }
    show(line, text, part >= 1);
}

void Progress::waiting(const std::string& what, double secondsLeft)
{
    if (!enabled_)
        return;
    char left[32];
    std::snprintf(left, sizeof left, ", %.0f s left", std::ceil(std::max(secondsLeft, 0.0)));
    show(0, "waiting for " + what + left, true);
}

void Progress::show(std::size_t line, const std::string& text, bool now)
{
    // Stored before the time check, so a draw that is skipped still shows up in the next one.
    texts_.at(line) = labels_[line].empty() ? text : labels_[line] + ": " + text;
    const auto at = std::chrono::steady_clock::now();
    if (!now && at - shown_ < std::chrono::milliseconds(100))
        return;
    shown_ = at;
    // Back to the first line, then each line over the one shown.
    if (visible_ && texts_.size() > 1)
        std::fprintf(stderr, "\033[%zuA", texts_.size() - 1);
    // No newline after the last line, so the next draw moves up one line less than there are.
    for (std::size_t k = 0; k < texts_.size(); ++k)
        std::fprintf(stderr, "\r\033[K%s%s", texts_[k].c_str(), k + 1 < texts_.size() ? "\n" : "");
    std::fflush(stderr);
    visible_ = true;
}

void Progress::clear()
{
    if (!visible_)
        return;
    if (texts_.size() > 1)
        std::fprintf(stderr, "\033[%zuA", texts_.size() - 1);
    std::fputs("\r\033[J", stderr);
    visible_ = false;
}

} // namespace vusbprobe
