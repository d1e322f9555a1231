// SPDX-License-Identifier: MIT
// A line on standard error that says how far a run or a wait has come, only on a terminal: a
// log or a CI job's output gets nothing of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vusbprobe {

class Progress {
public:
    Progress();
    ~Progress() { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // A run's bar: `done` exchanges, `part` of the run (0 to 1), and the time left at the pace so
    // far; shown once the run has lasted about a second.
    void update(std::uint64_t done, double part);
    // A wait's line: what is waited for and the seconds left of it.
    void waiting(const std::string& what, double secondsLeft);
    void clear();

private:
    // Writes `line` in place of the one shown, at most ten times a second unless `now`.
    void show(const std::string& line, bool now);

    bool enabled_;
    bool visible_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point shown_{};
};

} // namespace vusbprobe
