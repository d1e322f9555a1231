// SPDX-License-Identifier: MIT
// What the report formats share: the verdict of each check in words, the failure kinds and the
// timing figures, so that text, JSON and JUnit say the same.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "results.h"

namespace vusbprobe {

const char* passFail(bool passed);

// What an exit status is called in every output: "pass" (0), "fail" (1, a check failed),
// "interrupted" (128+n) and "error" for the others, where what was asked could not be tested.
const char* resultWord(int status);

// A board's own status: BoardResult::untested for a board that was not tested, EXIT_NOT_ALLOWED
// for an echo run whose recovery the lab could not do, else pass or fail.
int boardStatus(const DeviceResult& device);

// Whether the board's status is neither pass nor fail: the outputs call it an "error".
bool boardError(const DeviceResult& device);

// The echo run's result in those words: "interrupted" by a signal before it failed, "error" when
// its recovery could not be done, else "pass" or "fail".
const char* echoResult(const EchoResult& echo);

// The run's result in those words: "interrupted" after a signal, else "error" when no board was
// tested (`error` says why) or a board's status is an error (boardError), else "pass" when every
// board passed, else "fail".
const char* runResult(const RunResult& run, const std::string& error);

// For a run a signal stopped, e.g. "interrupted by SIGTERM after 1234 exchanges"; else empty.
std::string interruption(const RunResult& run);

// The symbolic name of an errno value, e.g. "EPIPE".
std::string errnoName(int error);

struct FailureKind {
    std::string key;   // in JSON and JUnit: "transfer_error.EPIPE", "short_reply", ...
    std::string name;  // in the verdict: "EPIPE", "short reply", ...
    std::uint64_t count;
};

// The kinds of failure that occurred, transfer errors first.
std::vector<FailureKind> failureKinds(const FailureCounts& counts);

// "fail" for a rule that fails the check, "warn" for one that only warns.
const char* severityName(Severity severity);

// How a rule came out: "pass", "fail", "warn" (failed, but only warns) or "not_run".
const char* ruleResult(const CheckResult& check, const Rule& rule);

// A rule in words: "NAME (SECTION)" for one that passed, else "NAME: DETAIL [BYTES] (SECTION)".
std::string ruleText(const Rule& rule);

// A request the check sent, as the verbose text shows it: "80 06 0100 0000 0012: 18 bytes", the
// setup packet's fields in hex (bmRequestType, bRequest, wValue, wIndex, wLength) and the result.
std::string sentText(const SentRequest& sent);

struct Timing {
    double ratePerSecond;
    double min, p50, p99, max;  // microseconds
};

Timing timing(const EchoResult& echo);

// A latency in microseconds with one decimal, as the outputs give them.
double microseconds(std::uint64_t nanoseconds);

// The timing figures in one line, as the text output and JUnit show them.
std::string timingLine(const EchoResult& echo);

// Each check of a device that ran, in order, as (name, passed, verdict, time taken), and why the
// others did not.
struct Verdict {
    const char* name;
    bool passed;
    std::string text;
    double seconds;
    bool interrupted = false;  // not a fault of the device: a signal cut the check short
    // Not a fault of the device either: the lab or the host kept it from being tested
    // (BoardResult::untested) or from being recovered; an error in JUnit and the metrics.
    bool untested = false;
};

std::vector<Verdict> verdicts(const DeviceResult& device);

// The host the reports come from, as gethostname() gives it.
std::string hostName();

// A moment in UTC as ISO 8601 without a zone, e.g. "2026-05-04T12:34:56", as JUnit has it.
std::string utcTimestamp(std::chrono::system_clock::time_point when);

} // namespace vusbprobe
