// SPDX-License-Identifier: MIT
#include "report_metrics.h"

#include <cmath>
#include <cstring>
#include <sstream>

#include "report_verdicts.h"
#include "texts.h"

namespace vusbprobe {

namespace {

// A label value: printable() keeps control characters out, then the format's own escapes.
std::string labelValue(const std::string& text)
{
    // The format escapes a backslash, a double quote and a newline in a label value. The first two
    // get a backslash in front here, so a"b becomes a\"b; the newline is left to printable(),
    // which therefore has to run before this loop.
    std::string out;
    for (const char c : printable(text)) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

std::string number(double value)
{
    // At most nine significant digits, trailing zeros dropped: 0.00005 gives "5e-05", 0.0001 gives
    // "0.0001" and 1 gives "1". The histogram's le labels are made here too, so another format
    // would rename those series.
    return format("%.9g", value);
}

// Writes each metric's HELP and TYPE once, before its first sample, as the format requires.
class Exposition {
public:
    // Must be called before the first sample() of the same name; nothing here checks that. The
    // help text is written as it stands, so it must hold no newline or backslash.
    void family(const char* name, const char* type, const char* help)
    {
        out_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
    }
    void sample(const std::string& name, const std::string& labels, const std::string& value)
    {
        // The labels arrive already escaped and joined by commas, and the value already as text,
        // so that whole counts stay exact while durations go through number().
        out_ << name << '{' << labels << "} " << value << '\n';
    }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

std::string boardLabels(const DeviceResult& device, const std::string& command)
{
    // No comma at the end: callers append further labels that begin with their own, such as
    // ",result=".
    return "port=\"" + labelValue(device.device.port) + "\",node=\"" + labelValue(device.device.node) +
           "\",command=\"" + labelValue(command) + "\"";
}

// A board's result: an error when it could not be tested, else its own failure, else the run's
// interruption, as JUnit has it.
const char* boardResult(const DeviceResult& device, const RunResult& run)
{
    if (device.untested)
        return "error";
    // A verdict marked as interrupted is passed over, so a signal alone never makes a board
    // "fail", while a real failure found before the signal still outranks "interrupted".
    for (const Verdict& verdict : verdicts(device)) {
        if (!verdict.passed && !verdict.interrupted)
            return "fail";
    }
    return run.stopSignal ? "interrupted" : "pass";
}

} // namespace

std::string metricsText(const RunResult& run, const std::string& error, const std::string& command,
                        const std::string& selector, std::int64_t unixSeconds)
{
    Exposition out;
    const std::string runLabels = "command=\"" + labelValue(command) + "\",selector=\"" + labelValue(selector) + "\"";
    // An error text decides the result only when no signal stopped the run; otherwise runResult()
    // does. The string must be one of the four states below, or all four samples would be 0.
    const char* const result = !run.stopSignal && !error.empty() ? "error" : runResult(run, true);
    out.family("vusbprobe_run_result", "gauge",
               "1 for the run's result: pass, fail, error when a board could not be tested, or interrupted by "
               "a signal.");
    // Each state gets a sample on every run, so no series vanishes when the result changes: "fail"
    // writes pass 0, fail 1, error 0, interrupted 0.
    for (const char* state : {"pass", "fail", "error", "interrupted"})
        out.sample("vusbprobe_run_result", runLabels + ",result=\"" + state + "\"",
                   std::strcmp(state, result) == 0 ? "1" : "0");
    out.family("vusbprobe_run_timestamp_seconds", "gauge", "When the run ended, in seconds since the epoch.");
    out.sample("vusbprobe_run_timestamp_seconds", runLabels, std::to_string(unixSeconds));
    // With no boards the text ends here, without headers for families that would have no samples.
    if (run.devices.empty())
        return out.text();

    out.family("vusbprobe_result", "gauge",
               "1 for the board's result: pass, fail, error when it could not be tested, or interrupted by a "
               "signal before it failed.");
    for (const DeviceResult& device : run.devices) {
        const char* const own = boardResult(device, run);
        for (const char* state : {"pass", "fail", "error", "interrupted"})
            out.sample("vusbprobe_result", boardLabels(device, command) + ",result=\"" + state + "\"",
                       std::strcmp(state, own) == 0 ? "1" : "0");
    }

    // One board with an echo run is enough to write the echo families; boards without one are then
    // skipped in each loop below.
    bool anyEcho = false;
    for (const DeviceResult& device : run.devices)
        anyEcho = anyEcho || device.echo;
    if (!anyEcho)
        return out.text();

    out.family("vusbprobe_echo_exchanges_total", "counter", "Echo exchanges made.");
    // The format wants a family's samples together under its header, so the boards are walked
    // again for each family instead of once for all.
    for (const DeviceResult& device : run.devices) {
        if (device.echo)
            out.sample("vusbprobe_echo_exchanges_total", boardLabels(device, command),
                       std::to_string(device.echo->exchanges));
    }
    out.family("vusbprobe_echo_failures_total", "counter",
               "Failed echo exchanges by kind: short_reply, wrong_command, wrong_return, wrong_value, and "
               "transfer_error.ERRNO for each error that occurred.");
    for (const DeviceResult& device : run.devices) {
        if (!device.echo)
            continue;
        const FailureCounts& counts = device.echo->failuresByKind;
        // The kind label is left open here; each sample below adds its value and the closing
        // quote.
        const std::string labels = boardLabels(device, command) + ",kind=\"";
        // Here error is the errno of a failed transfer and hides the function's parameter of that
        // name.
        for (const auto& [error, n] : counts.transferErrors)
            out.sample("vusbprobe_echo_failures_total", labels + "transfer_error." + errnoName(error) + "\"",
                       std::to_string(n));
        // Unlike the transfer errors, these four kinds are written even when their count is 0.
        const std::pair<const char*, std::uint64_t> kinds[] = {{"short_reply", counts.shortReplies},
                                                                {"wrong_command", counts.wrongCommands},
                                                                {"wrong_return", counts.wrongReturns},
                                                                {"wrong_value", counts.wrongValues}};
        for (const auto& [kind, n] : kinds)
            out.sample("vusbprobe_echo_failures_total", labels + kind + "\"", std::to_string(n));
    }
    out.family("vusbprobe_echo_recoveries_total", "counter",
               "Recoveries of a board that stopped answering, by method (reset, power-cycle) and result "
               "(back, or not_back, which ended the run).");
    for (const DeviceResult& device : run.devices) {
        if (!device.echo)
            continue;
        // All four pairs of method and result are written, zeros included. One reset that brought
        // the board back gives 1 for reset with back and 0 for the other three.
        for (const char* method : {"reset", "power-cycle"}) {
            for (const bool back : {true, false}) {
                std::uint64_t n = 0;
                // The condition adds 1 for a recovery that matches both labels and 0 for any
                // other.
                for (const Recovery& recovery : device.echo->recoveries)
                    n += recovery.method == method && recovery.back() == back;
                out.sample("vusbprobe_echo_recoveries_total",
                           boardLabels(device, command) + ",method=\"" + method + "\",result=\"" +
                               (back ? "back" : "not_back") + "\"",
                           std::to_string(n));
            }
        }
    }
    out.family("vusbprobe_echo_recovery_seconds_total", "counter",
               "Time spent bringing the board back, from each recovery's start until it answered or was given up.");
    for (const DeviceResult& device : run.devices) {
        if (!device.echo)
            continue;
        // A board that needed no recovery still gets a sample, of 0.
        double seconds = 0;
        for (const Recovery& recovery : device.echo->recoveries)
            seconds += recovery.seconds;
        out.sample("vusbprobe_echo_recovery_seconds_total", boardLabels(device, command), number(seconds));
    }
    out.family("vusbprobe_echo_lost_exchanges_total", "counter",
               "Exchanges lost to a board that stopped answering and was recovered: not counted as failures.");
    for (const DeviceResult& device : run.devices) {
        if (!device.echo)
            continue;
        std::uint64_t lost = 0;
        for (const Recovery& recovery : device.echo->recoveries)
            lost += recovery.lostExchanges;
        out.sample("vusbprobe_echo_lost_exchanges_total", boardLabels(device, command), std::to_string(lost));
    }
    out.family("vusbprobe_echo_duration_seconds", "gauge", "How long the echo run took.");
    for (const DeviceResult& device : run.devices) {
        if (device.echo)
            out.sample("vusbprobe_echo_duration_seconds", boardLabels(device, command), number(device.echo->seconds));
    }
    out.family("vusbprobe_echo_latency_seconds", "histogram",
               "The time around each echo exchange's control transfer, to within 0.8% of each bound.");
    for (const DeviceResult& device : run.devices) {
        if (!device.echo)
            continue;
        const LatencyHistogram& latency = device.echo->latency;
        const std::string labels = boardLabels(device, command);
        // The histogram is asked in nanoseconds: 0.00005 s becomes 50000. Rounding matters, as the
        // product of a decimal fraction may land just under the whole number and a plain cast
        // would drop one. Buckets are cumulative, so each count includes those of the smaller
        // bounds.
        for (const double bound : METRICS_LATENCY_BOUNDS)
            out.sample("vusbprobe_echo_latency_seconds_bucket", labels + ",le=\"" + number(bound) + "\"",
                       std::to_string(latency.countAtMost(static_cast<std::uint64_t>(std::llround(bound * 1e9)))));
        // The +Inf bucket has to equal the _count sample, so both are taken from count().
        out.sample("vusbprobe_echo_latency_seconds_bucket", labels + ",le=\"+Inf\"", std::to_string(latency.count()));
        // The sum is kept in nanoseconds; dividing by a double keeps the fraction of a second.
        out.sample("vusbprobe_echo_latency_seconds_sum", labels, number(latency.sum() / 1e9));
        out.sample("vusbprobe_echo_latency_seconds_count", labels, std::to_string(latency.count()));
    }
    return out.text();
}

} // namespace vusbprobe
