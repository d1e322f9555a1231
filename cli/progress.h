// SPDX-License-Identifier: MIT
// A line on standard error that says how far a run or a wait has come, only on a terminal: a
// log or a CI job's output gets nothing of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vusbprobe {

class Progress {
public:
    // `lines` lines, one a board, each named by its label; one unnamed line by default.
    explicit Progress(std::vector<std::string> labels = {""});
    ~Progress() { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // A run's bar: `done` exchanges, `part` of the run (0 to 1), and the time left at the pace so
    // far; shown once the run has lasted about a second.
    void update(std::uint64_t done, double part, std::size_t line = 0);
    // A wait's line: what is waited for and the seconds left of it.
    void waiting(const std::string& what, double secondsLeft);
    void clear();
    bool onTerminal() const { return enabled_; }

private:
    // Writes `text` in place of line `line`, drawing all lines at most ten times a second
    // unless `now`.
    void show(std::size_t line, const std::string& text, bool now);

    bool enabled_;
    bool visible_ = false;
    std::chrono::steady_clock::time_point start_;
    std::vector<std::string> labels_;
    std::vector<std::string> texts_;
    std::chrono::steady_clock::time_point shown_{};
};

} // namespace vusbprobe
