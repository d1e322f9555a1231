// SPDX-License-Identifier: MIT
#include "reports/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

#include "interruption.h"
#include "texts.h"

namespace vusbprobe {

namespace {

using namespace std::chrono_literals;

// The directory part of `path` as rename(2) sees it, "." for a bare name.
std::string directoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

// Whether `path` leads through a descriptor's link, as /dev/stdout does through /proc/self/fd/1:
// what it names is where the descriptor goes, never a file of its own to replace.
bool throughDescriptor(std::string path)
{
    // As many links as the kernel follows.
    for (int links = 0; links <= 40; ++links) {
        char real[PATH_MAX];
        if (realpath(directoryOf(path).c_str(), real)) {
            const std::string_view directory(real);
            if (directory.starts_with("/proc/") && directory.ends_with("/fd"))
                return true;
        }
        char link[PATH_MAX];
        const ssize_t length = readlink(path.c_str(), link, sizeof link);
        if (length <= 0 || static_cast<std::size_t>(length) == sizeof link)
            return false;
        const std::string next(link, static_cast<std::size_t>(length));
        path = next[0] == '/' ? next : directoryOf(path) + "/" + next;
    }
    return false;
}

// How a report gets to its path.
struct Target {
    bool inPlace = false;
    bool descriptor = false; // through a descriptor's link
    struct stat file {};     // the file written in place
    int error = 0;           // why it takes no report, with `why` when no errno says it
    std::string why;
};

Target targetOf(const std::string& path)
{
    Target target;
    const bool exists = stat(path.c_str(), &target.file) == 0;
    const int error = errno;
    target.descriptor = throughDescriptor(path);
    if (!exists) {
        // A closed descriptor's link is not a new path.
        if (target.descriptor)
            target.error = error;
        return target;
    }
    const mode_t type = target.file.st_mode;
    target.inPlace = target.descriptor || !S_ISREG(type);
    if (S_ISDIR(type))
        target.error = EISDIR;
    else if (S_ISBLK(type))
        target.why = "a block device takes no report";
    else if (S_ISSOCK(type))
        target.why = "a socket takes no report";
    return target;
}

void setMode(int fd)
{
    // mkostemp makes the file private; a report gets the mode of any new file.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
}

} // namespace

ReportFile::ReportFile(std::string path, std::string temporary, int fd)
    : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd)
{
}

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

void ReportFile::discard()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    if (!temporary_.empty())
        unlink(temporary_.c_str());
    temporary_.clear();
}

std::string ReportFile::target(const std::string& path)
{
    const Target target = targetOf(path);
    if (target.inPlace)
        return "file " + std::to_string(target.file.st_dev) + ":" + std::to_string(target.file.st_ino);
    struct stat directory {};
    if (stat(directoryOf(path).c_str(), &directory) != 0)
        return "path " + path;
    return "name " + std::to_string(directory.st_dev) + ":" + std::to_string(directory.st_ino) + "/" + nameOf(path);
}

std::optional<ReportFile> ReportFile::prepare(const std::string& path, std::string& why, Kind kind)
{
    const Target target = targetOf(path);
    if (target.error || !target.why.empty()) {
        why = target.error ? errorText(target.error) : target.why;
        return std::nullopt;
    }
    if (target.inPlace) {
        const mode_t type = target.file.st_mode;
        // Without blocking: a FIFO without a reader, or a terminal line without a carrier.
        const int flags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (S_ISREG(type) ? O_APPEND : 0);
        int fd;
        while ((fd = open(path.c_str(), flags)) < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            // A named FIFO opens once a reader has it open; the pipe of a descriptor whose reader
            // has gone never will.
            if (error != ENXIO || !S_ISFIFO(type)) {
                why = errorText(error);
                return std::nullopt;
            }
            if (target.descriptor) {
                why = errorText(EPIPE);
                return std::nullopt;
            }
            if (!sleepUnlessStopped(std::chrono::steady_clock::now() + 50ms)) {
                why = "interrupted by " + signalName(stopSignal()) + " while waiting for a reader";
                return std::nullopt;
            }
        }
        // Written as any file is: a slow reader holds the writer up.
        struct stat opened {};
        const int status = fcntl(fd, F_GETFL);
        if (fstat(fd, &opened) != 0 || status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
            why = errorText(errno);
            close(fd);
            return std::nullopt;
        }
        // Another file put there meanwhile (a symlink turned to something else) is not written.
        if (opened.st_dev != target.file.st_dev || opened.st_ino != target.file.st_ino) {
            why = "it was replaced while being opened";
            close(fd);
            return std::nullopt;
        }
        return ReportFile(path, "", fd);
    }

    const std::string directory = directoryOf(path);
    const std::string name = nameOf(path);
    if (name.empty()) {
        why = errorText(EISDIR);
        return std::nullopt;
    }
    const long longest = pathconf(directory.c_str(), _PC_NAME_MAX);
    const std::size_t limit = longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
    if (name.size() > limit) {
        why = errorText(ENAMETOOLONG);
        return std::nullopt;
    }
    // ".NAME.XXXXXX", the name cut short where the temporary name would be too long.
    const std::string suffix = ".XXXXXX";
    std::string temporary = directory + "/." + name.substr(0, limit - suffix.size() - 1) + suffix;
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        why = errorText(errno);
        return std::nullopt;
    }
    setMode(fd);
    ReportFile file(path, std::move(temporary), fd);
    if (kind == Kind::Stream) {
        if (rename(file.temporary_.c_str(), path.c_str()) != 0) {
            why = errorText(errno);
            return std::nullopt;
        }
        file.temporary_.clear();
    }
    return file;
}

int writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

int ReportFile::write(std::string_view content)
{
    if (fd_ < 0)
        return EBADF;
    const int error = writeAll(fd_, content);
    if (error != 0)
        discard();
    return error;
}

bool ReportFile::commit(std::string_view content, std::string& why)
{
    if (const int error = write(content)) {
        why = errorText(error);
        return false;
    }
    const auto fail = [&](int error) {
        why = errorText(error);
        discard();
        return false;
    };
    // Written in place: a device or a pipe has nothing to flush to a disk.
    if (temporary_.empty()) {
        const int fd = std::exchange(fd_, -1);
        return close(fd) == 0 || fail(errno);
    }
    if (fsync(fd_) != 0)
        return fail(errno);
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

namespace {

int standardOutputFailure = 0;

} // namespace

bool writeStandardOutput(std::string_view text)
{
    if (standardOutputError() != 0)
        return false;
    if (const int error = writeAll(STDOUT_FILENO, text)) {
        standardOutputFailure = error;
        return false;
    }
    return true;
}

int standardOutputError()
{
    std::cout.flush();
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int error = errno;
    if (!standardOutputFailure && (!flushed || std::ferror(stdout) || !std::cout))
        standardOutputFailure = error ? error : EIO;
    return standardOutputFailure;
}

} // namespace vusbprobe
