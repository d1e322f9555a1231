// SPDX-License-Identifier: MIT
#include "reports/report_verdicts.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>

#include "exit_status.h"
#include "interruption.h"
#include "texts.h"

namespace vusbprobe {

namespace {

// Messages and verdicts are safe to show as they are: device texts in them went through quoted().

std::string rulesText(const char* heading, const std::vector<const Rule*>& rules)
{
    // The heading serves as the first separator, so it appears only when there is a rule to name.
    // An empty list gives an empty string, and callers can append the result without a test.
    std::string text;
    const char* separator = heading;
    for (const Rule* rule : rules) {
        text += separator + ruleText(*rule);
        separator = "; ";
    }
    return text;
}

// One verdict per check, the same words in the text output and in JUnit. The rules that only
// warned and those that were not run are named, so that a pass never hides them.
std::string checkVerdict(const CheckResult& check)
{
    const std::vector<const Rule*> notRun = check.notRun();
    // The count covers the rules that ran, those that only warned included: 40 rules with 3 not
    // run read "pass, 37 rules".
    std::string text = check.passed() ? "pass, " + std::to_string(check.rules.size() - notRun.size()) + " rules"
                                      : "fail" + rulesText(": ", check.failed());
    return text + rulesText("; warnings: ", check.warned()) + rulesText("; not run: ", notRun);
}

// "; 1 recovery, 3 exchanges lost: reset at exchange 5000 (3 exchanges timed out in a row),
// /dev/bus/usb/001/002 back as /dev/bus/usb/001/003 after 0.120 s"
std::string recoveriesText(const EchoResult& echo)
{
    // Empty without recoveries, so echoVerdict can append it to every kind of verdict.
    if (echo.recoveries.empty())
        return "";
    const std::size_t n = echo.recoveries.size();
    const std::uint64_t lost = echo.lostExchanges();
    std::string text = "; " + std::to_string(n) + (n == 1 ? " recovery, " : " recoveries, ") + std::to_string(lost) +
                       (lost == 1 ? " exchange lost" : " exchanges lost");
    const char* separator = ": ";
    for (const Recovery& r : echo.recoveries) {
        // A recovery that brought the board back names its new node; one that did not ends with
        // the error instead.
        text += separator + r.method + " at exchange " + std::to_string(r.exchange) + " (" +
                (r.gone ? std::string("the board was gone")
                        : std::to_string(r.lostExchanges) + " exchanges timed out in a row") +
                "), " + r.oldNode +
                (r.back() ? " back as " + r.newNode + format(" after %.3f s", r.seconds)
                          : format(" not back after %.3f s: ", r.seconds) + r.error);
        separator = "; ";
    }
    return text;
}

std::string echoVerdict(const EchoResult& echo, std::uint32_t seed)
{
    const std::string exchanges = std::to_string(echo.exchanges);
    // How long the run ran, and the duration asked for when a signal or a failure ended it before
    // (to the millisecond shown: a run that reached its duration never reads as cut short).
    std::string done = exchanges + " of " + std::to_string(echo.count) + " exchanges";
    if (echo.durationSeconds) {
        done = exchanges + " exchanges in " + format("%.3f s", echo.seconds);
        // With 10 s asked for, 9.9996 s counts as reached and prints as 10.000 s, while 9.990 s
        // gets " of 10 s" added.
        if (echo.seconds + 0.0005 < *echo.durationSeconds)
            done += format(" of %g s", *echo.durationSeconds);
    }
    const std::string run = done + ", seed " + std::to_string(seed);
    // Held as a std::string so that the comparisons below are of text, not of pointers.
    const std::string result = echoResult(echo);
    if (result == "pass")
        return "pass, " + run + recoveriesText(echo);
    if (result == "interrupted")
        return "interrupted by " + signalName(echo.stopSignal) + ", " + run + recoveriesText(echo);
    // An error needs no "cut short": the text of the recovery that could not be done says why.
    std::string verdict = result + ", " + run;
    if (echo.firstFailure)
        verdict += ": " + echo.firstFailure->verdict();
    else if (result == "fail")
        verdict += ": cut short";
    // Only a run that goes on after failures gets a tally, such as "; 3 failures: 2 EPIPE, 1 short
    // reply".
    if (echo.keepGoing) {
        verdict += "; " + std::to_string(echo.failures) + (echo.failures == 1 ? " failure" : " failures");
        const char* separator = ": ";
        for (const FailureKind& kind : failureKinds(echo.failuresByKind)) {
            verdict += separator + std::to_string(kind.count) + " " + kind.name;
            separator = ", ";
        }
    }
    if (echo.deviceGone)
        verdict += "; the device is gone";
    return verdict + recoveriesText(echo);
}

std::string statusVerdict(const StatusResult& status)
{
    if (!status.passed)
        return "fail: " + status.error;
    return "pass, state " + std::to_string(status.state) + ", jiffies " + std::to_string(status.jiffies);
}

} // namespace

const char* passFail(bool passed)
{
    return passed ? "pass" : "fail";
}

std::string sentText(const SentRequest& sent)
{
    const std::string setup =
        format("%02x %02x %04x %04x %04x: ", sent.requestType, sent.request, sent.value, sent.index, sent.length);
    // A negative result is a transfer error; zero and above is the number of bytes moved.
    if (sent.result < 0)
        return setup + transferErrorText(sent.result);
    return setup + format(sent.result == 1 ? "%d byte" : "%d bytes", sent.result);
}

const char* severityName(Severity severity)
{
    return severity == Severity::Warn ? "warn" : "fail";
}

const char* ruleResult(const CheckResult& check, const Rule& rule)
{
    // Tested first, so that the passed flag of a rule that never ran is not consulted.
    if (!rule.ran)
        return "not_run";
    if (rule.passed)
        return "pass";
    // A strict check turns a failed warning rule into a plain "fail".
    return rule.warning && !check.strict ? "warn" : "fail";
}

std::string ruleText(const Rule& rule)
{
    std::string text = rule.name;
    // A rule that was not run shows its detail too, even if its passed flag is set.
    if (!rule.passed || !rule.ran) {
        text += ": " + rule.detail;
        if (!rule.bytes.empty())
            text += " [" + hexBytes(rule.bytes) + "]";
    }
    return text + " (" + rule.section + ")";
}

const char* resultWord(int status)
{
    if (status == EXIT_PASSED || status == EXIT_FAILED)
        return passFail(status == EXIT_PASSED);
    // 143, for example, is 128 + 15 and reads "interrupted"; 2 to 128 read "error".
    return status > 128 ? "interrupted" : "error";
}

int boardStatus(const DeviceResult& device)
{
    // A nonzero value is itself the exit status and outranks whatever checks the board has results
    // for.
    if (device.untested)
        return device.untested;
    if (device.echo && device.echo->recoveryCannotBeDone())
        return EXIT_NOT_ALLOWED;
    return device.passed() ? EXIT_PASSED : EXIT_FAILED;
}

bool boardError(const DeviceResult& device)
{
    const int status = boardStatus(device);
    return status != EXIT_PASSED && status != EXIT_FAILED;
}

const char* echoResult(const EchoResult& echo)
{
    // A signal after a failure does not hide it: with one failure counted, the result goes on to
    // "error" or "fail".
    if (echo.stopSignal && echo.failures == 0)
        return "interrupted";
    if (echo.recoveryCannotBeDone())
        return "error";
    return passFail(echo.passed());
}

const char* runResult(const RunResult& run, const std::string& error)
{
    // Unlike in echoResult, the signal wins here even when a board has already failed.
    if (run.stopSignal)
        return "interrupted";
    if (!error.empty())
        return "error";
    for (const DeviceResult& device : run.devices) {
        if (boardError(device))
            return "error";
    }
    return passFail(run.passed());
}

std::string interruption(const RunResult& run)
{
    if (!run.stopSignal)
        return "";
    std::uint64_t exchanges = 0;
    // Adds up the exchanges of all boards; one without an echo run counts as zero.
    for (const DeviceResult& device : run.devices)
        exchanges += device.echo ? device.echo->exchanges : 0;
    return "interrupted by " + signalName(run.stopSignal) + " after " + std::to_string(exchanges) +
           (exchanges == 1 ? " exchange" : " exchanges");
}

std::string errnoName(int error)
{
    // The GNU function returns null for a number it does not know, which is then shown as a
    // number.
    const char* name = strerrorname_np(error);
    return name ? name : "errno " + std::to_string(error);
}

std::vector<FailureKind> failureKinds(const FailureCounts& counts)
{
    std::vector<FailureKind> kinds;
    for (const auto& [error, n] : counts.transferErrors)
        kinds.push_back({"transfer_error." + errnoName(error), errnoName(error), n});
    // These four are always built and the zero counts dropped below, which keeps their order fixed
    // in every output.
    const FailureKind others[] = {{"short_reply", "short reply", counts.shortReplies},
                                  {"wrong_command", "wrong command", counts.wrongCommands},
                                  {"wrong_return", "wrong return", counts.wrongReturns},
                                  {"wrong_value", "wrong value", counts.wrongValues}};
    for (const FailureKind& kind : others) {
        if (kind.count > 0)
            kinds.push_back(kind);
    }
    return kinds;
}

double microseconds(std::uint64_t nanoseconds)
{
    // Rounds to the nearest tenth in integers: 12349 ns becomes 123 tenths, or 12.3, and 12350 ns
    // becomes 12.4.
    return static_cast<double>((nanoseconds + 50) / 100) / 10.0;
}

Timing timing(const EchoResult& echo)
{
    const LatencyHistogram& latency = echo.latency;
    // The values fill Timing by position, so their order must match its fields.
    return {echo.ratePerSecond(), microseconds(latency.min()), microseconds(latency.quantile(0.5)),
            microseconds(latency.quantile(0.99)), microseconds(latency.max())};
}

std::string timingLine(const EchoResult& echo)
{
    const Timing t = timing(echo);
    return format("%.1f exchanges/s; latency min %.1f us, p50 %.1f us, p99 %.1f us, max %.1f us", t.ratePerSecond,
                  t.min, t.p50, t.p99, t.max);
}

std::vector<Verdict> verdicts(const DeviceResult& device)
{
    std::vector<Verdict> list;
    if (device.check)
        list.push_back({"check", device.check->passed(), checkVerdict(*device.check), device.check->seconds});
    if (device.echo) {
        const std::string result = echoResult(*device.echo);
        // Passed is false for an interrupted run and for an error as well; the two flags at the
        // end tell these from a real failure.
        list.push_back({"echo", result == "pass", echoVerdict(*device.echo, device.seed), device.echo->seconds,
                        result == "interrupted", result == "error"});
    }
    if (device.status)
        list.push_back({"status", device.status->passed, statusVerdict(*device.status), device.status->seconds});
    // A verdict of its own, so that every output shows why the run failed: found out when the
    // device was selected or opened, it takes no time of its own.
    if (device.untested)
        list.push_back({"board", false, "error: " + device.notRun, 0, false, true});
    else if (!device.notRun.empty())
        list.push_back({"identity", false, "fail: " + device.notRun, 0});
    return list;
}

std::string hostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    // The zeroed array is one byte longer than the length given, so the name stays terminated even
    // if it is cut off.
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    return name;
}

std::string utcTimestamp(std::chrono::system_clock::time_point when)
{
    const std::time_t time = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    // Fills the local struct, where gmtime() would use one shared by the whole process.
    gmtime_r(&time, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return text;
}

} // namespace vusbprobe
