// SPDX-License-Identifier: MIT
// The runner's verdict when the run does not go as planned: a signal, a report that cannot be
// written, standard output that fails. The real vusbprobe runs under the emulator through the
// harness, which sends the signals, sets the limits and hands it the descriptors a CI job's
// runner or a full disk would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator.h"
#include "probe.h"
#include "vusbdevice.h"

namespace {

using nlohmann::json;
using testdevice::Emulator;
using testdevice::Event;
using testdevice::Fault;
using testdevice::Firmware;
using namespace std::chrono_literals;
using vusbprobe_test::CLOSED;
using vusbprobe_test::Collector;
using vusbprobe_test::Outcome;
using vusbprobe_test::readFile;
using vusbprobe_test::Running;

class Verdict : public vusbprobe_test::ProbeTest {
protected:
    std::filesystem::path file(const std::string& name) const { return scratch.path / name; }

    // The report as junitparser reads it, once it has passed the schema.
    json junit(const std::string& name) const
    {
        EXPECT_EQ(vusbprobe_test::junitSchemaErrors(file(name)), "");
        Outcome outcome;
        outcome.junit = file(name);
        return outcome.parsedJunit();
    }

    static void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

    // The echo requests each device received.
    static std::vector<std::size_t> echoes(const Emulator& emulator, int devices)
    {
        const std::vector<Event> events = emulator.events();
        std::vector<std::size_t> counts;
        for (int device = 0; device < devices; ++device)
            counts.push_back(vusbprobe_test::echoValues(events, device).size());
        return counts;
    }

    // Waits until the run is under way on each of `boards` boards: the runner catches `signal`, and
    // every board has had `exchanges` echo exchanges begun. False when the run ended first.
    static bool underWay(const Running& running, const Emulator& emulator, int boards, int signal,
                         std::size_t exchanges)
    {
        return running.waitUntil([&] {
            const std::vector<std::size_t> made = echoes(emulator, boards);
            return running.catches(signal) &&
                   std::all_of(made.begin(), made.end(), [&](std::size_t n) { return n >= exchanges; });
        });
    }

    // The names in the scratch directory.
    std::set<std::string> leftInScratch() const
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(scratch.path))
            names.insert(entry.path().filename().string());
        return names;
    }

    // The test's own descriptor of `path`, opened for writing, closed with the fixture.
    int writeTo(const std::filesystem::path& path)
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        opened.push_back(fd);
        return fd;
    }
    ~Verdict() override
    {
        for (const int fd : opened)
            close(fd);
    }

    std::vector<int> opened;
};

// SIGINT, SIGTERM and SIGHUP, to one board's run or to all boards' of --all: the exchange under way
// ends, every report says "interrupted", the exchanges made and the signal, and the status is
// 128+n. The report file keeps its old content until the new one is complete. The signal comes
// once the runner catches it and every board's run is under way: sent any earlier, it would end
// the runner before its handler is there, or find no exchange begun.
TEST_F(Verdict, SignalEndsTheRunWithEveryReport)
{
    const struct {
        const char* signalName;
        int signal;
        int status;
        int boards;
        std::vector<std::string> command;
    } cases[] = {
        {"TERM", SIGTERM, 143, 1, {"echo", "--count", "10000000", "--wait", "10"}},
        {"INT", SIGINT, 130, 1, {"test", "--count", "10000000", "--wait", "10"}},
        {"HUP", SIGHUP, 129, 1, {"echo", "--duration", "600", "--wait", "10"}},
        {"TERM", SIGTERM, 143, 3, {"echo", "--all", "--expect", "3", "--wait", "10", "--count", "10000000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.signalName) + " " + c.command.front() + " on " + std::to_string(c.boards));
        Emulator emulator;
        for (int board = 0; board < c.boards; ++board) {
            emulator.addDevice(Firmware());
            emulator.setLatency(board, 200us);
        }
        write(file("r.xml"), "old report");
        std::vector<std::string> arguments = c.command;
        arguments.insert(arguments.end(), {"--junit", file("r.xml").string(), "--json"});
        Running running = start(emulator, arguments);
        // More than one, as the summary below says "exchanges".
        ASSERT_TRUE(underWay(running, emulator, c.boards, c.signal, 2)) << running.finish().describe();
        EXPECT_EQ(readFile(file("r.xml")), "old report");
        running.signal(c.signal);
        const Outcome outcome = running.finish();
        EXPECT_EQ(outcome.status, c.status) << outcome.err;

        const json document = outcome.parsedJson();
        EXPECT_EQ(document.at("result"), "interrupted");
        EXPECT_EQ(document.at("signal"), std::string("SIG") + c.signalName);
        const std::vector<std::size_t> made = echoes(emulator, c.boards);
        ASSERT_EQ(document.at("devices").size(), static_cast<std::size_t>(c.boards));
        std::size_t total = 0;
        for (int board = 0; board < c.boards; ++board) {
            const json& echo = vusbprobe_test::check(document, "echo", board);
            EXPECT_EQ(echo.at("result"), "interrupted");
            // Every exchange begun was finished and counted.
            EXPECT_EQ(echo.at("exchanges"), made.at(static_cast<std::size_t>(board))) << "board " << board;
            EXPECT_GT(made.at(static_cast<std::size_t>(board)), 0u) << "board " << board;
            EXPECT_FALSE(document.at("devices").at(board).at("checks").back().at("name") == "status");
            total += made.at(static_cast<std::size_t>(board));
        }
        const std::string summary =
            "interrupted by SIG" + std::string(c.signalName) + " after " + std::to_string(total) + " exchanges";
        EXPECT_EQ(outcome.err, "vusbprobe: " + summary + "\n");

        const json suites = junit("r.xml");
        ASSERT_EQ(suites.size(), static_cast<std::size_t>(c.boards));
        // Each suite says so, and its checks are those of the command: the echo run cut short
        // an error, a status never started skipped.
        for (const json& suite : suites) {
            EXPECT_EQ(suite.at("properties").at("interrupted"), summary);
            const json& cases = suite.at("cases");
            ASSERT_FALSE(cases.empty()) << suite.dump();
            for (const json& one : cases) {
                if (one.at("name") == "echo") {
                    EXPECT_EQ(one.at("result"), "error") << one;
                }
                if (one.at("name") == "status") {
                    EXPECT_EQ(one.at("result"), "skipped") << one;
                    EXPECT_EQ(one.at("message"), "not run: " + summary);
                }
            }
            EXPECT_EQ(cases.back().at("name"), c.command.front() == "test" ? "status" : "echo");
        }
    }
}

// A --keep-going run that failed before the signal came: the run is interrupted, but its echo run
// is a failure in every report alike, not one cut short.
TEST_F(Verdict, AFailureBeforeTheSignalStaysAFailureInEveryReport)
{
    for (const bool reports : {true, false}) {
        SCOPED_TRACE(reports ? "JSON, JUnit and metrics" : "text");
        Firmware firmware;
        firmware.faultAt(2, {Fault::Kind::WrongReturn, 3});
        Emulator emulator;
        emulator.addDevice(std::move(firmware));
        emulator.setLatency(0, 200us);
        std::vector<std::string> arguments = {"echo", "--count", "10000000", "--keep-going", "--wait", "10"};
        if (reports)
            arguments.insert(arguments.end(),
                             {"--junit", file("r.xml").string(), "--metrics", file("r.prom").string(), "--json"});
        Running running = start(emulator, arguments);
        ASSERT_TRUE(underWay(running, emulator, 1, SIGTERM, 10)) << running.finish().describe();
        running.signal(SIGTERM);
        const Outcome outcome = running.finish();
        EXPECT_EQ(outcome.status, 143) << outcome.describe();
        if (!reports) {
            EXPECT_NE(outcome.out.find("\n  echo: fail, "), std::string::npos) << outcome.out;
            EXPECT_NE(outcome.out.find("\nresult: interrupted by SIGTERM after "), std::string::npos) << outcome.out;
            continue;
        }
        const json document = outcome.parsedJson();
        EXPECT_EQ(document.at("result"), "interrupted");
        const json& echo = vusbprobe_test::check(document, "echo");
        EXPECT_EQ(echo.at("result"), "fail") << echo.dump();
        EXPECT_EQ(echo.at("failures"), 1);
        const json suites = junit("r.xml");
        ASSERT_EQ(suites.size(), 1u);
        const json& cases = suites.at(0).at("cases");
        const auto one = std::find_if(cases.begin(), cases.end(), [](const json& c) { return c.at("name") == "echo"; });
        ASSERT_NE(one, cases.end()) << cases.dump();
        EXPECT_EQ(one->at("result"), "failure") << one->dump();
        EXPECT_NE(readFile(file("r.prom"))
                      .find(R"(vusbprobe_result{port="1-1",command="echo",selector="any",)"
                            R"(result="fail"} 1)"),
                  std::string::npos)
            << readFile(file("r.prom"));
    }
}

// A signal while the runner waits for the board: the reports say so, and nothing was run.
TEST_F(Verdict, SignalWhileWaitingForTheBoard)
{
    Emulator emulator;
    Running running = start(emulator, {"test", "--wait", "60", "--junit", file("r.xml").string(), "--json", "--metrics",
                                       file("r.prom").string()});
    ASSERT_TRUE(running.waitUntil([&] { return running.catches(SIGTERM); })) << running.finish().describe();
    running.signal(SIGTERM);
    const Outcome outcome = running.finish();
    EXPECT_EQ(outcome.status, 143);
    const std::string metrics = readFile(file("r.prom"));
    for (const char* result : {"interrupted\"} 1", "error\"} 0"}) {
        EXPECT_NE(metrics.find(std::string(R"(vusbprobe_run_result{command="test",selector="any",result=")") + result),
                  std::string::npos)
            << metrics;
    }
    const json document = outcome.parsedJson();
    EXPECT_EQ(document.at("result"), "interrupted");
    EXPECT_EQ(document.at("signal"), "SIGTERM");
    EXPECT_TRUE(document.at("devices").empty());
    const json suites = junit("r.xml");
    ASSERT_EQ(suites.size(), 1u);
    EXPECT_EQ(suites.at(0).at("cases").at(0).at("result"), "error");
}

// A second signal ends the runner at once: it does not wait for the boards' exchanges under way
// (here ones that never answer) and writes no report, so the old one stays as it was. The second
// is sent once the runner has taken the first, so that the two are never one.
TEST_F(Verdict, SecondSignalEndsAtOnce)
{
    Emulator emulator;
    for (int board = 0; board < 2; ++board) {
        Firmware firmware;
        firmware.faultAt(0, {Fault::Kind::Silent});
        emulator.addDevice(std::move(firmware));
    }
    write(file("r.xml"), "old report");
    Running running = start(emulator, {"echo", "--all", "--expect", "2", "--wait", "10", "--junit", "r.xml"});
    ASSERT_TRUE(underWay(running, emulator, 2, SIGTERM, 1)) << running.finish().describe();
    running.signal(SIGTERM);
    running.signal(SIGTERM);
    const Outcome outcome = running.finish();
    EXPECT_EQ(outcome.status, 143);
    EXPECT_EQ(readFile(file("r.xml")), "old report");
    EXPECT_EQ(outcome.out, "");
    // Nothing is left beside it.
    EXPECT_EQ(leftInScratch(), std::set<std::string>{"r.xml"});
}

// A report that cannot be written at the end (here a file size limit, as a full disk) is said on
// standard error and gives status 5 to a run that passed; it never hides what the run found. Each
// case runs again under --all, with the same status, but for the selection among boards, which
// --all does not make.
TEST_F(Verdict, ReportThatCannotBeWrittenKeepsTheRunsStatus)
{
    const struct {
        const char* what;
        int devices;
        std::vector<std::string> arguments;
        int status;
        bool sameUnderAll = true;
    } cases[] = {
        {"a pass", 1, {"test", "--count", "5"}, 5},
        {"a failed check", 1, {"echo", "--count", "5", "--seed", "7"}, 1},
        {"an ambiguous selection", 2, {"test"}, 2, false},
        {"no device", 0, {"test"}, 3},
        {"a device in use", 1, {"test"}, 4},
    };
    for (const auto& c : cases) {
        for (const bool underAll : {false, true}) {
            if (underAll && !c.sameUnderAll)
                continue;
            SCOPED_TRACE(std::string(c.what) + (underAll ? " under --all" : ""));
            Emulator emulator;
            for (int device = 0; device < c.devices; ++device) {
                Firmware firmware;
                if (c.status == 1)
                    firmware.faultAt(2, {Fault::Kind::WrongReturn, 1});
                emulator.addDevice(std::move(firmware));
            }
            write(file("r.xml"), "old report");
            std::vector<std::string> arguments = underAll ? vusbprobe_test::withAll(c.arguments) : c.arguments;
            arguments.insert(arguments.end(), {"--junit", file("r.xml").string()});
            // The limit holds for the runner alone, which ignores the signal a write beyond it
            // sends, as a job's shell may; its messages go through a pipe, which it does not
            // limit, and its text to /dev/null. The board in use is held with flock(1).
            std::vector<std::string> wrapper = {"env", "--ignore-signal=XFSZ", "prlimit", "--fsize=0"};
            if (c.status == 4)
                wrapper.insert(wrapper.begin(), {"flock", emulator.node(0)});
            Collector err;
            const Outcome outcome =
                run(emulator, arguments, {.wrapper = wrapper, .out = writeTo("/dev/null"), .err = err.writeEnd()});
            const std::string said = err.finish();
            EXPECT_EQ(outcome.status, c.status) << said;
            EXPECT_NE(
                said.find("vusbprobe: cannot write the JUnit report " + file("r.xml").string() + ": File too large\n"),
                std::string::npos)
                << said;
            EXPECT_EQ(readFile(file("r.xml")), "old report");
            // No temporary file is left beside it.
            EXPECT_EQ(leftInScratch(), std::set<std::string>{"r.xml"});
        }
    }
}

// A report given as a symlink replaces the link; the file it points to stays as it was, also
// when no device is found. The JSON lines, written as the run goes, too.
TEST_F(Verdict, SymlinkedReportIsReplacedNotFollowed)
{
    for (const char* report : {"--junit", "--json-lines"}) {
        for (const int devices : {0, 1}) {
            SCOPED_TRACE(std::string(report) + " with " + std::to_string(devices) + " boards");
            Emulator emulator;
            if (devices)
                emulator.addDevice(Firmware());
            write(file("target"), "not a report");
            std::filesystem::remove(file("r.out"));
            std::filesystem::create_symlink(file("target"), file("r.out"));
            EXPECT_EQ(run(emulator, {"test", "--count", "5", report, file("r.out").string()}).status, devices ? 0 : 3);
            EXPECT_EQ(readFile(file("target")), "not a report");
            EXPECT_FALSE(std::filesystem::is_symlink(file("r.out")));
            if (std::string(report) == "--junit")
                EXPECT_EQ(junit("r.out").size(), 1u);
            else
                EXPECT_NE(readFile(file("r.out")).find("\"type\":\"final\""), std::string::npos)
                    << readFile(file("r.out"));
        }
    }
}

// Standard output that cannot be written (a full disk, a closed descriptor) is never a pass.
TEST_F(Verdict, FailedStandardOutputIsNotAPass)
{
    const struct {
        std::vector<std::string> command;
        const char* output; // where standard output goes; null for closed
        int devices;
        int status;
        const char* message;
    } cases[] = {
        {{"test", "--count", "5"}, "/dev/full", 1, 5, "No space left on device"},
        {{"test", "--count", "5", "--json"}, "/dev/full", 1, 5, "No space left on device"},
        {{"list"}, "/dev/full", 1, 5, "No space left on device"},
        {{"test", "--count", "5"}, nullptr, 1, 5, "Bad file descriptor"},
        {{"echo", "--count", "5"}, "/dev/full", 0, 3, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.front() + " to " + (c.output ? c.output : "a closed descriptor"));
        Emulator emulator;
        for (int device = 0; device < c.devices; ++device)
            emulator.addDevice(Firmware());
        const Outcome outcome = run(emulator, c.command, {.out = c.output ? writeTo(c.output) : CLOSED});
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        if (c.message) {
            EXPECT_EQ(outcome.err, std::string("vusbprobe: cannot write to standard output: ") + c.message + "\n");
        }
    }
}

// A report whose target is not a regular file is written where it is and never replaced: a
// device, a named FIFO, and standard output through a link as /dev/stdout is one, after the
// text. The devices and standard output are reached through links of the test's own, so that a
// runner that replaced its target would replace a link here, never the host's node.
TEST_F(Verdict, ReportOnASpecialFileIsWrittenWhereItIs)
{
    enum class Target { Link, Fifo };
    enum class Output { DevNull, File, Pipe };
    const struct {
        const char* what;
        Target target;
        const char* linkTo; // what the link points to
        const char* option; // the report option, given the link or the FIFO
        Output output;      // where standard output goes
        int status;
        const char* arrived; // through the FIFO or standard output, after the text when that goes there too
        std::string error;   // standard error, when the report cannot be written
    } cases[] = {
        {"/dev/null", Target::Link, "/dev/null", "--junit", Output::DevNull, 0, nullptr, ""},
        {"/dev/full", Target::Link, "/dev/full", "--metrics", Output::DevNull, 5, nullptr,
         "vusbprobe: cannot write the metrics " + file("link").string() + ": No space left on device\n"},
        {"/dev/full for the JSON lines", Target::Link, "/dev/full", "--json-lines", Output::DevNull, 5, nullptr,
         "vusbprobe: cannot write --json-lines " + file("link").string() + ": No space left on device\n"},
        {"standard output to a file", Target::Link, "/proc/self/fd/1", "--junit", Output::File, 0, "<testsuites", ""},
        {"standard output to a pipe", Target::Link, "/proc/self/fd/1", "--plot", Output::Pipe, 0, "<svg", ""},
        {"a FIFO", Target::Fifo, nullptr, "--junit", Output::DevNull, 0, "<testsuites", ""},
        {"a FIFO for the JSON lines", Target::Fifo, nullptr, "--json-lines", Output::DevNull, 0, "\"type\":\"final\"",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Emulator emulator;
        emulator.addDevice(Firmware());
        for (const char* name : {"link", "fifo", "got"})
            std::filesystem::remove(file(name));
        std::optional<Collector> fifo;
        if (c.target == Target::Link) {
            std::filesystem::create_symlink(c.linkTo, file("link"));
        } else {
            ASSERT_EQ(mkfifo(file("fifo").c_str(), 0644), 0);
            fifo.emplace(file("fifo"));
        }
        Collector pipe;
        const int out = c.output == Output::DevNull ? writeTo("/dev/null")
                        : c.output == Output::File  ? writeTo(file("got"))
                                                    : pipe.writeEnd();
        const std::string target = file(c.target == Target::Link ? "link" : "fifo").string();
        const Outcome outcome = run(emulator, {"test", "--count", "5", c.option, target}, {.out = out});
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_EQ(outcome.err, c.error);
        const std::string arrived = fifo                       ? fifo->finish()
                                    : c.output == Output::File ? readFile(file("got"))
                                                               : pipe.finish();
        if (c.arrived) {
            EXPECT_NE(arrived.find(c.arrived), std::string::npos) << arrived;
            if (c.output != Output::DevNull) {
                EXPECT_LT(arrived.find("result: pass, seed"), arrived.find(c.arrived)) << arrived;
            }
        }
        if (std::filesystem::exists(std::filesystem::symlink_status(file("link")))) {
            EXPECT_TRUE(std::filesystem::is_symlink(file("link")));
        }
        if (std::filesystem::exists(std::filesystem::symlink_status(file("fifo")))) {
            EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(file("fifo"))));
        }
    }
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

// A FIFO that nobody reads yet holds the run back before any device is touched. The first stop
// signal ends that wait: the run ends as interrupted, with every other report but that one. A
// reader that comes lets the run go on. Either comes once the runner catches the signal.
TEST_F(Verdict, FifoWithoutAReaderWaitsUntilOneOrASignal)
{
    const struct {
        const char* option;
        const char* what;  // in the message
        const char* other; // another report of the run, and what it says when interrupted
        const char* otherSays;
    } cases[] = {
        {"--junit", "the JUnit report", "--metrics", "result=\"interrupted\"} 1"},
        {"--json-lines", "--json-lines", "--junit", "interrupted by SIGTERM before the run started"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        for (const bool reader : {false, true}) {
            SCOPED_TRACE(reader ? "a reader comes" : "a signal comes");
            Emulator emulator;
            emulator.addDevice(Firmware());
            std::filesystem::remove(file("fifo"));
            ASSERT_EQ(mkfifo(file("fifo").c_str(), 0644), 0);
            Running running = start(emulator, {"test", "--count", "5", "--json", c.option, file("fifo").string(),
                                               c.other, file("other").string()});
            ASSERT_TRUE(running.waitUntil([&] { return running.catches(SIGTERM); })) << running.finish().describe();
            if (reader) {
                Collector got(file("fifo"));
                const Outcome outcome = running.finish();
                EXPECT_EQ(outcome.status, 0) << outcome.err;
                EXPECT_FALSE(got.finish().empty());
                EXPECT_EQ(outcome.parsedJson().at("result"), "pass");
                EXPECT_FALSE(outcome.events.empty());
            } else {
                running.signal(SIGTERM);
                const Outcome outcome = running.finish();
                EXPECT_EQ(outcome.status, 143);
                EXPECT_EQ(outcome.err, "vusbprobe: cannot write " + std::string(c.what) + " " + file("fifo").string() +
                                           ": interrupted by SIGTERM while waiting for a reader\n"
                                           "vusbprobe: interrupted by SIGTERM before the run started\n");
                const json document = outcome.parsedJson();
                EXPECT_EQ(document.at("result"), "interrupted");
                EXPECT_EQ(document.at("signal"), "SIGTERM");
                EXPECT_TRUE(document.at("devices").empty());
                EXPECT_NE(readFile(file("other")).find(c.otherSays), std::string::npos) << readFile(file("other"));
                EXPECT_TRUE(outcome.events.empty()) << "the device was touched";
            }
            EXPECT_TRUE(std::filesystem::is_fifo(file("fifo")));
        }
    }
}

// Reports that would lose each other (two on one file) or cannot be a file (a directory) are a
// bad command line, refused before any device is touched and before anything is written.
TEST_F(Verdict, ReportsThatCannotAllBeWrittenAreABadCommandLine)
{
    const std::string out = file("r.out").string(), directory = file("directory").string();
    const struct {
        std::vector<std::string> reports;
        std::string error;
    } cases[] = {
        {{"--junit", out, "--metrics", out},
         "vusbprobe: --junit and --metrics both write to " + file("r.out").string() + "\n"},
        {{"--plot", out, "--json-lines", file("directory/../r.out").string()},
         "vusbprobe: --plot and --json-lines both write to " + file("directory/../r.out").string() + "\n"},
        // Standard output twice: a link as /dev/stdout is one (never the host's, see above), and /dev/fd/1.
        {{"--junit", file("stdout").string(), "--metrics", "/dev/fd/1"},
         "vusbprobe: --junit and --metrics both write to /dev/fd/1\n"},
        {{"--junit", directory},
         "vusbprobe: cannot write the JUnit report " + file("directory").string() + ": Is a directory\n"},
        {{"--json-lines", directory},
         "vusbprobe: cannot write --json-lines " + file("directory").string() + ": Is a directory\n"},
    };
    std::filesystem::create_directory(file("directory"));
    std::filesystem::create_symlink("/proc/self/fd/1", file("stdout"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reports.front() + " " + c.reports.at(1));
        Emulator emulator;
        emulator.addDevice(Firmware());
        std::vector<std::string> arguments = {"test", "--count", "5"};
        arguments.insert(arguments.end(), c.reports.begin(), c.reports.end());
        const Outcome outcome = run(emulator, arguments);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.err, c.error);
        EXPECT_TRUE(outcome.events.empty()) << "the device was touched";
        EXPECT_FALSE(std::filesystem::exists(file("r.out")));
        EXPECT_TRUE(std::filesystem::is_empty(file("directory")));
    }
}

// A closed pipe on standard output is a report that could not be written (5), also with SIGPIPE
// at its default action, as a shell on a host leaves it and as the harness starts the runner.
// The pipe's only reader is closed before the runner starts.
TEST_F(Verdict, ClosedPipeIsAReportNotASignal)
{
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"test", "--count", "5"}, std::vector<std::string>{"test", "--count", "5", "--json"},
          std::vector<std::string>{"list"}}) {
        SCOPED_TRACE(command.back());
        Emulator emulator;
        emulator.addDevice(Firmware());
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        close(ends[0]);
        opened.push_back(ends[1]);
        const Outcome outcome = run(emulator, command, {.out = ends[1]});
        EXPECT_EQ(outcome.status, 5);
        EXPECT_EQ(outcome.err, "vusbprobe: cannot write to standard output: Broken pipe\n");
    }
}

// A report's temporary file never makes a name the file system takes too long: the name of up to
// NAME_MAX bytes is written, a longer one is refused as the system refuses it.
TEST_F(Verdict, LongReportNameIsTakenUpToTheSystemsLimit)
{
    const struct {
        std::size_t length;
        int status;
    } cases[] = {{250, 0}, {NAME_MAX, 0}, {NAME_MAX + 1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Emulator emulator;
        emulator.addDevice(Firmware());
        const std::string name(c.length, 'r');
        const Outcome outcome = run(emulator, {"test", "--count", "5", "--junit", file(name).string()});
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        if (c.status == 0) {
            EXPECT_EQ(vusbprobe_test::junitSchemaErrors(file(name)), "");
            std::filesystem::remove(file(name));
        } else {
            EXPECT_NE(outcome.err.find(": File name too long\n"), std::string::npos) << outcome.err;
        }
        EXPECT_EQ(leftInScratch(), std::set<std::string>{});
    }
}

// A run of --duration cut short, by a signal or by a board that hangs (its exchange times out
// after 5 s), says how long it ran beside the duration asked for.
TEST_F(Verdict, DurationRunCutShortSaysHowLongItRan)
{
    const struct {
        const char* what;
        bool signalled; // SIGTERM once the run is under way
        int status;
        const char* verdict;
        std::size_t hangsAt; // the exchange that never gets an answer, from 0; 0 for none
    } cases[] = {
        {"a signal", true, 143, "interrupted by SIGTERM", 0},
        {"a board that hangs", false, 1, "fail", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Emulator emulator;
        Firmware firmware;
        if (c.hangsAt)
            firmware.faultAt(c.hangsAt, {Fault::Kind::Silent});
        emulator.addDevice(std::move(firmware));
        emulator.setLatency(0, 200us);
        Running running = start(emulator, {"echo", "--duration", "600", "--seed", "3", "--wait", "10"});
        if (c.signalled) {
            ASSERT_TRUE(underWay(running, emulator, 1, SIGTERM, 2)) << running.finish().describe();
            running.signal(SIGTERM);
        }
        const Outcome outcome = running.finish();
        EXPECT_EQ(outcome.status, c.status);
        std::smatch ran;
        ASSERT_TRUE(std::regex_search(outcome.out, ran,
                                      std::regex("\n  echo: " + std::string(c.verdict) +
                                                 ", ([0-9]+) exchanges in ([0-9]+\\.[0-9]{3}) s of 600 s, seed 3")))
            << outcome.out;
        EXPECT_EQ(std::stoul(ran[1]), echoes(emulator, 1).at(0));
        EXPECT_LT(std::stod(ran[2]), 600);
    }
}

// The runner's own trouble is a host error (6), never a failed check: here the boards' processes
// of --all cannot be started, as the process limit of the user the runner runs as refuses a fork.
TEST_F(Verdict, FailedForkIsAHostError)
{
    Emulator emulator;
    emulator.addDevice(Firmware());
    emulator.addDevice(Firmware());
    emulator.shareWithOtherUsers();
    // LeakSanitizer's check at the end starts a thread of its own, which the limit refuses too.
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    const std::string noLeakCheck =
        "ASAN_OPTIONS=" + (asanOptions && *asanOptions ? std::string(asanOptions) + ":" : "") + "detect_leaks=0";
    const Outcome outcome =
        run(emulator, {"echo", "--all", "--count", "5"},
            {.unprivileged = true, .environment = {noLeakCheck}, .wrapper = {"prlimit", "--nproc=1", "--"}});
    EXPECT_EQ(outcome.status, 6);
    EXPECT_EQ(outcome.err, "vusbprobe: cannot start the boards' runs: Resource temporarily unavailable\n");
    EXPECT_EQ(echoes(emulator, 2), (std::vector<std::size_t>{0, 0}));
}

} // namespace
