// SPDX-License-Identifier: MIT
// The runner's verdict when the run does not go as planned: a signal, a report that cannot be
// written, standard output that fails. The real vusbprobe runs from a shell under the emulator,
// which sends the signals and sets the limits as a CI job's runner or a full disk would.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <regex>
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
using vusbprobe_test::Outcome;
using vusbprobe_test::readFile;
using vusbprobe_test::ScratchDirectory;

const std::string PROGRAM = VUSBPROBE;

class Verdict : public ::testing::Test {
protected:
    std::filesystem::path file(const std::string& name) const { return scratch.path / name; }
    std::string quotedFile(const std::string& name) const { return "'" + file(name).string() + "'"; }

    // Runs `script` with sh under the emulator; its exit status.
    int shell(Emulator& emulator, const std::string& script) { return emulator.run({"sh", "-c", script}); }

    // The start of a script: the runner with `arguments` in the background, its JSON on standard
    // output in out.json, and a wait until it holds the board at `node`: its run is then under
    // way. The runner waits for boards that flock(1) holds for a moment meanwhile.
    std::string startInBackground(const std::string& arguments, const std::string& node) const
    {
        return PROGRAM + " " + arguments + " --json >" + quotedFile("out.json") + " 2>" + quotedFile("err") +
               " & until ! flock -n " + node + " true || ! kill -0 $!; do sleep 0.05; done; ";
    }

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
        std::vector<std::size_t> counts(static_cast<std::size_t>(devices));
        for (const Event& event : emulator.events()) {
            if (event.kind == Event::Kind::Control && event.request.requestType == VUSBDEVICE_REQUEST_TYPE &&
                event.request.request == CMD_ECHO)
                ++counts.at(static_cast<std::size_t>(event.device));
        }
        return counts;
    }

    ScratchDirectory scratch;
};

// SIGINT, SIGTERM and SIGHUP, to one board's run or to all boards' of --all: the exchange under way
// ends, every report says "interrupted", the exchanges made and the signal, and the status is
// 128+n. The report file keeps its old content until the new one is complete.
TEST_F(Verdict, SignalEndsTheRunWithEveryReport)
{
    const struct {
        const char* signal;
        int status;
        int boards;
        const char* command;
    } cases[] = {
        {"TERM", 143, 1, "echo --count 10000000 --wait 10"},
        {"INT", 130, 1, "test --count 10000000 --wait 10"},
        {"HUP", 129, 1, "echo --duration 600 --wait 10"},
        {"TERM", 143, 3, "echo --all --expect 3 --wait 10 --count 10000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.signal) + " " + c.command);
        Emulator emulator;
        for (int board = 0; board < c.boards; ++board) {
            emulator.addDevice(Firmware());
            emulator.setLatency(board, 200us);
        }
        write(file("r.xml"), "old report");
        const std::string script = startInBackground(std::string(c.command) + " --junit " + quotedFile("r.xml"),
                                                     emulator.node(c.boards - 1)) +
                                   "cp " + quotedFile("r.xml") + " " + quotedFile("during") +
                                   "; sleep 0.3; kill -" + c.signal + " $!; wait $!";
        EXPECT_EQ(shell(emulator, script), c.status) << readFile(file("err"));
        EXPECT_EQ(readFile(file("during")), "old report");

        const json document = vusbprobe_test::validReport(file("out.json"));
        EXPECT_EQ(document.at("result"), "interrupted");
        EXPECT_EQ(document.at("signal"), std::string("SIG") + c.signal);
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
            "interrupted by SIG" + std::string(c.signal) + " after " + std::to_string(total) + " exchanges";
        EXPECT_EQ(readFile(file("err")), "vusbprobe: " + summary + "\n");

        const json suites = junit("r.xml");
        ASSERT_EQ(suites.size(), static_cast<std::size_t>(c.boards));
        // Each suite says so, and its checks are those of the command: the echo run cut short
        // an error, a status never started skipped.
        for (const json& suite : suites) {
            EXPECT_EQ(suite.at("properties").at("interrupted"), summary);
            const json& cases = suite.at("cases");
            ASSERT_FALSE(cases.empty()) << suite.dump();
            for (const json& c : cases) {
                if (c.at("name") == "echo") {
                    EXPECT_EQ(c.at("result"), "error") << c;
                }
                if (c.at("name") == "status") {
                    EXPECT_EQ(c.at("result"), "skipped") << c;
                    EXPECT_EQ(c.at("message"), "not run: " + summary);
                }
            }
            EXPECT_EQ(cases.back().at("name"), std::string(c.command).starts_with("test") ? "status" : "echo");
        }
    }
}

// A signal while the runner waits for the board: the reports say so, and nothing was run.
TEST_F(Verdict, SignalWhileWaitingForTheBoard)
{
    Emulator emulator;
    const std::string script = PROGRAM + " test --wait 60 --junit " + quotedFile("r.xml") + " --json >" +
                               quotedFile("out.json") + " 2>/dev/null & sleep 0.5; kill -TERM $!; wait $!";
    EXPECT_EQ(shell(emulator, script), 143);
    const json document = vusbprobe_test::validReport(file("out.json"));
    EXPECT_EQ(document.at("result"), "interrupted");
    EXPECT_EQ(document.at("signal"), "SIGTERM");
    EXPECT_TRUE(document.at("devices").empty());
    const json suites = junit("r.xml");
    ASSERT_EQ(suites.size(), 1u);
    EXPECT_EQ(suites.at(0).at("cases").at(0).at("result"), "error");
}

// A second signal ends the runner at once: it does not wait for the boards' exchanges under way
// (here ones that never answer) and writes no report, so the old one stays as it was.
TEST_F(Verdict, SecondSignalEndsAtOnce)
{
    Emulator emulator;
    for (int board = 0; board < 2; ++board) {
        Firmware firmware;
        firmware.faultAt(0, {Fault::Kind::Silent});
        emulator.addDevice(std::move(firmware));
    }
    write(file("r.xml"), "old report");
    const std::string script = startInBackground("echo --all --expect 2 --wait 10 --junit " + quotedFile("r.xml"), emulator.node(1)) +
                               "sleep 0.3; kill -TERM $!; sleep 0.3; kill -TERM $!; wait $!";
    EXPECT_EQ(shell(emulator, script), 143);
    EXPECT_EQ(readFile(file("r.xml")), "old report");
    EXPECT_EQ(readFile(file("out.json")), "");
    // Nothing is left beside it: r.xml, out.json, err.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path), {}), 3);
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
            std::string command = PROGRAM;
            for (const std::string& argument : underAll ? vusbprobe_test::withAll(c.arguments) : c.arguments)
                command += " " + argument;
            command += " --junit " + quotedFile("r.xml");
            // The limit holds for the runner alone; its messages go through a pipe, which it does not
            // limit. The board in use is held with flock(1).
            const std::string limited =
                (c.status == 4 ? "flock " + emulator.node(0) + " " : std::string()) + "prlimit --fsize=0 " + command;
            const std::string script = "trap '' XFSZ; { " + limited + " 2>&1 >/dev/null; echo $? >" +
                                       quotedFile("status") + "; } | cat >" + quotedFile("err");
            EXPECT_EQ(shell(emulator, script), 0);
            EXPECT_EQ(std::stoi(readFile(file("status"))), c.status) << readFile(file("err"));
            EXPECT_NE(
                readFile(file("err"))
                    .find("vusbprobe: cannot write the JUnit report " + file("r.xml").string() + ": File too large\n"),
                std::string::npos)
                << readFile(file("err"));
            EXPECT_EQ(readFile(file("r.xml")), "old report");
            // No temporary file is left beside it.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path), {}), 3) << "r.xml, status, err";
        }
    }
}

// A report given as a symlink replaces the link; the file it points to stays as it was, also
// when no device is found.
TEST_F(Verdict, SymlinkedReportIsReplacedNotFollowed)
{
    for (const int devices : {0, 1}) {
        SCOPED_TRACE(devices);
        Emulator emulator;
        if (devices)
            emulator.addDevice(Firmware());
        write(file("target"), "not a report");
        std::filesystem::remove(file("r.xml"));
        std::filesystem::create_symlink(file("target"), file("r.xml"));
        EXPECT_EQ(shell(emulator, PROGRAM + " test --count 5 --junit " + quotedFile("r.xml") + " >/dev/null 2>&1"),
                  devices ? 0 : 3);
        EXPECT_EQ(readFile(file("target")), "not a report");
        EXPECT_FALSE(std::filesystem::is_symlink(file("r.xml")));
        EXPECT_EQ(junit("r.xml").size(), 1u);
    }
}

// Standard output that cannot be written (a full disk, a closed descriptor) is never a pass.
TEST_F(Verdict, FailedStandardOutputIsNotAPass)
{
    const struct {
        const char* command;
        const char* redirection;
        int devices;
        int status;
        const char* message;
    } cases[] = {
        {"test --count 5", ">/dev/full", 1, 5, "No space left on device"},
        {"test --count 5 --json", ">/dev/full", 1, 5, "No space left on device"},
        {"list", ">/dev/full", 1, 5, "No space left on device"},
        {"test --count 5", ">&-", 1, 5, "Bad file descriptor"},
        {"echo --count 5", ">/dev/full", 0, 3, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.redirection);
        Emulator emulator;
        for (int device = 0; device < c.devices; ++device)
            emulator.addDevice(Firmware());
        EXPECT_EQ(shell(emulator, PROGRAM + " " + c.command + " " + c.redirection + " 2>" + quotedFile("err")),
                  c.status);
        if (c.message) {
            EXPECT_EQ(readFile(file("err")),
                      std::string("vusbprobe: cannot write to standard output: ") + c.message + "\n");
        }
    }
}

// A report whose target is not a regular file is written where it is and never replaced: a
// device, a named FIFO, and standard output through a link as /dev/stdout is one, after the
// text. The devices and standard output are reached through links of the test's own, so that a
// runner that replaced its target would replace a link here, never the host's node.
TEST_F(Verdict, ReportOnASpecialFileIsWrittenWhereItIs)
{
    const std::string link = quotedFile("link"), fifo = quotedFile("fifo"), got = quotedFile("got");
    const std::string readFifo = "mkfifo " + fifo + "; cat " + fifo + " >" + got + " & ";
    const std::string linkStdout = "ln -s /proc/self/fd/1 " + link + "; ";
    const struct {
        const char* what;
        std::string setUp;   // before the runner; what it writes arrives in `got`
        std::string reports; // the report options
        std::string output;  // where standard output goes
        int status;
        const char* arrived; // in `got`, after the text when standard output goes there too
        std::string error;   // standard error, when the report cannot be written
    } cases[] = {
        {"/dev/null", "ln -s /dev/null " + link + "; ", "--junit " + link, ">/dev/null", 0, nullptr, ""},
        {"/dev/full", "ln -s /dev/full " + link + "; ", "--metrics " + link, ">/dev/null", 5, nullptr,
         "vusbprobe: cannot write the metrics " + file("link").string() + ": No space left on device\n"},
        {"/dev/full for the JSON lines", "ln -s /dev/full " + link + "; ", "--json-lines " + link, ">/dev/null", 5,
         nullptr, "vusbprobe: cannot write --json-lines " + file("link").string() + ": No space left on device\n"},
        {"standard output to a file", linkStdout, "--junit " + link, ">" + got, 0, "<testsuites", ""},
        {"standard output to a pipe", linkStdout, "--plot " + link, "| cat >" + got, 0, "<svg", ""},
        {"a FIFO", readFifo, "--junit " + fifo, ">/dev/null", 0, "<testsuites", ""},
        {"a FIFO for the JSON lines", readFifo, "--json-lines " + fifo, ">/dev/null", 0, "\"type\":\"final\"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Emulator emulator;
        emulator.addDevice(Firmware());
        for (const char* name : {"link", "fifo", "got"})
            std::filesystem::remove(file(name));
        const std::string script = c.setUp + "{ " + PROGRAM + " test --count 5 " + c.reports + " 2>" +
                                   quotedFile("err") + "; echo $? >" + quotedFile("status") + "; } " + c.output +
                                   "; wait";
        EXPECT_EQ(shell(emulator, script), 0);
        EXPECT_EQ(std::stoi(readFile(file("status"))), c.status) << readFile(file("err"));
        EXPECT_EQ(readFile(file("err")), c.error);
        if (c.arrived) {
            const std::string arrived = readFile(file("got"));
            EXPECT_NE(arrived.find(c.arrived), std::string::npos) << arrived;
            if (c.output != ">/dev/null") {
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
// reader that comes lets the run go on.
TEST_F(Verdict, FifoWithoutAReaderWaitsUntilOneOrASignal)
{
    const std::string fifo = quotedFile("fifo");
    // Once the runner has its stop signals' descriptor, it is past installing their handlers.
    const std::string waitForTheRunner =
        " & until ls -l /proc/$!/fd 2>/dev/null | grep -q eventfd || ! kill -0 $!; do sleep 0.05; done; sleep 0.2; ";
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
            const std::string script =
                PROGRAM + " test --count 5 --json " + c.option + " " + fifo + " " + c.other + " " +
                quotedFile("other") + " 2>" + quotedFile("err") + " >" + quotedFile("out") + waitForTheRunner +
                (reader ? "cat " + fifo + " >" + quotedFile("got") : "kill -TERM $!") + "; wait $!";
            if (reader) {
                EXPECT_EQ(shell(emulator, script), 0) << readFile(file("err"));
                EXPECT_FALSE(readFile(file("got")).empty());
                EXPECT_EQ(json::parse(readFile(file("out"))).at("result"), "pass");
                EXPECT_FALSE(emulator.events().empty());
            } else {
                EXPECT_EQ(shell(emulator, script), 143);
                EXPECT_EQ(readFile(file("err")), "vusbprobe: cannot write " + std::string(c.what) + " " +
                                                     file("fifo").string() +
                                                     ": interrupted by SIGTERM while waiting for a reader\n"
                                                     "vusbprobe: interrupted by SIGTERM before the run started\n");
                const json document = json::parse(readFile(file("out")));
                EXPECT_EQ(document.at("result"), "interrupted");
                EXPECT_EQ(document.at("signal"), "SIGTERM");
                EXPECT_TRUE(document.at("devices").empty());
                EXPECT_NE(readFile(file("other")).find(c.otherSays), std::string::npos) << readFile(file("other"));
                EXPECT_TRUE(emulator.events().empty()) << "the device was touched";
            }
            EXPECT_TRUE(std::filesystem::is_fifo(file("fifo")));
        }
    }
}

// Reports that would lose each other (two on one file) or cannot be a file (a directory) are a
// bad command line, refused before any device is touched and before anything is written.
TEST_F(Verdict, ReportsThatCannotAllBeWrittenAreABadCommandLine)
{
    const std::string out = quotedFile("r.out"), directory = quotedFile("directory");
    const struct {
        std::string reports;
        std::string error;
    } cases[] = {
        {"--junit " + out + " --metrics " + out,
         "vusbprobe: --junit and --metrics both write to " + file("r.out").string() + "\n"},
        {"--plot " + out + " --json-lines " + quotedFile("directory/../r.out"),
         "vusbprobe: --plot and --json-lines both write to " + file("directory/../r.out").string() + "\n"},
        // Standard output twice: a link as /dev/stdout is one (never the host's, see above), and /dev/fd/1.
        {"--junit " + quotedFile("stdout") + " --metrics /dev/fd/1",
         "vusbprobe: --junit and --metrics both write to /dev/fd/1\n"},
        {"--junit " + directory,
         "vusbprobe: cannot write the JUnit report " + file("directory").string() + ": Is a directory\n"},
        {"--json-lines " + directory,
         "vusbprobe: cannot write --json-lines " + file("directory").string() + ": Is a directory\n"},
    };
    std::filesystem::create_directory(file("directory"));
    std::filesystem::create_symlink("/proc/self/fd/1", file("stdout"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reports);
        Emulator emulator;
        emulator.addDevice(Firmware());
        EXPECT_EQ(shell(emulator, PROGRAM + " test --count 5 " + c.reports + " 2>" + quotedFile("err")), 2);
        EXPECT_EQ(readFile(file("err")), c.error);
        EXPECT_TRUE(emulator.events().empty()) << "the device was touched";
        EXPECT_FALSE(std::filesystem::exists(file("r.out")));
        EXPECT_TRUE(std::filesystem::is_empty(file("directory")));
    }
}

// A closed pipe on standard output is a report that could not be written (5), also for a caller
// that leaves SIGPIPE at its default action, as a shell on a host does (the emulator's launcher
// ignores it). The pipe's only reader is closed before the runner starts.
TEST_F(Verdict, ClosedPipeIsAReportNotASignal)
{
    for (const char* command : {"test --count 5", "test --count 5 --json", "list"}) {
        SCOPED_TRACE(command);
        Emulator emulator;
        emulator.addDevice(Firmware());
        std::filesystem::remove(file("pipe"));
        const std::string pipe = quotedFile("pipe");
        const std::string script = "mkfifo " + pipe + "; exec 3<>" + pipe + " 4>" + pipe + " 3<&-; " +
                                   "env --default-signal=PIPE " + PROGRAM + " " + command + " >&4 2>" +
                                   quotedFile("err");
        EXPECT_EQ(shell(emulator, script), 5);
        EXPECT_EQ(readFile(file("err")), "vusbprobe: cannot write to standard output: Broken pipe\n");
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
        EXPECT_EQ(shell(emulator,
                        PROGRAM + " test --count 5 --junit " + quotedFile(name) + " >/dev/null 2>" + quotedFile("err")),
                  c.status)
            << readFile(file("err"));
        if (c.status == 0) {
            EXPECT_EQ(vusbprobe_test::junitSchemaErrors(file(name)), "");
            std::filesystem::remove(file(name));
        } else {
            EXPECT_NE(readFile(file("err")).find(": File name too long\n"), std::string::npos) << readFile(file("err"));
        }
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path), {}), 1) << "err alone";
    }
}

// A run of --duration cut short, by a signal or by a board that hangs (its exchange times out
// after 5 s), says how long it ran beside the duration asked for.
TEST_F(Verdict, DurationRunCutShortSaysHowLongItRan)
{
    const struct {
        const char* what;
        std::string end; // what the script does once the runner holds the board
        int status;
        const char* verdict;
        std::size_t hangsAt; // the exchange that never gets an answer, from 0; 0 for none
    } cases[] = {
        {"a signal", "sleep 0.3; kill -TERM $!; ", 143, "interrupted by SIGTERM", 0},
        {"a board that hangs", "", 1, "fail", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Emulator emulator;
        Firmware firmware;
        if (c.hangsAt)
            firmware.faultAt(c.hangsAt, {Fault::Kind::Silent});
        emulator.addDevice(std::move(firmware));
        emulator.setLatency(0, 200us);
        // The runner waits for the board while flock(1) holds it for a moment.
        const std::string script = PROGRAM + " echo --duration 600 --seed 3 --wait 10 >" + quotedFile("out") +
                                   " 2>/dev/null & until ! flock -n " + emulator.node(0) +
                                   " true || ! kill -0 $!; do sleep 0.05; done; " + c.end + "wait $!";
        EXPECT_EQ(shell(emulator, script), c.status);
        const std::string out = readFile(file("out"));
        std::smatch ran;
        ASSERT_TRUE(std::regex_search(out, ran,
                                      std::regex("\n  echo: " + std::string(c.verdict) +
                                                 ", ([0-9]+) exchanges in ([0-9]+\\.[0-9]{3}) s of 600 s, seed 3")))
            << out;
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
    // A copy that the other user may run, wherever the build tree is.
    const std::filesystem::path program = file("vusbprobe");
    std::filesystem::copy_file(PROGRAM, program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    std::filesystem::permissions(scratch.path, std::filesystem::perms(0777));
    // LeakSanitizer's check at the end starts a thread of its own, which the limit refuses too.
    const std::string script = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" setpriv --reuid=" +
                               std::to_string(vusbprobe_test::NOBODY) +
                               " --regid=" + std::to_string(vusbprobe_test::NOBODY) +
                               " --clear-groups -- prlimit --nproc=1 -- " + program.string() +
                               " echo --all --count 5 2>" + quotedFile("err");
    EXPECT_EQ(shell(emulator, script), 6);
    EXPECT_EQ(readFile(file("err")), "vusbprobe: cannot start the boards' runs: Resource temporarily unavailable\n");
    EXPECT_EQ(echoes(emulator, 2), (std::vector<std::size_t>{0, 0}));
}

} // namespace
