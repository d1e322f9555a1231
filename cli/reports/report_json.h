// SPDX-License-Identifier: MIT
// The JSON outputs, for programs, as the text they are written as: documents indented by 2 for
// standard output, JSON lines on one line each, neither with a newline at its end. Only
// report_json.cpp knows the JSON library; it is compiled once, not in every file that reports.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "results.h"

namespace vusbprobe {

// The JSON report of a run, made once for both --json and the last JSON line.
class RunJson {
public:
    // `error` says why no device was tested (the run then has none); empty otherwise.
    RunJson(const RunResult& run, const std::string& error);
    ~RunJson();
    RunJson(const RunJson&) = delete;
    RunJson& operator=(const RunJson&) = delete;

    // The document of --json.
    std::string document() const;
    // The last line of --json-lines: the report with "type": "final" before its fields.
    std::string finalLine() const;

private:
    struct Document;
    std::unique_ptr<const Document> document_;
};

// The first line of --json-lines, before any board runs: "type": "start", then the fields every
// JSON report begins with (its format's version, the version of vusbprobe, the host and when the
// run started).
std::string startLine(std::chrono::system_clock::time_point started);
// The line of --json-lines for one interval of the echo run of `device`.
std::string intervalLine(const vusbdevice_found& device, const EchoInterval& interval);

// `list --json`.
std::string listJson(const std::vector<vusbdevice_found>& devices);
// `check --list-rules --json`: every rule the check can apply, with its section and severity.
std::string rulesJson();
// What `reset --json` and `power-cycle --json` say of the board's restart.
struct RestartOutcome {
    const char* command;                // "reset" or "power-cycle"
    int status;                         // the command's exit status
    std::string port, oldNode, newNode; // newNode empty when not back
    double seconds;
    std::string error; // empty when back
};
std::string restartJson(const RestartOutcome& outcome);

} // namespace vusbprobe
