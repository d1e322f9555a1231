// SPDX-License-Identifier: MIT
// Every report written to a file goes through here: the old file stays whole until the new one
// is, and a reader never sees half a report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vusbprobe {

class ReportFile {
public:
    // Creates the temporary file next to `path`, so that a target that cannot be written is
    // known before any device is touched. Empty with the system's reason in `why`, e.g.
    // "Permission denied", when it cannot.
    static std::optional<ReportFile> prepare(const std::string& path, std::string& why);

    // Writes `content`, flushes it to the disk and renames the file over the target; a symlink
    // there is replaced, not followed. False with the system's reason in `why`, e.g.
    // "No space left on device", the temporary file removed and the old report left as it was.
    bool commit(std::string_view content, std::string& why);

    ReportFile(ReportFile&& other) noexcept;
    ReportFile& operator=(ReportFile&& other) noexcept;
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;
    // Removes the temporary file of a report that was never committed.
    ~ReportFile();

    const std::string& path() const { return path_; }
    // The temporary file, until the report is committed or dropped.
    const std::string& temporaryPath() const { return temporary_; }

private:
    ReportFile(std::string path, std::string temporary, int fd);
    void discard();

    std::string path_;
    std::string temporary_;
    int fd_ = -1;
};

} // namespace vusbprobe
