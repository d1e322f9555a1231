// SPDX-License-Identifier: MIT
// The exit statuses of vusbprobe, its contract with the jobs and labs that call it, and the error
// that carries one up to main: documented in the manual page.
#pragma once

#include <stdexcept>
#include <string>

namespace vusbprobe {

enum ExitStatus {
    EXIT_PASSED = 0,
    EXIT_FAILED = 1,       // a check failed: the firmware's fault
    EXIT_USAGE = 2,        // a bad command line or an ambiguous selection
    EXIT_ABSENT = 3,       // no matching device, after any wait
    EXIT_NOT_ALLOWED = 4,  // the board cannot be opened, is in use, or the lab cannot do what was asked
    EXIT_REPORT = 5,       // every check passed, but a report could not be written
    EXIT_HOST = 6,         // the runner itself could not work: fork, pipe, memory, an unexpected error
};

// An error that ends the command with its own status; its text is for standard error.
struct StatusError : std::runtime_error {
    StatusError(ExitStatus exitStatus, const std::string& message) : std::runtime_error(message), status(exitStatus) {}
    ExitStatus status;
};

// A command line that cannot be run as typed.
struct UsageError : StatusError {
    explicit UsageError(const std::string& message) : StatusError(EXIT_USAGE, message) {}
};

} // namespace vusbprobe
