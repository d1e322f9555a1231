// SPDX-License-Identifier: MIT
// The outputs for labs and long runs, from the real vusbprobe on emulated devices: the Prometheus
// metrics (checked by promtool), the interval lines and JSON lines (whose counts must add up to
// the run's), and the latency plot (rendered by rsvg-convert and read back with libxml2).
#include <gtest/gtest.h>

#include <signal.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator.h"
#include "probe.h"
#include "reports/report_plot.h"

namespace {

using nlohmann::json;
using testdevice::Emulator;
using testdevice::Fault;
using testdevice::Firmware;
using testdevice::Identity;
using Kind = Fault::Kind;
using vusbprobe_test::check;
using vusbprobe_test::Outcome;
using vusbprobe_test::readFile;

// Adds paths in the test's scratch directory to the shared fixture, which supplies run() for
// starting the probe against an emulator.
class Outputs : public vusbprobe_test::ProbeTest {
protected:
    std::string file(const char* name) const { return (scratch.path / name).string(); }
};

// Runs a shell command about the file `about`, giving its status and what it printed, caught
// beside that file.
int shell(const std::string& command, const std::string& about, std::string& output)
{
    const std::string log = about + ".said";
    const int status = std::system((command + " > '" + log + "' 2>&1").c_str());
    output = readFile(log);
    std::filesystem::remove(log);
    return status;
}

// The samples of a metrics file by "name{labels}", after promtool has accepted it.
std::map<std::string, std::string> checkedMetrics(const std::string& path)
{
    std::string output;
    EXPECT_EQ(shell("promtool check metrics < '" + path + "'", path, output), 0) << output << readFile(path);
    std::map<std::string, std::string> samples;
    std::istringstream lines(readFile(path));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const auto blank = line.rfind(' ');
        samples[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return samples;
}

// The sample `name` of the board on port 1-1 in a run of `command` without a selector, with
// `extra` labels after the board's.
std::string boardSample(const std::map<std::string, std::string>& samples, const std::string& name,
                        const std::string& command, const std::string& extra = "")
{
    const std::string key =
        name + R"({port="1-1",command=")" + command + R"(",selector="any")" + (extra.empty() ? "" : "," + extra) + "}";
    if (!samples.contains(key)) {
        ADD_FAILURE() << "no sample " << key;
        return "";
    }
    return samples.at(key);
}

TEST_F(Outputs, MetricsOfAPassingRun)
{
    Emulator emulator;
    emulator.addDevice(Firmware());
    const Outcome outcome = run(emulator, {"test", "--count", "300", "--json", "--metrics", file("run.prom")});
    ASSERT_EQ(outcome.status, 0) << outcome.describe();
    const auto samples = checkedMetrics(file("run.prom"));
    EXPECT_EQ(samples.at(R"(vusbprobe_run_result{command="test",selector="any",result="pass"})"), "1");
    EXPECT_EQ(samples.at(R"(vusbprobe_run_result{command="test",selector="any",result="fail"})"), "0");
    EXPECT_EQ(boardSample(samples, "vusbprobe_result", "test", R"(result="pass")"), "1");
    EXPECT_EQ(boardSample(samples, "vusbprobe_result", "test", R"(result="fail")"), "0");
    EXPECT_EQ(boardSample(samples, "vusbprobe_echo_exchanges", "test"), "300");
    for (const char* kind : {"short_reply", "wrong_command", "wrong_return", "wrong_value"})
        EXPECT_EQ(boardSample(samples, "vusbprobe_echo_failures", "test", std::string("kind=\"") + kind + "\""), "0");
    EXPECT_EQ(samples.at(R"(vusbprobe_build_info{command="test",selector="any",version=")" VUSBPROBE_VERSION "\"}"),
              "1");
    EXPECT_EQ(boardSample(samples, "vusbprobe_board_info", "test",
                          "node=\"" + emulator.node(0) + R"(",serial=")" + Identity::expected().serial + "\""),
              "1");

    // Cumulative buckets that end with every exchange, and agree with the quantiles of the JSON:
    // the median lies between the bound of the first bucket that holds half the exchanges and
    // the bound before it.
    const json latency = check(outcome.parsedJson(), "echo").at("latency_us");
    unsigned long previous = 0;
    bool medianSeen = false;
    const char* lower = nullptr;
    for (const char* bound : {"5e-05", "0.0001", "0.0002", "0.0005", "0.001", "0.002", "0.005", "0.01", "0.02",
                              "0.05", "0.1", "0.2", "0.5", "1", "2", "5", "+Inf"}) {
        const std::string le = "le=\"" + std::string(bound) + "\"";
        const unsigned long n = std::stoul(boardSample(samples, "vusbprobe_echo_latency_seconds_bucket", "test", le));
        EXPECT_GE(n, previous) << bound;
        previous = n;
        if (std::string(bound) != "+Inf" && !medianSeen && n >= 150) {
            medianSeen = true;
            EXPECT_GE(std::stod(bound) * 1e6, latency.at("p50").get<double>() * 0.99) << bound;
            if (lower) {
                EXPECT_LE(std::stod(lower) * 1e6, latency.at("p50").get<double>() * 1.01) << lower;
            }
        }
        lower = bound;
    }
    EXPECT_EQ(previous, 300u);
    EXPECT_EQ(boardSample(samples, "vusbprobe_echo_latency_seconds_count", "test"), "300");
    const double sum = std::stod(boardSample(samples, "vusbprobe_echo_latency_seconds_sum", "test"));
    EXPECT_GE(sum, 300 * latency.at("min").get<double>() / 1e6 * 0.99);
    EXPECT_LE(sum, 300 * latency.at("max").get<double>() / 1e6 * 1.01);
}

TEST_F(Outputs, MetricsOfAFailingRunCountEachKind)
{
    Firmware firmware;
    firmware.faultEvery(2, 4, {Kind::TransferError, EPIPE});
    firmware.faultEvery(3, 10, {Kind::ShortReply, 2});
    Emulator emulator;
    emulator.addDevice(std::move(firmware));
    const Outcome outcome =
        run(emulator, {"echo", "--count", "40", "--seed", "1", "--keep-going", "--metrics", file("run.prom")});
    ASSERT_EQ(outcome.status, 1) << outcome.describe();
    const auto samples = checkedMetrics(file("run.prom"));
    EXPECT_EQ(samples.at(R"(vusbprobe_run_result{command="echo",selector="any",result="fail"})"), "1");
    EXPECT_EQ(boardSample(samples, "vusbprobe_result", "echo", R"(result="fail")"), "1");
    EXPECT_EQ(boardSample(samples, "vusbprobe_echo_exchanges", "echo"), "40");
    EXPECT_EQ(boardSample(samples, "vusbprobe_echo_failures", "echo", R"(kind="transfer_error",errno="EPIPE")"), "10");
    EXPECT_EQ(boardSample(samples, "vusbprobe_echo_failures", "echo", R"(kind="short_reply")"), "4");
    EXPECT_EQ(boardSample(samples, "vusbprobe_echo_latency_seconds_count", "echo"), "40");
}

// A board that went away and could not be brought back: one recovery that failed, by method.
TEST_F(Outputs, MetricsCountRecoveries)
{
    Firmware firmware;
    firmware.vanishAfter(50);
    Emulator emulator;
    emulator.addDevice(std::move(firmware));
    const Outcome outcome = run(emulator, {"echo", "--count", "100", "--keep-going", "--recover", "reset",
                                           "--wait", "0.5", "--metrics", file("run.prom")});
    ASSERT_EQ(outcome.status, 1) << outcome.describe();
    const auto samples = checkedMetrics(file("run.prom"));
    EXPECT_EQ(boardSample(samples, "vusbprobe_echo_recoveries", "echo", R"(method="reset",result="not_back")"), "1");
    for (const char* other : {R"(method="reset",result="back")", R"(method="power-cycle",result="back")",
                              R"(method="power-cycle",result="not_back")"})
        EXPECT_EQ(boardSample(samples, "vusbprobe_echo_recoveries", "echo", other), "0") << other;
    EXPECT_EQ(boardSample(samples, "vusbprobe_echo_lost_exchanges", "echo"), "1");
    EXPECT_EQ(boardSample(samples, "vusbprobe_result", "echo", R"(result="fail")"), "1");
}

// A recovery the lab cannot do is a lab error in every output, as its status 4 is, whether the
// board is run on its own or under --all.
TEST_F(Outputs, ARecoveryTheLabCannotDoIsAnErrorEverywhere)
{
    using testdevice::PortSwitch;
    for (const PortSwitch how : {PortSwitch::Missing, PortSwitch::Refused}) {
        SCOPED_TRACE(how == PortSwitch::Missing ? "no switchable port" : "not allowed");
        // The board is gone from exchange 100 on, and its port cannot be switched.
        const auto runOnce = [&](const std::vector<std::string>& arguments) {
            Emulator emulator;
            const int device = emulator.addDevice(Firmware());
            emulator.vanishAt(device, 100, std::chrono::seconds(60));
            emulator.setPortSwitch(device, how);
            return run(emulator, arguments);
        };
        const std::vector<std::string> echo = {"echo", "--count", "300", "--keep-going", "--recover", "power-cycle",
                                               "--wait", "1"};
        std::vector<std::string> reports = echo;
        reports.insert(reports.end(), {"--json", "--junit", "{junit}", "--metrics", file("run.prom")});
        const Outcome outcome = runOnce(reports);
        ASSERT_EQ(outcome.status, 4) << outcome.describe();
        const json document = outcome.parsedJson();
        EXPECT_EQ(document.at("result"), "error");
        EXPECT_EQ(check(document, "echo").at("result"), "error");
        const json suite = outcome.parsedJunit().at(0);
        EXPECT_EQ(suite.at("cases").at(0).at("name"), "echo");
        EXPECT_EQ(suite.at("cases").at(0).at("result"), "error");
        const auto samples = checkedMetrics(file("run.prom"));
        EXPECT_EQ(boardSample(samples, "vusbprobe_result", "echo", R"(result="error")"), "1");
        EXPECT_EQ(boardSample(samples, "vusbprobe_result", "echo", R"(result="fail")"), "0");
        EXPECT_EQ(samples.at(R"(vusbprobe_run_result{command="echo",selector="any",result="error"})"), "1");
        const vusbprobe_test::RunVerdict one = vusbprobe_test::verdictOf(outcome);
        vusbprobe_test::expectSameVerdict(vusbprobe_test::verdictOf(runOnce(vusbprobe_test::withAll(reports))), one);

        const Outcome text = runOnce(echo);
        EXPECT_EQ(text.status, 4) << text.describe();
        EXPECT_NE(text.out.find("\n  echo: error, 100 of 300 exchanges, seed "), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("\nresult: error, seed "), std::string::npos) << text.out;
    }
}

TEST_F(Outputs, MetricsWithoutABoardSayWhy)
{
    const struct {
        std::vector<std::string> selection;
        const char* label; // the selector's, as the file has it
    } cases[] = {
        {{"--port", "1-4"}, "port 1-4"},
        // A node typed with a backslash and a control character: each escaped in the label.
        {{"--device", "/dev/bus\\usb\x01"}, R"(/dev/bus\\\\usb\\x01)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Emulator emulator;
        std::vector<std::string> arguments = {"check", "--metrics", file("run.prom")};
        arguments.insert(arguments.end(), c.selection.begin(), c.selection.end());
        const Outcome outcome = run(emulator, arguments);
        ASSERT_EQ(outcome.status, 3) << outcome.describe();
        const auto samples = checkedMetrics(file("run.prom"));
        const std::string labels = std::string(R"({command="check",selector=")") + c.label + "\",";
        EXPECT_EQ(samples.at("vusbprobe_run_result" + labels + R"(result="error"})"), "1");
        EXPECT_EQ(samples.at("vusbprobe_run_result" + labels + R"(result="pass"})"), "0");
        EXPECT_EQ(samples.at("vusbprobe_runs_total" + labels + R"(result="error"})"), "1");
        for (const auto& [key, value] : samples)
            EXPECT_TRUE(key.starts_with("vusbprobe_run") || key.starts_with("vusbprobe_build_info{")) << key;
        std::filesystem::remove(file("run.prom"));
    }
}

// Four runs into one file, each of 100 exchanges with 5 failures, served as node_exporter
// serves the file, three scrapes a run: promtool's increase() over them gives the exchanges,
// failures and runs after the first, and the gauges hold the last run's values.
TEST_F(Outputs, MetricsAddUpOverRuns)
{
    Firmware firmware;
    firmware.faultEvery(3, 20, {Kind::TransferError, EPIPE});
    Emulator emulator;
    emulator.addDevice(std::move(firmware));
    std::map<std::string, std::string> series; // "name{labels}" to its values, one a scrape
    for (int i = 0; i < 4; ++i) {
        const Outcome outcome =
            run(emulator, {"echo", "--count", "100", "--keep-going", "--metrics", file("run.prom")});
        ASSERT_EQ(outcome.status, 1) << outcome.describe();
        const auto samples = checkedMetrics(file("run.prom"));
        EXPECT_EQ(boardSample(samples, "vusbprobe_echo_exchanges", "echo"), "100");
        EXPECT_EQ(boardSample(samples, "vusbprobe_echo_exchanges_total", "echo"), std::to_string(100 * (i + 1)));
        for (const auto& [key, value] : samples)
            series[key] += value + " " + value + " " + value + " ";
    }
    std::ofstream test(file("runs.test.yml"));
    test << "rule_files: []\ntests:\n  - interval: 1m\n    input_series:\n";
    for (const auto& [key, values] : series)
        test << "      - series: '" << key << "'\n        values: '" << values << "'\n";
    test << "    promql_expr_test:\n";
    // The range holds the twelve scrapes from the first at 0 to the last at 11m, so increase() is
    // the difference between the last run's and the first one's, without extrapolation.
    const std::pair<std::string, int> expected[] = {
        {"increase(vusbprobe_echo_exchanges_total[11m])", 300},
        {R"(increase(vusbprobe_echo_failures_total{kind="transfer_error",errno="EPIPE"}[11m]))", 15},
        {R"(increase(vusbprobe_runs_total{result="fail"}[11m]))", 3},
        {R"(increase(vusbprobe_runs_total{result="pass"}[11m]))", 0},
        {"increase(vusbprobe_echo_latency_seconds_count[11m])", 300},
        {"vusbprobe_echo_exchanges", 100},
        {R"(vusbprobe_echo_failures{kind="transfer_error"})", 5},
    };
    for (const auto& [expression, value] : expected)
        test << "      - expr: sum(" << expression << ")\n        eval_time: 11m\n        exp_samples:\n"
             << "          - labels: '{}'\n            value: " << value << "\n";
    test.close();
    std::string output;
    EXPECT_EQ(shell("promtool test rules '" + file("runs.test.yml") + "'", file("runs.test.yml"), output), 0)
        << output << readFile(file("runs.test.yml"));
}

// The JSON lines of a file after the first, once all have been checked against the schema. The
// first says where and when the run started, as the final report does when there is one.
std::vector<json> jsonLines(const std::string& path)
{
    EXPECT_EQ(vusbprobe_test::jsonSchemaErrors(path), "") << readFile(path);
    std::vector<json> objects;
    std::istringstream lines(readFile(path));
    for (std::string line; std::getline(lines, line);)
        objects.push_back(json::parse(line));
    if (objects.empty() || objects.front().at("type") != "start") {
        ADD_FAILURE() << "no start line in " << path;
        return objects;
    }
    const json start = objects.front();
    objects.erase(objects.begin());
    if (!objects.empty() && objects.back().at("type") == "final") {
        for (const char* field : {"format_version", "version", "host", "started"})
            EXPECT_EQ(start.at(field), objects.back().at(field)) << field;
    }
    return objects;
}

// One board's intervals follow each other without a gap from the start of its run to its end,
// none is empty, and their exchanges and failures add up to the run's.
void intervalsAddUp(const std::vector<json>& intervals, const json& echo)
{
    std::uint64_t exchanges = 0, failures = 0;
    double end = 0;
    for (const json& interval : intervals) {
        EXPECT_NEAR(interval.at("start_s").get<double>(), end, 1e-6) << interval;
        end = interval.at("start_s").get<double>() + interval.at("seconds").get<double>();
        EXPECT_GT(interval.at("exchanges").get<std::uint64_t>(), 0u) << interval;
        const json& latency = interval.at("latency_us");
        EXPECT_GT(latency.at("p50"), 0) << interval;
        EXPECT_LE(latency.at("p50"), latency.at("p99"));
        EXPECT_LE(latency.at("p99"), latency.at("max"));
        EXPECT_LE(latency.at("max"), echo.at("latency_us").at("max"));
        exchanges += interval.at("exchanges").get<std::uint64_t>();
        failures += interval.at("failures").get<std::uint64_t>();
    }
    EXPECT_NEAR(end, echo.at("seconds").get<double>(), 1e-6);
    EXPECT_EQ(exchanges, echo.at("exchanges"));
    EXPECT_EQ(failures, echo.at("failures"));
}

// Three boards, one with failures, cut into intervals: for each board, the intervals add up to
// its run, in the lines on standard error and in the JSON lines alike.
TEST_F(Outputs, IntervalsAddUpToTheRun)
{
    Emulator emulator;
    for (int i = 0; i < 3; ++i) {
        Firmware firmware;
        // Only the middle board fails, so figures mixed up between boards would show in the sums.
        if (i == 1)
            firmware.faultEvery(5, 50, {Kind::WrongReturn, 3});
        emulator.addDevice(std::move(firmware));
        emulator.setLatency(i, std::chrono::microseconds(200));
    }
    // Lasting 0.8 s with intervals of 0.1 s gives each board several intervals. --keep-going lets
    // the faulty board continue to the end like the others.
    const Outcome outcome = run(emulator, {"echo", "--all", "--keep-going", "--duration", "0.8", "--interval", "0.1",
                                           "--json-lines", file("run.jsonl"), "--json"});
    ASSERT_EQ(outcome.status, 1) << outcome.describe();
    const json report = outcome.parsedJson();
    const std::vector<json> objects = jsonLines(file("run.jsonl"));
    ASSERT_FALSE(objects.empty());
    const json& last = objects.back();
    EXPECT_EQ(last.at("type"), "final");
    // The last line must carry the same device reports as --json, not a second version of them.
    EXPECT_EQ(last.at("devices"), report.at("devices"));
    EXPECT_EQ(last.at("result"), "fail");

    std::map<std::string, std::vector<json>> byPort;
    // Leaves out the last object, the final report. Writing the bound as i + 1 avoids subtracting
    // from an unsigned size.
    for (std::size_t i = 0; i + 1 < objects.size(); ++i) {
        EXPECT_EQ(objects[i].at("type"), "interval") << objects[i];
        // Lines of different boards may be interleaved, but within a port they keep the file's
        // order, which intervalsAddUp relies on.
        byPort[objects[i].at("port")].push_back(objects[i]);
    }
    ASSERT_EQ(byPort.size(), 3u);
    std::size_t lines = 0;
    for (int device = 0; device < 3; ++device) {
        // The emulator's devices sit on ports counted from 1, so device 0 is on 1-1.
        const std::string port = "1-" + std::to_string(device + 1);
        SCOPED_TRACE(port);
        const json& echo = check(report, "echo", device);
        const std::vector<json>& intervals = byPort.at(port);
        intervalsAddUp(intervals, echo);
        // Compares two truth values: the second board must have failures, and the other two must
        // have none.
        EXPECT_EQ(echo.at("failures").get<unsigned>() > 0, device == 1);
        EXPECT_GE(intervals.size(), 2u);

        // The same figures on standard error, one line each.
        std::uint64_t printed = 0;
        std::istringstream err(outcome.err);
        for (std::string line; std::getline(err, line);) {
            // The colon and blank after the port complete the match, so one port cannot be taken
            // for another that starts with the same digits.
            if (line.rfind("interval port " + port + ": ", 0) != 0)
                continue;
            ++lines;
            // The count of exchanges follows the first " s, ". Skipping those four characters puts
            // stoull on its first digit, and it stops at the blank after the number.
            const auto at = line.find(" s, ");
            ASSERT_NE(at, std::string::npos) << line;
            printed += std::stoull(line.substr(at + 4));
            EXPECT_NE(line.find(" exchanges/s, latency p50 "), std::string::npos) << line;
            EXPECT_TRUE(line.ends_with(" failures")) << line;
        }
        EXPECT_EQ(printed, echo.at("exchanges"));
    }
    // Counted over all three boards: each interval object in the JSON lines has one line on
    // standard error, and the final report has none.
    EXPECT_EQ(lines, objects.size() - 1);
}

// Without --interval the JSON lines still follow the run, a line a second: a run of 2.5 s has
// two intervals of about a second and the rest.
TEST_F(Outputs, JsonLinesWithoutAnIntervalComeEverySecond)
{
    Emulator emulator;
    emulator.addDevice(Firmware());
    emulator.setLatency(0, std::chrono::microseconds(200));
    const Outcome outcome = run(emulator, {"echo", "--duration", "2.5", "--json-lines", file("run.jsonl"), "--json"});
    ASSERT_EQ(outcome.status, 0) << outcome.describe();
    const json echo = check(outcome.parsedJson(), "echo");
    std::vector<json> intervals = jsonLines(file("run.jsonl"));
    ASSERT_FALSE(intervals.empty());
    EXPECT_EQ(intervals.back().at("type"), "final");
    intervals.pop_back();
    ASSERT_GE(intervals.size(), 2u);
    EXPECT_LE(intervals.size(), 3u);
    // Each but the last ends with the first exchange past a whole second of the run.
    for (std::size_t i = 0; i + 1 < intervals.size(); ++i) {
        EXPECT_EQ(intervals[i].at("type"), "interval");
        const double end = intervals[i].at("start_s").get<double>() + intervals[i].at("seconds").get<double>();
        EXPECT_GE(end, static_cast<double>(i + 1)) << intervals[i];
    }
    intervalsAddUp(intervals, echo);
}

// An exchange that stalls until the transfer times out spans many intervals: the one it ends
// in holds it, its latency and, with a recovery that finds no hang, its failure; the ones it
// spanned are not made up empty, and the counts still add up. A hang that a recovery takes
// leaves no exchange without its latency.
TEST_F(Outputs, IntervalsAddUpAcrossAStall)
{
    const struct {
        const char* name;
        std::vector<std::string> recover;
        bool hang;
        unsigned failures;
    } cases[] = {
        {"silent exchange", {}, false, 1},
        {"silent exchange with a recovery", {"--recover", "reset"}, false, 1},
        {"hang taken by a recovery", {"--recover", "reset"}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Firmware firmware;
        if (c.hang)
            firmware.hangFrom(30);
        else
            firmware.faultAt(30, {Kind::Silent});
        Emulator emulator;
        emulator.addDevice(std::move(firmware));
        std::vector<std::string> arguments = {"echo", "--keep-going", "--count", "60", "--interval", "0.05",
                                              "--json-lines", file("run.jsonl"), "--json"};
        arguments.insert(arguments.end(), c.recover.begin(), c.recover.end());
        const Outcome outcome = run(emulator, arguments);
        ASSERT_EQ(outcome.status, c.failures ? 1 : 0) << outcome.describe();
        const json echo = check(outcome.parsedJson(), "echo");
        EXPECT_EQ(echo.at("failures"), c.failures);
        std::vector<json> intervals = jsonLines(file("run.jsonl"));
        ASSERT_GE(intervals.size(), 2u);
        intervals.pop_back();
        intervalsAddUp(intervals, echo);
        if (c.failures) {
            const auto stalled = std::find_if(intervals.begin(), intervals.end(),
                                              [](const json& interval) { return interval.at("failures") == 1; });
            ASSERT_NE(stalled, intervals.end());
            EXPECT_GE(stalled->at("latency_us").at("max").get<double>(), 4e6) << *stalled;
        }
    }
}

// On a terminal a run of more than a second shows its progress with the time left: a bar for one
// board, a line a board for --all, a line for a wait; standard error that is not a terminal gets
// none of it, only what it gets anyway.
TEST_F(Outputs, ProgressOnlyOnATerminal)
{
    const struct {
        const char* name;
        int boards;
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> shown;
    } cases[] = {
        {"one board", 1, {"echo", "--count", "100"}, 0, {"\r\033[K[####", "] 64 exchanges, ", " s left"}},
        {"every board",
         2,
         {"echo", "--all", "--count", "100"},
         0,
         {"port 1-1: [####", "port 1-2: [####", " s left", "\033[1A"}},
        {"a wait", 0, {"echo", "--wait", "1.5"}, 3, {"\r\033[Kwaiting for a test device, 2 s left"}},
        {"a wait for every board",
         1,
         {"echo", "--all", "--expect", "2", "--wait", "1.5"},
         3,
         {"\r\033[Kwaiting for test devices, 2 s left"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool terminal : {true, false}) {
            SCOPED_TRACE(terminal ? "on a terminal" : "not on a terminal");
            Emulator emulator;
            for (int board = 0; board < c.boards; ++board)
                emulator.setLatency(emulator.addDevice(Firmware()), std::chrono::milliseconds(20));
            const Outcome outcome = terminal ? runOnTerminal(emulator, c.arguments) : run(emulator, c.arguments);
            EXPECT_EQ(outcome.status, c.status) << outcome.describe();
            for (const std::string& text : c.shown)
                EXPECT_EQ(outcome.err.find(text) != std::string::npos, terminal) << text << '\n' << outcome.describe();
            if (!terminal) {
                EXPECT_EQ(outcome.err.find('\r'), std::string::npos) << outcome.describe();
            }
        }
    }
}

// SIGTERM to a long run: the metrics say interrupted, for the run and the board, with the
// exchanges made; the JSON lines end with the interrupted report, and the plot is drawn.
TEST_F(Outputs, InterruptedRunHasMetricsLinesAndPlot)
{
    Emulator emulator;
    emulator.addDevice(Firmware());
    emulator.setLatency(0, std::chrono::microseconds(200));
    // Until the runner catches the signal and has written an interval line of its echo run.
    vusbprobe_test::Running running =
        start(emulator, {"echo", "--count", "10000000", "--wait", "10", "--interval", "0.1", "--metrics",
                         file("run.prom"), "--json-lines", file("run.jsonl"), "--plot", file("plot.svg"), "--json"});
    auto linesWritten = [&] {
        const std::string text = readFile(file("run.jsonl"));
        return std::count(text.begin(), text.end(), '\n');
    };
    std::ptrdiff_t beforeTheRun = 0;
    ASSERT_TRUE(running.waitUntil([&] {
        beforeTheRun = linesWritten();
        return running.catches(SIGTERM) && !vusbprobe_test::echoValues(emulator.events(), 0).empty();
    })) << running.finish().describe();
    ASSERT_TRUE(running.waitUntil([&] { return linesWritten() > beforeTheRun; })) << running.finish().describe();
    running.signal(SIGTERM);
    const Outcome outcome = running.finish();
    ASSERT_EQ(outcome.status, 143);
    const json echo = check(outcome.parsedJson(), "echo");
    ASSERT_EQ(echo.at("result"), "interrupted");
    const std::string exchanges = echo.at("exchanges").dump();

    const auto samples = checkedMetrics(file("run.prom"));
    EXPECT_EQ(samples.at(R"(vusbprobe_run_result{command="echo",selector="any",result="interrupted"})"), "1");
    EXPECT_EQ(samples.at(R"(vusbprobe_run_result{command="echo",selector="any",result="pass"})"), "0");
    EXPECT_EQ(boardSample(samples, "vusbprobe_result", "echo", R"(result="interrupted")"), "1");
    EXPECT_EQ(boardSample(samples, "vusbprobe_result", "echo", R"(result="fail")"), "0");
    EXPECT_EQ(boardSample(samples, "vusbprobe_echo_exchanges", "echo"), exchanges);
    EXPECT_EQ(boardSample(samples, "vusbprobe_echo_latency_seconds_count", "echo"), exchanges);

    std::vector<json> lines = jsonLines(file("run.jsonl"));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back().at("type"), "final");
    EXPECT_EQ(lines.back().at("result"), "interrupted");
    lines.pop_back();
    intervalsAddUp(lines, echo);

    std::string output;
    EXPECT_EQ(shell("rsvg-convert -o '" + file("plot.png") + "' '" + file("plot.svg") + "'", file("plot.svg"), output),
              0)
        << output;
    EXPECT_NE(readFile(file("plot.svg")).find("data-port=\"1-1\""), std::string::npos);
}

// The x and y coordinates of a polyline's points.
std::vector<std::pair<double, double>> points(const std::string& text)
{
    // Points are separated by blanks and their coordinates by a comma: "10,20 30,40" gives (10,
    // 20) and (30, 40). Empty text gives no points.
    std::vector<std::pair<double, double>> list;
    std::istringstream in(text);
    for (std::string point; in >> point;) {
        const auto comma = point.find(',');
        list.emplace_back(std::stod(point.substr(0, comma)), std::stod(point.substr(comma + 1)));
    }
    return list;
}

std::string attribute(xmlNode* node, const char* name)
{
    // libxml2 returns a copy that the caller must free, or null if the attribute is absent. An
    // absent attribute and an empty one both give empty text here.
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    const std::string text = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

std::string content(xmlNode* node)
{
    // Gathers the text of all descendants, so a label split into nested elements still reads as
    // one. The copy is freed once the string holds it.
    xmlChar* value = xmlNodeGetContent(node);
    const std::string text = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

// The element children of `node` named `name` whose class starts with `type`, at any depth.
void find(xmlNode* node, const char* name, const std::string& type, std::vector<xmlNode*>& found)
{
    // Walks depth first, so the results come in document order, and a matching element is searched
    // inside as well.
    for (xmlNode* child = node->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        const std::string element = reinterpret_cast<const char*>(child->name);
        // An empty `type` matches any class, even a missing one. A prefix lets one name cover
        // elements with further classes after it; the element name keeps a "board" group apart
        // from its "board-title" text.
        if (element == name && attribute(child, "class").rfind(type, 0) == 0)
            found.push_back(child);
        find(child, name, type, found);
    }
}

std::vector<xmlNode*> find(xmlNode* node, const char* name, const std::string& type)
{
    std::vector<xmlNode*> found;
    find(node, name, type, found);
    return found;
}

// Renders the plot and reads it back: one block per board with its port in the title, the
// percentile curve rising to 99.99% inside its frame, the rate at each interval, axes with units.
TEST_F(Outputs, PlotShowsEachBoardsLatencyAndRate)
{
    Emulator emulator;
    for (int i = 0; i < 2; ++i) {
        emulator.addDevice(Firmware());
        emulator.setLatency(i, std::chrono::microseconds(300 * (i + 1)));
    }
    const Outcome outcome = run(emulator, {"echo", "--all", "--duration", "0.5", "--interval", "0.1", "--plot",
                                           file("plot.svg"), "--json-lines", file("run.jsonl")});
    ASSERT_EQ(outcome.status, 0) << outcome.describe();

    std::string output;
    ASSERT_EQ(shell("rsvg-convert -o '" + file("plot.png") + "' '" + file("plot.svg") + "'", file("plot.svg"), output),
              0)
        << output;
    const std::string png = readFile(file("plot.png"));
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    auto be32 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(png[at])) << 24 |
               static_cast<unsigned>(static_cast<unsigned char>(png[at + 1])) << 16 |
               static_cast<unsigned>(static_cast<unsigned char>(png[at + 2])) << 8 |
               static_cast<unsigned>(static_cast<unsigned char>(png[at + 3]));
    };
    EXPECT_EQ(be32(16), 960u);
    EXPECT_EQ(be32(20), 720u);

    std::map<std::string, std::size_t> intervals;
    for (const json& object : jsonLines(file("run.jsonl"))) {
        if (object.at("type") == "interval")
            ++intervals[object.at("port")];
    }

    xmlDoc* document = xmlReadFile(file("plot.svg").c_str(), nullptr, XML_PARSE_NONET);
    ASSERT_NE(document, nullptr);
    xmlNode* root = xmlDocGetRootElement(document);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(root->name)), "svg");
    const std::vector<xmlNode*> boards = find(root, "g", "board");
    ASSERT_EQ(boards.size(), 2u);
    for (std::size_t b = 0; b < boards.size(); ++b) {
        const std::string port = "1-" + std::to_string(b + 1);
        SCOPED_TRACE(port);
        EXPECT_EQ(attribute(boards[b], "data-port"), port);
        const std::vector<xmlNode*> titles = find(boards[b], "text", "board-title");
        ASSERT_EQ(titles.size(), 1u);
        EXPECT_NE(content(titles[0]).find("port " + port + " ("), std::string::npos) << content(titles[0]);

        const std::vector<xmlNode*> percentile = find(boards[b], "g", "panel percentile");
        const std::vector<xmlNode*> rate = find(boards[b], "g", "panel rate");
        ASSERT_EQ(percentile.size(), 1u);
        ASSERT_EQ(rate.size(), 1u);
        const struct {
            xmlNode* panel;
            std::vector<std::string> words;
            std::size_t points;
        } panels[] = {{percentile[0], {"percentile (log scale)", "99.99%", "99.9%", "90%"}, 201},
                      {rate[0], {"time (s)", "rate (exchanges/s)"}, intervals.at(port)}};
        for (const auto& panel : panels) {
            std::string text;
            for (xmlNode* label : find(panel.panel, "text", ""))
                text += content(label) + "|";
            for (const std::string& word : panel.words)
                EXPECT_NE(text.find(word + "|"), std::string::npos) << word << " in " << text;
            // The unit follows the longest latency, which a busy machine can make milliseconds.
            if (panel.panel == percentile[0]) {
                EXPECT_TRUE(text.find("|latency (µs)|") != std::string::npos ||
                            text.find("|latency (ms)|") != std::string::npos ||
                            text.find("|latency (s)|") != std::string::npos)
                    << text;
            }
            const std::vector<xmlNode*> frame = find(panel.panel, "rect", "frame");
            const std::vector<xmlNode*> curve = find(panel.panel, "polyline", "curve");
            ASSERT_EQ(frame.size(), 1u);
            ASSERT_EQ(curve.size(), 1u);
            const double left = std::stod(attribute(frame[0], "x")), top = std::stod(attribute(frame[0], "y"));
            const double right = left + std::stod(attribute(frame[0], "width"));
            const double bottom = top + std::stod(attribute(frame[0], "height"));
            const auto list = points(attribute(curve[0], "points"));
            EXPECT_EQ(list.size(), panel.points);
            for (std::size_t i = 0; i < list.size(); ++i) {
                const auto [x, y] = list[i];
                EXPECT_TRUE(x >= left && x <= right && y >= top && y <= bottom) << x << "," << y;
                if (i > 0) {
                    EXPECT_GT(x, list[i - 1].first);
                    // Latency never falls with the percentile: higher is up, a smaller y.
                    if (panel.panel == percentile[0]) {
                        EXPECT_LE(y, list[i - 1].second);
                    }
                }
            }
            if (panel.panel == percentile[0]) {
                EXPECT_DOUBLE_EQ(list.front().first, left);
                EXPECT_DOUBLE_EQ(list.back().first, right);
                EXPECT_LT(list.back().second, list.front().second + 1e-9);
            }
        }
    }
    xmlFreeDoc(document);
}

// One panel of a plot drawn from a made-up echo run: its frame, tick labels, title of the y axis
// and the curve's points, all in the SVG's coordinates.
struct PlotPanel {
    double left = 0, top = 0, right = 0, bottom = 0;
    std::vector<std::string> xTicks, yTicks;
    std::string yTitle;
    std::vector<std::pair<double, double>> points;

    // Where a value at the x axis's top tick lies, as the curve's points are drawn.
    double x(double value) const { return left + value / std::stod(xTicks.back()) * (right - left); }
    double y(double value) const { return bottom - value / std::stod(yTicks.back()) * (bottom - top); }
};

// The panel `kind` ("percentile" or "rate") of the one board's block in the plot of `echo`.
PlotPanel plotPanel(const vusbprobe::EchoResult& echo, const std::string& kind)
{
    vusbprobe::RunResult run;
    vusbprobe::DeviceResult board;
    board.device.port = "1-1";
    board.echo = echo;
    run.devices.push_back(board);
    const std::string svg = vusbprobe::plotSvg(run, "echo");
    xmlDoc* document = xmlReadMemory(svg.data(), static_cast<int>(svg.size()), nullptr, nullptr, XML_PARSE_NONET);
    PlotPanel panel;
    if (document == nullptr) {
        ADD_FAILURE() << "not XML:\n" << svg;
        return panel;
    }
    const std::vector<xmlNode*> found = find(xmlDocGetRootElement(document), "g", "panel " + kind);
    const std::vector<xmlNode*> frame = found.size() == 1 ? find(found[0], "rect", "frame") : found;
    const std::vector<xmlNode*> curve = found.size() == 1 ? find(found[0], "polyline", "curve") : found;
    if (found.size() != 1 || frame.size() != 1 || curve.size() != 1) {
        ADD_FAILURE() << "no single " << kind << " panel with a frame and a curve:\n" << svg;
        xmlFreeDoc(document);
        return panel;
    }
    panel.left = std::stod(attribute(frame[0], "x"));
    panel.top = std::stod(attribute(frame[0], "y"));
    panel.right = panel.left + std::stod(attribute(frame[0], "width"));
    panel.bottom = panel.top + std::stod(attribute(frame[0], "height"));
    for (const auto& [axis, ticks] : {std::pair{"x-axis", &panel.xTicks}, std::pair{"y-axis", &panel.yTicks}}) {
        for (xmlNode* group : find(found[0], "g", axis)) {
            for (xmlNode* tick : find(group, "text", "tick"))
                ticks->push_back(content(tick));
            if (ticks == &panel.yTicks) {
                for (xmlNode* title : find(group, "text", "title"))
                    panel.yTitle = content(title);
            }
        }
    }
    panel.points = points(attribute(curve[0], "points"));
    xmlFreeDoc(document);
    return panel;
}

// An echo run of `exchanges` that each took `nanoseconds`, cut into the given intervals.
vusbprobe::EchoResult echoRun(std::uint64_t exchanges, std::uint64_t nanoseconds, double seconds,
                              std::vector<vusbprobe::EchoInterval> intervals)
{
    vusbprobe::EchoResult echo;
    echo.exchanges = exchanges;
    echo.seconds = seconds;
    echo.intervals = std::move(intervals);
    for (std::uint64_t i = 0; i < exchanges; ++i)
        echo.latency.record(nanoseconds);
    return echo;
}

// An axis ends at the highest value when that is a round number, else at the next round one, with
// ticks of a round size up to it.
TEST(Plot, AnAxisEndsAtTheFirstRoundNumberAtOrAboveItsHighestValue)
{
    const struct {
        std::uint64_t exchanges;
        double seconds;
        std::vector<std::string> ticks;
    } cases[] = {
        {600, 1, {"0", "100", "200", "300", "400", "500", "600"}},
        {3, 0.005, {"0", "100", "200", "300", "400", "500", "600"}},
        {1000, 1, {"0", "200", "400", "600", "800", "1000"}},
        {250, 1, {"0", "50", "100", "150", "200", "250"}},
        {8, 0.01, {"0", "200", "400", "600", "800"}},
        {601, 1, {"0", "200", "400", "600", "800"}},
        {1001, 1, {"0", "500", "1000", "1500", "2000"}},
        {20, 1, {"0", "5", "10", "15", "20"}},
        {9, 1, {"0", "2", "4", "6", "8", "10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.exchanges) + " exchanges in " + std::to_string(c.seconds) + " s");
        const PlotPanel rate =
            plotPanel(echoRun(c.exchanges, 200000, c.seconds, {{0, c.seconds, c.exchanges}}), "rate");
        EXPECT_EQ(rate.yTicks, c.ticks);
    }
}

// Latency in microseconds up to 10 ms, the most a busy machine gives; in ms or s only for a stall.
TEST(Plot, LatencyIsInMicrosecondsUnlessAnExchangeStalled)
{
    const struct {
        std::uint64_t nanoseconds;
        const char* title;
        const char* top;
    } cases[] = {
        // An idle machine, and a busy one up to the 10 ms where ms take over.
        {900'000, "latency (µs)", "1000"},
        {1'500'000, "latency (µs)", "2000"},
        {4'500'000, "latency (µs)", "5000"},
        {9'000'000, "latency (µs)", "10000"},
        // A stall: a transfer's time-out is 5 s.
        {19'000'000, "latency (ms)", "20"},
        {5'000'000'000, "latency (ms)", "5000"},
        {30'000'000'000, "latency (s)", "40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nanoseconds) + " ns");
        const PlotPanel percentile = plotPanel(echoRun(10, c.nanoseconds, 1, {{0, 1, 10}}), "percentile");
        EXPECT_EQ(percentile.yTitle, c.title);
        ASSERT_FALSE(percentile.yTicks.empty());
        EXPECT_EQ(percentile.yTicks.back(), c.top);
    }
}

// Each interval's rate is drawn at the middle of the interval, the short last one too, at its height.
TEST(Plot, EachIntervalsRateIsDrawnAtItsMiddle)
{
    const std::vector<vusbprobe::EchoInterval> intervals = {{0, 1, 300}, {1, 1, 600}, {2, 1, 450}, {3, 0.5, 100}};
    const PlotPanel rate = plotPanel(echoRun(1450, 200000, 3.5, intervals), "rate");
    ASSERT_EQ(rate.points.size(), intervals.size());
    EXPECT_EQ(rate.xTicks.back(), "4");
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(rate.points[i].first, rate.x(intervals[i].startSeconds + intervals[i].seconds / 2), 0.01);
        EXPECT_NEAR(rate.points[i].second, rate.y(intervals[i].ratePerSecond()), 0.01);
    }
}

// A run that overshot its duration a little, after an exchange that stalled to its very end:
// the last interval is so short that its middle lies past the run's 99 %, and the time axis
// still reaches it.
TEST(Plot, TheTimeAxisReachesAShortLastInterval)
{
    const PlotPanel rate =
        plotPanel(echoRun(300, 200000, 0.5002, {{0, 0.1, 100}, {0.1, 0.3999, 199}, {0.4999, 0.0003, 1}}), "rate");
    ASSERT_EQ(rate.points.size(), 3u);
    for (const auto& [x, y] : rate.points)
        EXPECT_TRUE(x >= rate.left && x <= rate.right) << x << " outside " << rate.left << ".." << rate.right;
}

// Device texts and typed values that are not plain text: JSON stays valid and escapes the C1
// controls, and the terminal gets them escaped as device texts are.
TEST_F(Outputs, AnyBytesGiveValidJsonAndSafeText)
{
    {
        Emulator emulator;
        Identity identity = Identity::expected();
        // The literal is split before the B, which would otherwise be read as another digit of the
        // hex escape. The two bytes are not valid UTF-8 where they stand.
        identity.product = "A\x85\x9b" "B";
        emulator.addDevice(Firmware(identity));
        const Outcome outcome = run(emulator, {"check", "--device", emulator.node(0), "--json"});
        // Other texts: its identity fails.
        EXPECT_EQ(outcome.status, 1) << outcome.describe();
        // Each stray byte is taken as the code point of the same number, so 0x85 becomes U+0085,
        // and is written as an escape rather than raw.
        EXPECT_NE(outcome.out.find(R"("product": "A\u0085\u009bB")"), std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.out.find("\xc2\x85"), std::string::npos);
        // Parsing turns the escapes back into characters, which are two bytes each in UTF-8:
        // U+0085 is C2 85.
        EXPECT_EQ(outcome.parsedJson().at("devices").at(0).at("product"), "A\xc2\x85\xc2\x9b" "B");
    }
    // Puts control bytes in a port, a device path, a number and the command name, so that each way
    // of quoting an argument in an error is tried. Some bytes, such as a lone 0xC3, are also
    // broken UTF-8.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"test", "--port", "\xff\x9b[2J\x1b]0;x\x07", "--json", "--junit", "{junit}"},
             {"echo", "--device", "/dev/\x1b[31m\xc3", "--json"},
             {"echo", "--count", "\x1b[2J"},
             {"\x1b[2J"}}) {
        SCOPED_TRACE(arguments.at(0) + " " + (arguments.size() > 1 ? arguments.at(1) : ""));
        Emulator emulator;
        emulator.addDevice(Firmware());
        const Outcome outcome = run(emulator, arguments);
        // Neither a pass (0) nor a failed test (1): each of these must end as an error, with a
        // message.
        EXPECT_GE(outcome.status, 2) << outcome.describe();
        EXPECT_FALSE(outcome.err.empty());
        // Newline is the one control character allowed below 0x20. The cast keeps bytes of 0x80
        // and above from counting as negative.
        for (const char c : outcome.err + outcome.out)
            EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << outcome.describe();
        // The loop lets high bytes through, so 0x9B is looked for separately: some terminals take
        // it alone as the start of a control sequence, like ESC [.
        EXPECT_EQ((outcome.err + outcome.out).find("\x9b"), std::string::npos) << outcome.describe();
        // Not every case prints a report, but whatever reaches standard output must be JSON that
        // parses.
        if (!outcome.out.empty()) {
            EXPECT_NO_THROW(outcome.parsedJson()) << outcome.out;
        }
        // A JUnit file is not required here; if one was written, the odd bytes must not have
        // broken its XML.
        if (std::filesystem::exists(outcome.junit)) {
            EXPECT_NO_THROW(outcome.parsedJunit());
        }
    }
}

} // namespace
