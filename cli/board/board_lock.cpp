// SPDX-License-Identifier: MIT
#include "board/board_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "texts.h"

namespace vusbprobe {

namespace {

// A file name for the place: letters, digits, '.' and '-' as they are, anything else as %XX.
std::string lockPath(const std::string& place)
{
    std::string name;
    for (const unsigned char c : place) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-') {
            name += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            name += escaped;
        }
    }
    return lockDirectory() + "/" + name + ".lock";
}

// The lock directory, made when missing; false with errno when it cannot be had.
bool makeDirectory(const std::string& directory)
{
    if (mkdir(directory.c_str(), 01777) == 0)
        return chmod(directory.c_str(), 01777) == 0;
    struct stat status {};
    if (errno != EEXIST || stat(directory.c_str(), &status) != 0)
        return false;
    if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// Opens the lock file, writable when it may be, made when missing. The file is never removed: a
// process that opened it before the removal would lock a file no other one sees. Made writable by
// all, so that the next holder of any user can name itself in it; an existing file is opened
// without O_CREAT, which a sticky directory refuses for another user's file.
int openLockFile(const std::string& path)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && (errno == EACCES || errno == EPERM))
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            fchmod(fd, 0666);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// This process as the lock file names it: its pid and command line.
std::string thisProcess()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string command, argument;
    while (std::getline(in, argument, '\0')) {
        if (command.empty()) {
            const std::size_t slash = argument.rfind('/');
            argument = slash == std::string::npos ? argument : argument.substr(slash + 1);
        }
        command += (command.empty() ? "" : " ") + argument;
    }
    constexpr std::size_t LONGEST = 200;
    if (command.size() > LONGEST)
        command = command.substr(0, LONGEST) + "...";
    return std::to_string(getpid()) + " " + command + "\n";
}

// "pid 1234 (vusbprobe test)" from what the holder wrote; "another process" for nothing readable.
std::string holderText(int fd)
{
    char buffer[512];
    const ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
    std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (const std::size_t end = text.find('\n'); end != std::string::npos)
        text.resize(end);
    const std::size_t space = text.find(' ');
    if (text.empty() || space == std::string::npos || space == 0)
        return "another process";
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return "pid " + text.substr(0, space) + " (" + text.substr(space + 1) + ")";
}

// Whether a process holds a flock(2) lock on `file`, as the kernel lists the locks in /proc/locks
// ("1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", the device in hex). Only read: taking the
// lock to try it, even for a moment, could turn away a job that takes it at that moment.
bool heldByFlock(const struct stat& file)
{
    std::ifstream locks("/proc/locks");
    const std::string place =
        format("%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev), static_cast<unsigned long long>(file.st_ino));
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        if (fields >> number >> kind >> mode >> access >> pid >> where && kind == "FLOCK" && where == place)
            return true;
    }
    return false;
}

} // namespace

std::string lockDirectory()
{
    const char* directory = std::getenv("VUSBPROBE_LOCK_DIR");
    return directory && *directory ? directory : "/run/lock/vusbprobe";
}

std::string lockDirectoryProblem()
{
    const std::string directory = lockDirectory();
    if (makeDirectory(directory))
        return "";
    return "cannot keep the boards' locks in " + printable(directory) + ": " + std::strerror(errno) +
           " (VUSBPROBE_LOCK_DIR names another directory)";
}

std::string lockPlace(const std::string& port, const std::string& node)
{
    return port.empty() ? node : port;
}

std::optional<BoardLock> BoardLock::take(const std::string& place, int& error, std::string& holder)
{
    if (!makeDirectory(lockDirectory())) {
        error = errno;
        return std::nullopt;
    }
    const int fd = openLockFile(lockPath(place));
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? EBUSY : errno;
        holder = error == EBUSY ? holderText(fd) : "";
        close(fd);
        return std::nullopt;
    }
    // The name is for `list`; a file another user made read-only keeps the lock working all the same.
    const std::string self = thisProcess();
    if (ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = pwrite(fd, self.data(), self.size(), 0);
    }
    return BoardLock(fd);
}

BoardLock::~BoardLock()
{
    if (fd_ < 0)
        return;
    // Emptied first, so that no one reads a holder that has gone.
    [[maybe_unused]] const int emptied = ftruncate(fd_, 0);
    close(fd_);
}

std::string lockHolder(const std::string& place)
{
    const int fd = open(lockPath(place).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return "";
    struct stat file {};
    const bool held = fstat(fd, &file) == 0 && heldByFlock(file);
    std::string holder = held ? holderText(fd) : "";
    close(fd);
    return holder;
}

} // namespace vusbprobe
