// SPDX-License-Identifier: MIT
// Who has a board: a lock on its place, the hub port, which stays the same through every reset,
// power cycle and recovery, where the node changes with each re-enumeration. One file per port in
// the lock directory, locked with flock(2) and naming the process that holds it, for `list`.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vusbprobe {

// $VUSBPROBE_LOCK_DIR when set (for tests and for labs that keep their locks elsewhere), else
// /run/lock/vusbprobe: created sticky and writable by all, as /run/lock itself is, so that jobs of
// different users see each other's locks.
std::string lockDirectory();

// Empty when the lock directory is there or could be made, else why not, e.g. "cannot keep the
// boards' locks in /run/lock/vusbprobe: No such file or directory".
std::string lockDirectoryProblem();

// The place a board is locked by: its port path, or its node where udev shows no port.
std::string lockPlace(const std::string& port, const std::string& node);

class BoardLock {
public:
    // Takes the lock of `place` without waiting. On failure `error` is EBUSY when another process
    // holds it (`holder` then says which) or the errno of the lock directory or file.
    static std::optional<BoardLock> take(const std::string& place, int& error, std::string& holder);

    ~BoardLock();
    BoardLock(BoardLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    BoardLock& operator=(BoardLock&&) = delete;

private:
    explicit BoardLock(int fd) : fd_(fd) {}
    int fd_;
};

// The process that holds the lock of `place`, such as "pid 1234 (vusbprobe test --port 1-1)";
// empty when none does.
std::string lockHolder(const std::string& place);

} // namespace vusbprobe
