// SPDX-License-Identifier: MIT
#include "reports/report_metrics.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

#include "reports/report_verdicts.h"
#include "texts.h"

namespace vusbprobe {

namespace {

// A label value: printable() keeps control characters out, then the format's own escapes.
std::string labelValue(const std::string& text)
{
    std::string out;
    for (const char c : printable(text)) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

std::string label(const char* name, const std::string& value)
{
    return std::string(name) + "=\"" + labelValue(value) + "\"";
}

// Counts exactly, however many runs they add up; other values to nine digits.
std::string number(double value)
{
    if (value == std::floor(value) && std::fabs(value) < 9e15)
        return format("%.0f", value);
    return format("%.9g", value);
}

struct Sample {
    std::string suffix; // after the family's name: empty, or a histogram's _bucket, _sum or _count
    std::string labels; // without the braces
    double value = 0;
};

// A sample of the file's earlier content.
struct EarlierSample {
    std::string name;
    std::string labels;
    double value = 0;
    bool continued = false; // taken up by this run's sample or carried over
};

// HELP and TYPE once, before the family's samples, as the format requires.
struct Family {
    std::string name;
    const char* type;
    std::string help;
    std::vector<Sample> samples = {};

    void add(const std::string& labels, double value) { samples.push_back({"", labels, value}); }
    // The suffix of `sampleName` in this family, or empty when it is not one of its samples.
    std::optional<std::string> suffixOf(const std::string& sampleName) const
    {
        if (sampleName.rfind(name, 0) != 0)
            return std::nullopt;
        const std::string suffix = sampleName.substr(name.size());
        const bool histogram = std::strcmp(type, "histogram") == 0;
        if (suffix.empty() ? histogram : !histogram || (suffix != "_bucket" && suffix != "_sum" && suffix != "_count"))
            return std::nullopt;
        return suffix;
    }
};

// The samples of the file's earlier content, when a build that keeps the counters across runs
// wrote it (its build_info says so); nothing from any other file.
std::vector<EarlierSample> earlierSamples(const std::string& text)
{
    std::vector<EarlierSample> samples;
    if (text.rfind("vusbprobe_build_info{", 0) != 0 && text.find("\nvusbprobe_build_info{") == std::string::npos)
        return samples;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t open = line.find('{');
        const std::size_t blank = line.rfind(' ');
        if (line.empty() || line[0] == '#' || open == std::string::npos || blank == std::string::npos ||
            blank < open + 1 || line[blank - 1] != '}')
            continue;
        const char* value = line.c_str() + blank + 1;
        char* end = nullptr;
        const double number = std::strtod(value, &end);
        if (end == value || *end != '\0' || !std::isfinite(number) || number < 0)
            continue;
        samples.push_back({line.substr(0, open), line.substr(open + 1, blank - 1 - (open + 1)), number});
    }
    return samples;
}

class Exposition {
public:
    explicit Exposition(const std::string& previous) : earlier_(earlierSamples(previous)) {}

    void gauge(const Family& family) { write(family); }

    // A counter or histogram goes on from the earlier file's: each of this run's samples adds to
    // the one of the same name and labels, and the earlier ones this run has not (a board that
    // is not there, a transfer error that did not occur) stay as they were.
    void counter(Family family)
    {
        for (Sample& sample : family.samples) {
            for (EarlierSample& before : earlier_) {
                if (!before.continued && before.name == family.name + sample.suffix && before.labels == sample.labels) {
                    sample.value += before.value;
                    before.continued = true;
                    break;
                }
            }
        }
        for (EarlierSample& before : earlier_) {
            const std::optional<std::string> suffix = family.suffixOf(before.name);
            if (!before.continued && suffix) {
                family.samples.push_back({*suffix, before.labels, before.value});
                before.continued = true;
            }
        }
        write(family);
    }

    std::string text() const { return out_.str(); }

private:
    void write(const Family& family)
    {
        if (family.samples.empty())
            return;
        out_ << "# HELP " << family.name << ' ' << family.help << "\n# TYPE " << family.name << ' ' << family.type
             << '\n';
        for (const Sample& sample : family.samples)
            out_ << family.name << sample.suffix << '{' << sample.labels << "} " << number(sample.value) << '\n';
    }

    std::vector<EarlierSample> earlier_;
    std::ostringstream out_;
};

// A board is known by its port, which stays when it re-enumerates; by its node only when it has
// no port.
std::string boardLabels(const DeviceResult& device, const std::string& runLabels)
{
    std::string labels = label("port", device.device.port);
    if (device.device.port.empty())
        labels += "," + label("node", device.device.node);
    return labels + "," + runLabels;
}

// A board's result: an error when it could not be tested or recovered, else its own failure, else the run's
// interruption, as JUnit has it.
const char* boardResult(const DeviceResult& device, const RunResult& run)
{
    if (boardError(device))
        return "error";
    for (const Verdict& verdict : verdicts(device)) {
        if (!verdict.passed && !verdict.interrupted)
            return "fail";
    }
    return run.stopSignal ? "interrupted" : "pass";
}

constexpr const char* RESULTS[] = {"pass", "fail", "error", "interrupted"};

// The figures of the boards' echo runs that add up over runs, each a gauge for the last run and
// a counter of the same name with _total for every run; their help says which.
std::vector<Family> echoFigures(const RunResult& run, const std::string& runLabels)
{
    Family exchanges{"vusbprobe_echo_exchanges", "gauge", "Echo exchanges made"};
    Family failures{"vusbprobe_echo_failures", "gauge",
                    "Failed echo exchanges by kind (transfer_error with its errno, short_reply, wrong_command, "
                    "wrong_return, wrong_value)"};
    Family lost{"vusbprobe_echo_lost_exchanges", "gauge",
                "Exchanges lost to a board that stopped answering and was recovered, not counted as failures,"};
    Family recoveries{"vusbprobe_echo_recoveries", "gauge",
                      "Recoveries of a board that stopped answering, by method (reset, power-cycle) and result "
                      "(back, or not_back, which ended the run),"};
    Family recoverySeconds{"vusbprobe_echo_recovery_seconds", "gauge",
                           "Time spent bringing the board back, from each recovery's start until it answered or "
                           "was given up,"};
    for (const DeviceResult& device : run.devices) {
        if (!device.echo)
            continue;
        const EchoResult& echo = *device.echo;
        const std::string board = boardLabels(device, runLabels);
        exchanges.add(board, static_cast<double>(echo.exchanges));
        const FailureCounts& counts = echo.failuresByKind;
        for (const auto& [error, n] : counts.transferErrors)
            failures.add(board + ",kind=\"transfer_error\"," + label("errno", errnoName(error)),
                         static_cast<double>(n));
        const std::pair<const char*, std::uint64_t> kinds[] = {{"short_reply", counts.shortReplies},
                                                                {"wrong_command", counts.wrongCommands},
                                                                {"wrong_return", counts.wrongReturns},
                                                                {"wrong_value", counts.wrongValues}};
        for (const auto& [kind, n] : kinds)
            failures.add(board + "," + label("kind", kind), static_cast<double>(n));
        std::uint64_t lostExchanges = 0;
        double seconds = 0;
        for (const Recovery& recovery : echo.recoveries) {
            lostExchanges += recovery.lostExchanges;
            seconds += recovery.seconds;
        }
        lost.add(board, static_cast<double>(lostExchanges));
        recoverySeconds.add(board, seconds);
        for (const char* method : {"reset", "power-cycle"}) {
            for (const bool back : {true, false}) {
                unsigned n = 0;
                for (const Recovery& recovery : echo.recoveries)
                    n += recovery.method == method && recovery.back() == back;
                recoveries.add(
                    board + "," + label("method", method) + "," + label("result", back ? "back" : "not_back"), n);
            }
        }
    }
    return {exchanges, failures, lost, recoveries, recoverySeconds};
}

} // namespace

std::string metricsText(const RunResult& run, const std::string& error, const MetricsRun& labels,
                        const std::string& previous)
{
    Exposition out(previous);
    const std::string runLabels = label("command", labels.command) + "," + label("selector", labels.selector);
    const char* const result = runResult(run, error);

    Family build{"vusbprobe_build_info", "gauge", "1, with the version of vusbprobe that wrote the file."};
    build.add(runLabels + "," + label("version", VUSBPROBE_VERSION), 1);
    out.gauge(build);
    Family runResults{"vusbprobe_run_result", "gauge",
                      "1 for the last run's result: pass, fail, error when a board could not be tested, or "
                      "interrupted by a signal."};
    Family runs{"vusbprobe_runs_total", "counter", "Runs that wrote this file, by result."};
    for (const char* state : RESULTS) {
        const std::string stateLabels = runLabels + "," + label("result", state);
        runResults.add(stateLabels, std::strcmp(state, result) == 0);
        runs.add(stateLabels, std::strcmp(state, result) == 0);
    }
    out.gauge(runResults);
    Family ended{"vusbprobe_run_timestamp_seconds", "gauge", "When the last run ended, in seconds since the epoch."};
    ended.add(runLabels, static_cast<double>(labels.endedUnixSeconds));
    out.gauge(ended);
    out.counter(runs);

    Family info{"vusbprobe_board_info", "gauge", "1, with the node and serial number the board had in the last run."};
    Family results{"vusbprobe_result", "gauge",
                   "1 for the board's result in the last run: pass, fail, error when it could not be tested, or "
                   "interrupted by a signal before it failed."};
    Family duration{"vusbprobe_echo_duration_seconds", "gauge", "How long the last echo run took."};
    Family latency{"vusbprobe_echo_latency_seconds", "histogram",
                   "The time around each echo exchange's control transfer in every run, to within 0.8% of each bound."};
    for (const DeviceResult& device : run.devices) {
        const std::string board = boardLabels(device, runLabels);
        // A board without a port has its node among its labels already.
        const std::string node = device.device.port.empty() ? "" : "," + label("node", device.device.node);
        info.add(board + node + "," + label("serial", device.device.serial), 1);
        const char* const own = boardResult(device, run);
        for (const char* state : RESULTS)
            results.add(board + "," + label("result", state), std::strcmp(state, own) == 0);
        if (!device.echo)
            continue;
        const EchoResult& echo = *device.echo;
        duration.add(board, echo.seconds);
        for (const double bound : METRICS_LATENCY_BOUNDS)
            latency.samples.push_back(
                {"_bucket", board + ",le=\"" + number(bound) + "\"",
                 static_cast<double>(echo.latency.countAtMost(static_cast<std::uint64_t>(std::llround(bound * 1e9))))});
        latency.samples.push_back({"_bucket", board + ",le=\"+Inf\"", static_cast<double>(echo.latency.count())});
        latency.samples.push_back({"_sum", board, echo.latency.sum() / 1e9});
        latency.samples.push_back({"_count", board, static_cast<double>(echo.latency.count())});
    }
    out.gauge(info);
    out.gauge(results);
    const std::vector<Family> figures = echoFigures(run, runLabels);
    for (Family family : figures) {
        family.help += " in the last run.";
        out.gauge(family);
    }
    out.gauge(duration);
    for (Family family : figures) {
        family.name += "_total";
        family.type = "counter";
        family.help += " in every run.";
        out.counter(std::move(family));
    }
    out.counter(std::move(latency));
    return out.text();
}

} // namespace vusbprobe
