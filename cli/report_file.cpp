// SPDX-License-Identifier: MIT
#include "report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vusbprobe {

namespace {

// Writes a report so that its path holds either what was there before or the complete new content.
// prepare() creates a temporary file beside the target, so an unwritable directory shows up early;
// commit() fills it, syncs it and renames it over the path. Until the rename, discard() removes
// the temporary file on a failure, on destruction or on reassignment.
std::string errorText(int error)
{
    char buffer[128];
    // The GNU strerror_r may return a string other than the buffer, so its result is what counts.
    return strerror_r(error, buffer, sizeof buffer);
}

// The directory part of `path` as rename(2) sees it, "." for a bare name.
std::string directoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

ReportFile::ReportFile(std::string path, std::string temporary, int fd)
    : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd)
{
}

// Emptying the source's name and descriptor keeps its destructor from removing the file now owned
// here.
ReportFile::ReportFile(ReportFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, {})), fd_(std::exchange(other.fd_, -1))
{
}

ReportFile& ReportFile::operator=(ReportFile&& other) noexcept
{
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        temporary_ = std::exchange(other.temporary_, {});
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ReportFile::~ReportFile()
{
    discard();
}

// Leaves both members empty, so a repeated call does nothing.
void ReportFile::discard()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    if (!temporary_.empty())
        unlink(temporary_.c_str());
    temporary_.clear();
}

std::optional<ReportFile> ReportFile::prepare(const std::string& path, std::string& why)
{
    const std::string directory = directoryOf(path);
    // Without a slash, npos + 1 wraps to 0 and the whole path is the name; "out/" leaves it empty.
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.empty()) {
        why = errorText(EISDIR);
        return std::nullopt;
    }
    // The same directory means the same file system, which rename needs.
    std::string temporary = directory + "/." + name + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        why = errorText(errno);
        return std::nullopt;
    }
    // mkostemp makes the file private; a report gets the mode of any new file.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    return ReportFile(path, std::move(temporary), fd);
}

bool ReportFile::commit(std::string_view content, std::string& why)
{
    const auto fail = [&](int error) {
        why = errorText(error);
        discard();
        return false;
    };
    // A second commit ends here, as the first gave up the descriptor.
    if (fd_ < 0)
        return fail(EBADF);
    while (!content.empty()) {
        const ssize_t written = write(fd_, content.data(), content.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return fail(errno);
        // A write may be partial; the loop continues with the rest.
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    // Content must reach the disk before the name points to it.
    if (fsync(fd_) != 0)
        return fail(errno);
    // Given up before close, so that discard() does not close it again.
    const int fd = std::exchange(fd_, -1);
    if (close(fd) != 0)
        return fail(errno);
    if (rename(temporary_.c_str(), path_.c_str()) != 0)
        return fail(errno);
    temporary_.clear();
    // The rename itself reaches the disk with the directory.
    const int directory = open(directoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);
        close(directory);
    }
    return true;
}

} // namespace vusbprobe
