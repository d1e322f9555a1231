// SPDX-License-Identifier: MIT
// Every report goes through here, to whatever its path names now:
// - a regular file, or a path where nothing is, is replaced whole: the report is written to a
//   temporary file beside it and renamed over it, so that the old report stays whole until the new
//   one is and a reader never sees half a report; a symlink there is replaced, not followed;
// - an existing character device or FIFO, or a symlink to one (/dev/null, a named pipe), is
//   written where it is and never replaced; so is what a descriptor's link leads to (/dev/stdout,
//   /dev/fd/N), a regular file there appended to;
// - a directory, a block device or a socket takes no report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vusbprobe {

class ReportFile {
public:
    // A report is written whole at commit(); a stream (the JSON lines) piece by piece with
    // write() as the run goes on, so its regular file is replaced at once by an empty one.
    enum class Kind { Report, Stream };

    // Gets the target ready, so that one that cannot be written is known before any device is
    // touched: creates the temporary file, or opens the file written in place. A FIFO opens once
    // a reader has it open; the wait for one ends at the first stop signal (stopSignal() then
    // says which). Empty with the reason in `why`, e.g. "Permission denied", when it cannot.
    static std::optional<ReportFile> prepare(const std::string& path, std::string& why, Kind kind = Kind::Report);

    // What two reports of one run must not share: the same name in the same directory, or the
    // same file written in place. Found without creating or opening anything.
    static std::string target(const std::string& path);

    // Writes `content` now: 0, or the errno of the failure, after which the file is dropped.
    int write(std::string_view content);

    // Writes `content` and completes the report: a replaced file is flushed to the disk and
    // renamed over the target, a file written in place is closed. False with the system's reason
    // in `why`, e.g. "No space left on device", the temporary file removed and the old report
    // left as it was.
    bool commit(std::string_view content, std::string& why);

    ReportFile(ReportFile&& other) noexcept;
    ReportFile& operator=(ReportFile&& other) noexcept;
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;
    // Removes the temporary file of a report that was never committed.
    ~ReportFile();

    const std::string& path() const { return path_; }
    // The temporary file, until the report is committed or dropped; empty for a file written in
    // place or a stream.
    const std::string& temporaryPath() const { return temporary_; }

private:
    ReportFile(std::string path, std::string temporary, int fd);
    void discard();

    std::string path_;
    std::string temporary_;
    int fd_ = -1;
};

// Writes all of `bytes` to `fd`, going on after a signal's interruption: 0, or the errno of the
// failure.
int writeAll(int fd, std::string_view bytes);

// Standard output is a report too. Writes `text` to it at once, after what std::cout holds;
// false when it cannot be written, with the reason kept for standardOutputError().
bool writeStandardOutput(std::string_view text);

// Flushes std::cout and stdout; the errno of the first failure of standard output so far, 0 when
// there was none.
int standardOutputError();

} // namespace vusbprobe
