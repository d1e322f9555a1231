// SPDX-License-Identifier: MIT
// What a run found out: a result structure per check, each board's and the run's, which the
// outputs and the result codec only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "checks/latency_histogram.h"
#include "vusbdevice.h"

namespace vusbprobe {

// The first bad exchange of an echo run, with what the window reports about it.
struct EchoFailure {
    std::uint64_t exchange = 0;     // counted from 0
    unsigned value = 0;             // the value sent
    int received = 0;               // bytes received, or libusb's negative code
    int fault = VUSBDEVICE_ECHO_OK; // VUSBDEVICE_ECHO_*
    unsigned char reply[VUSBDEVICE_ECHO_REPLY_MIN] = {};
    std::string error; // the library's text when the transfer failed
    std::uint64_t transfer = 0; // its control transfer's number (vusbdevice_transfers_made)

    // One line, e.g. "received 0x3412 instead of 0x1234 in exchange 3".
    std::string verdict() const;
    bool operator==(const EchoFailure&) const = default;
};

// The failures of a run by kind, as --keep-going counts them.
struct FailureCounts {
    std::map<int, std::uint64_t> transferErrors; // by errno
    std::uint64_t shortReplies = 0;              // transfers that returned fewer than 4 bytes
    std::uint64_t wrongCommands = 0;
    std::uint64_t wrongReturns = 0;
    std::uint64_t wrongValues = 0;
    bool operator==(const FailureCounts&) const = default;
};

// One interval of an echo run, as --interval reports it.
struct EchoInterval {
    double startSeconds = 0; // from the start of the run
    double seconds = 0;
    std::uint64_t exchanges = 0;
    std::uint64_t failures = 0;
    std::uint64_t p50 = 0, p99 = 0, max = 0; // latency in nanoseconds

    double ratePerSecond() const { return seconds > 0 ? static_cast<double>(exchanges) / seconds : 0; }
    bool operator==(const EchoInterval&) const = default;
};

// A board that stopped answering during an echo run, brought back (--recover): it had gone
// (ESHUTDOWN or ENODEV), or RECOVER_AFTER_TIMEOUTS exchanges in a row timed out.
inline constexpr unsigned RECOVER_AFTER_TIMEOUTS = 3;
struct Recovery {
    std::uint64_t exchange = 0;      // the first exchange lost to it
    std::uint64_t lostExchanges = 0; // those that timed out or found the board gone: not failures
    bool gone = false;
    std::string method;           // "reset" or "power-cycle"
    std::string oldNode, newNode; // newNode empty when the board did not come back
    double seconds = 0;           // from the recovery's start until the board answered again
    std::string error;            // why it did not come back; empty when it did
    // The lab cannot do it (no switchable port, not allowed): a lab problem, not the board's fault.
    bool cannotBeDone = false;

    bool back() const { return error.empty(); }
    bool operator==(const Recovery&) const = default;
};

struct EchoResult {
    unsigned count = 0;                    // exchanges asked for; 0 for a run of a duration
    std::optional<double> durationSeconds; // the duration asked for
    bool keepGoing = false;
    // Exchanges made: answered or failed. Those lost to a recovery are not made (see recoveries):
    // a run of a count goes on until that many are made.
    std::uint64_t exchanges = 0;
    std::uint64_t failures = 0;
    std::optional<EchoFailure> firstFailure;
    FailureCounts failuresByKind;
    // A device that has gone ends even a run that keeps going.
    bool deviceGone = false;
    // The time around each usb_control_msg, in nanoseconds, and the whole run's.
    LatencyHistogram latency;
    double seconds = 0;
    // With an interval set, every interval in order; the last one may be shorter.
    std::vector<EchoInterval> intervals;
    std::vector<Recovery> recoveries;
    std::uint64_t lostExchanges() const
    {
        std::uint64_t lost = 0;
        for (const Recovery& recovery : recoveries)
            lost += recovery.lostExchanges;
        return lost;
    }

    // The signal that stopped the run before its end; 0 for none.
    int stopSignal = 0;

    // The last recovery could not be done for a reason of the lab: the run is an error, not a fault
    // of the board.
    bool recoveryCannotBeDone() const { return !recoveries.empty() && recoveries.back().cannotBeDone; }

    bool passed() const
    {
        return failures == 0 && stopSignal == 0 && (recoveries.empty() || recoveries.back().back()) &&
               (durationSeconds || exchanges == count);
    }
    double ratePerSecond() const { return seconds > 0 ? static_cast<double>(exchanges) / seconds : 0; }
    bool operator==(const EchoResult&) const = default;
};

struct StatusResult {
    bool passed = false;
    int received = 0; // bytes, or libusb's negative code
    unsigned state = 0;
    std::uint64_t jiffies = 0;
    std::string error;  // why it failed
    double seconds = 0; // how long the query took
    std::uint64_t transfer = 0; // its control transfer's number (vusbdevice_transfers_made)
    bool operator==(const StatusResult&) const = default;
};

// How much a failed rule weighs: it fails the check, or only warns (failing it with --strict).
enum class Severity { Fail, Warn };

// One conformance rule applied to one descriptor or reply.
struct Rule {
    std::string name; // stable, e.g. "string0.langid"
    bool passed = false;
    std::string detail;               // what was found, for a failed rule; why it was not run, for one that was not
    std::vector<unsigned char> bytes; // the offending descriptor or reply as returned
    // False for a rule that needs what the host does not know (the device's speed) or what the
    // device did not give; it neither passes nor fails.
    bool ran = true;
    std::string section;  // where the rule comes from, e.g. "USB 2.0 §9.6.1"
    bool warning = false; // failing it fails the check only with --strict
    bool operator==(const Rule&) const = default;
};

// A control request the check sent, with its result: the bytes transferred, or -errno.
struct SentRequest {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
    int result = 0;
    bool operator==(const SentRequest&) const = default;
};

struct CheckResult {
    std::vector<Rule> rules;
    std::vector<SentRequest> requests; // in the order they were sent
    double seconds = 0;                // how long reading the descriptors took
    bool strict = false;               // a failed warning fails the check
    bool verbose = false;              // the text verdict lists every rule
    bool passed() const;
    // The rules that fail the check, and those that failed but only warn.
    std::vector<const Rule*> failed() const;
    std::vector<const Rule*> warned() const;
    std::vector<const Rule*> notRun() const;
    bool operator==(const CheckResult&) const = default;
};

// What a board's run found out, the device aside; a check that was not run is empty. A board's
// process of --all hands it over whole.
struct BoardResult {
    std::uint32_t seed = 0; // of its echo run
    std::optional<CheckResult> check;
    std::optional<EchoResult> echo;
    std::optional<StatusResult> status;
    std::string notRun; // why the device is not the test device, and what was left out for it
    // Why the board got no verdict, when that is no fault of its firmware, as the run's status
    // for it: EXIT_NOT_ALLOWED (it could not be opened or was in use), EXIT_HOST (its process
    // ended without a result) or 128+N (its process was killed by signal N). `notRun` says why;
    // 0 for a board that was tested.
    int untested = 0;
    // The errno of the first of its control transfers that could not be recorded for --capture;
    // 0 when every one was, or none was asked for.
    int captureError = 0;

    bool operator==(const BoardResult&) const = default;
};

// Everything vusbprobe found out about one device.
struct DeviceResult : BoardResult {
    vusbdevice_found device;
    bool passed() const;
};

struct RunResult {
    std::uint32_t seed = 0;
    // When the run started, before the device was searched.
    std::chrono::system_clock::time_point started;
    std::vector<DeviceResult> devices;
    // The signal that stopped the run, 0 for none: its result is then "interrupted".
    int stopSignal = 0;
    bool passed() const;
};

} // namespace vusbprobe
