// SPDX-License-Identifier: MIT
// Every report of a run, in one place: standard output's (text or JSON), the report files and the
// JSON lines. The files are prepared before any device is touched, and all of them are written
// once the run is over, whatever its result (a pass, a failure, no device, a signal).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "reports/capture.h"
#include "reports/interval_lines.h"
#include "reports/report_file.h"
#include "results.h"

namespace vusbprobe {

// What the command line asked to report.
struct ReportRequest {
    bool json = false;          // JSON instead of text on standard output
    std::string junit;          // the files, empty when not asked for
    std::string metrics;
    std::string plot;
    std::string jsonLines;
    std::string capture;         // --capture's pcapng file
    bool intervalLines = false;  // --interval: a line per interval on standard error
    std::string command;         // test, echo, status or check
    std::vector<std::string> checks; // those the command runs, in order (checkNames())
    std::string selector;        // the metrics' label for the selection, as typed
};

class RunReports {
public:
    // Prepares every file; throws a UsageError naming the one that cannot be written, or two that
    // would go to the same file. A FIFO is waited for until it has a reader: a stop signal that
    // ends the wait leaves that report out, says so on standard error, and stopSignal() tells the
    // caller.
    explicit RunReports(const ReportRequest& request);
    ~RunReports();
    RunReports(const RunReports&) = delete;
    RunReports& operator=(const RunReports&) = delete;

    // Says where and when the run started in the reports that follow it as it goes (the JSON
    // lines), once `run`'s start is set and before any board runs.
    void start(const RunResult& run);

    // What the boards' echo runs report their intervals to.
    IntervalLines& lines() { return lines_; }

    // The file for Plan::captureFd of `device`'s run, -1 without --capture. Throws
    // std::runtime_error when it cannot be made.
    int captureFile(const vusbdevice_found& device);

    // Writes every report; `error` says why no device was tested (it has been said on standard
    // error already). Each file is written even when another one fails; false when one could not
    // be, with why on standard error. Standard output's own failure shows in standardOutputError().
    bool write(const RunResult& run, const std::string& error);

private:
    ReportRequest request_;
    std::optional<ReportFile> junit_, metrics_, plot_;
    std::optional<CaptureReport> capture_;
    IntervalLines lines_;
};

} // namespace vusbprobe
