// SPDX-License-Identifier: MIT
// The figures of each interval of a long run as it goes: a line on standard error (--interval)
// and a JSON object per line in a file (--json-lines), from every board's thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "reports/report_file.h"
#include "results.h"

namespace vusbprobe {

class IntervalLines {
public:
    // `toStandardError` prints the lines; `jsonLines` is the prepared file of --json-lines, if any.
    IntervalLines(bool toStandardError, std::optional<ReportFile> jsonLines);
    IntervalLines(const IntervalLines&) = delete;
    IntervalLines& operator=(const IntervalLines&) = delete;

    // A JSON line (without its newline), made only when there is a file to write it to.
    using Line = std::function<std::string()>;

    // The first JSON line (startLine()), before any board runs.
    void start(const Line& first);
    // What the echo run of `device` calls at the end of each interval.
    std::function<void(const EchoInterval&)> forDevice(const vusbdevice_found& device);
    // The last JSON line (RunJson::finalLine()); false, with why on standard error, when a line
    // could not be written.
    bool finish(const Line& last);

    // The errno of the first line that could not be written, 0 while none failed; a board's
    // process of --all hands its own on, and the parent notes it here so that finish() fails.
    int writeError();
    void noteWriteError(int error);

private:
    void write(const vusbdevice_found& device, const EchoInterval& interval);
    void writeLine(const std::string& line);

    bool toStandardError_;
    std::optional<ReportFile> file_;
    std::string path_;
    int writeError_ = 0;
    std::mutex mutex_;
};

} // namespace vusbprobe
