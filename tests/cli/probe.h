// SPDX-License-Identifier: MIT
// The one way the cli tests start the real vusbprobe: under an emulator, in a directory of the
// test's own, as nobody or on a terminal when asked, with its standard streams and environment
// as the test gives them; the test may act while it runs (Running) and collects what it gave:
// its status, its outputs, the devices' requests and the JUnit report as junitparser reads it.
// Every JUnit report a run leaves is checked against the schema CI servers accept, and every
// JSON output (standard output's, the JSON lines) against the schema of the JSON outputs. Needs
// VUSBPROBE_BUILT (this build's program), READ_JUNIT (read_junit.py), JUNIT_SCHEMA (junit.xsd),
// VALIDATE_JSON (validate_json.py), JSON_SCHEMA, ON_TERMINAL (on_terminal.py) and REPORT_CHECKER
// (the name of report_checker.py's socket) defined, and libxml2.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// glibc 2.36's header declares pidfd_open without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <libxml/parser.h>
#include <libxml/xmlschemas.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator.h"
#include "launcher_options.h"
#include "vusbdevice.h"

// The program under test: this build's, or the build of the same source that VUSBPROBE_UNDER_TEST
// names (the test command runs the multi-board tests on a runner built with ThreadSanitizer).
inline const std::string VUSBPROBE = [] {
    const char* other = std::getenv("VUSBPROBE_UNDER_TEST");
    return std::string(other && *other ? other : VUSBPROBE_BUILT);
}();

namespace vusbprobe_test {

using nlohmann::json;
using testdevice::Emulator;
using testdevice::Event;

inline constexpr int NOBODY = 65534;

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What is wrong with the JUnit report at `path` by the schema, one line each; empty if nothing.
inline std::string junitSchemaErrors(const std::filesystem::path& path)
{
    std::string errors;
    xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(JUNIT_SCHEMA);
    xmlSchemaPtr schema = xmlSchemaParse(parser);
    xmlSchemaFreeParserCtxt(parser);
    if (!schema)
        return std::string("cannot read the schema ") + JUNIT_SCHEMA;
    xmlSchemaValidCtxtPtr validator = xmlSchemaNewValidCtxt(schema);
    xmlSchemaSetValidStructuredErrors(
        validator,
        [](void* context, xmlErrorPtr error) {
            *static_cast<std::string*>(context) += "line " + std::to_string(error->line) + ": " + error->message;
        },
        &errors);
    if (xmlSchemaValidateFile(validator, path.c_str(), 0) != 0 && errors.empty())
        errors = "not valid";
    xmlSchemaFreeValidCtxt(validator);
    xmlSchemaFree(schema);
    return errors;
}

// Where the counts of the JUnit report at `path` disagree with what it holds: a suite's tests,
// failures and errors against its cases, the report's against the sums of its suites, as a CI
// system that shows only the totals would read them. Empty if they agree.
inline std::string junitCountErrors(const std::filesystem::path& path)
{
    xmlDocPtr document = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
    if (!document)
        return "cannot read " + path.string();
    const auto count = [](xmlNodePtr node, const char* name) {
        xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
        const long number = value ? std::strtol(reinterpret_cast<const char*>(value), nullptr, 10) : -1;
        xmlFree(value);
        return number;
    };
    const auto named = [](xmlNodePtr node, const char* name) {
        return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
    };
    std::string errors;
    const auto compare = [&](const std::string& what, long written, long found) {
        if (written != found)
            errors += what + " says " + std::to_string(written) + ", but " + std::to_string(found) + " are there\n";
    };
    const char* const kinds[] = {"tests", "failures", "errors"};
    long totals[3] = {};
    xmlNodePtr root = xmlDocGetRootElement(document);
    for (xmlNodePtr suite = root ? root->children : nullptr; suite; suite = suite->next) {
        if (!named(suite, "testsuite"))
            continue;
        long found[3] = {};
        for (xmlNodePtr testcase = suite->children; testcase; testcase = testcase->next) {
            if (!named(testcase, "testcase"))
                continue;
            ++found[0];
            for (xmlNodePtr result = testcase->children; result; result = result->next) {
                found[1] += named(result, "failure");
                found[2] += named(result, "error");
            }
        }
        for (int kind = 0; kind < 3; ++kind) {
            compare(std::string("a testsuite's ") + kinds[kind], count(suite, kinds[kind]), found[kind]);
            totals[kind] += found[kind];
        }
    }
    for (int kind = 0; kind < 3; ++kind)
        compare(std::string("testsuites' ") + kinds[kind], root ? count(root, kinds[kind]) : -1, totals[kind]);
    xmlFreeDoc(document);
    return errors;
}

// What report_checker.py answers, for a ctest run, to `request` (its fields, joined by tabs): the
// exit status of the script it stands for and what that printed. Nothing when no checker is up, as
// for a test program run on its own: the caller then runs the script.
struct CheckerAnswer {
    int status;
    std::string output;
};
inline std::optional<CheckerAnswer> askReportChecker(const std::vector<std::string>& request)
{
    const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0)
        return std::nullopt;
    // An abstract name: the first byte of the path is 0.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = REPORT_CHECKER;
    std::copy(name.begin(), name.end(), address.sun_path + 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    std::string message;
    for (const std::string& field : request)
        message += (message.empty() ? "" : "\t") + field;
    message += "\n";
    std::string reply;
    // Only a checker of this user is asked: anyone may take an abstract name.
    ucred peer{};
    socklen_t peerSize = sizeof peer;
    if (connect(connection, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
        getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0 && peer.uid == getuid() &&
        send(connection, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size())) {
        char buffer[65536];
        ssize_t got;
        while ((got = read(connection, buffer, sizeof buffer)) > 0)
            reply.append(buffer, static_cast<std::size_t>(got));
    }
    close(connection);
    // A checker that stopped before it answered says nothing.
    const std::size_t line = reply.find('\n');
    if (line == std::string::npos)
        return std::nullopt;
    return CheckerAnswer{std::stoi(reply.substr(0, line)), reply.substr(line + 1)};
}

// What does not conform to the schema of the JSON outputs in the JSON document or the JSON lines
// at `path`, one line each; empty if nothing.
inline std::string jsonSchemaErrors(const std::filesystem::path& path)
{
    if (const auto answer = askReportChecker({"json", JSON_SCHEMA, path.string()}))
        return answer->status == 0 ? "" : answer->output.empty() ? "the validator failed" : answer->output;
    const std::filesystem::path errors = path.string() + ".schema-errors";
    const std::string command = std::string("/usr/bin/python3 ") + VALIDATE_JSON + " " + JSON_SCHEMA + " '" +
                                path.string() + "' > '" + errors.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    std::string said = readFile(errors);
    std::filesystem::remove(errors);
    return status == 0 ? "" : said.empty() ? "the validator failed" : said;
}

// The JSON report at `path`, once it has been checked against the schema.
inline json validReport(const std::filesystem::path& path)
{
    const std::string text = readFile(path);
    EXPECT_EQ(jsonSchemaErrors(path), "") << text;
    return json::parse(text);
}

// What one run of vusbprobe gave.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    std::chrono::milliseconds took{};
    std::vector<Event> events;
    std::filesystem::path junit;  // where --junit {junit} wrote, if it did

    json parsedJson() const { return json::parse(out); }
    // The JUnit report as junitparser reads it.
    json parsedJunit() const
    {
        if (const auto answer = askReportChecker({"junit", junit.string()})) {
            if (answer->status != 0)
                throw std::runtime_error("junitparser could not read " + junit.string() + ":\n" + readFile(junit));
            return json::parse(answer->output);
        }
        const std::filesystem::path summary = junit.string() + ".json";
        const std::string command =
            std::string("/usr/bin/python3 ") + READ_JUNIT + " '" + junit.string() + "' > '" + summary.string() + "'";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("junitparser could not read " + junit.string() + ":\n" + readFile(junit));
        return json::parse(readFile(summary));
    }
    // The CMD_ECHO values each device received, in order.
    std::vector<unsigned> echoValues(int device) const;
    std::string describe() const
    {
        return "status " + std::to_string(status) + "\nstdout:\n" + out + "\nstderr:\n" + err;
    }
};

// What a run is beside the program's arguments.
inline constexpr int CAPTURED = -2; // a standard stream the harness catches in a file of the test's directory
inline constexpr int CLOSED = -1;   // one the program starts without

struct RunSettings {
    bool unprivileged = false;                 // as nobody, through setpriv
    bool onTerminal = false;                   // with standard error on a pseudo-terminal, as in a user's shell
    std::vector<std::string> environment = {}; // NAME=VALUE, replacing or added to the test's own
    // A command the program runs under, the program and its arguments after it: {"prlimit", "--fsize=0"}.
    std::vector<std::string> wrapper = {};
    // Standard output and error: CAPTURED, CLOSED, or a descriptor of the test's that becomes them.
    int out = CAPTURED;
    int err = CAPTURED;
};

// Collects what is written into a pipe, or into a named FIFO once a writer has it open, on a
// thread of its own until every writer has closed it.
class Collector {
public:
    Collector()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        writeEnd_ = ends[1];
        reader_ = std::thread([this, fd = ends[0]] { collect(fd); });
    }
    explicit Collector(const std::filesystem::path& fifo) : fifo_(fifo)
    {
        reader_ = std::thread([this] { collect(open(fifo_.c_str(), O_RDONLY | O_CLOEXEC)); });
    }
    ~Collector() { finish(); }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // The pipe's end for the program, e.g. as RunSettings::out.
    int writeEnd() const { return writeEnd_; }

    // Everything written, once every writer has closed it. A FIFO no writer opened gives nothing.
    std::string finish()
    {
        if (writeEnd_ >= 0) {
            close(writeEnd_);
            writeEnd_ = -1;
        }
        // A reader still waiting for a writer of the FIFO gets one that writes nothing.
        while (!fifo_.empty() && !done_) {
            const int writer = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                close(writer);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (reader_.joinable())
            reader_.join();
        return text_;
    }

private:
    void collect(int fd)
    {
        char buffer[65536];
        for (ssize_t got; fd >= 0 && (got = read(fd, buffer, sizeof buffer)) != 0;) {
            if (got > 0)
                text_.append(buffer, static_cast<std::size_t>(got));
            else if (errno != EINTR)
                break;
        }
        if (fd >= 0)
            close(fd);
        done_ = true;
    }

    std::filesystem::path fifo_;
    std::atomic<bool> done_{false};
    int writeEnd_ = -1;
    std::string text_;
    std::thread reader_;
};

// The CMD_ECHO values `device` received in `events`, in order.
inline std::vector<unsigned> echoValues(const std::vector<Event>& events, int device)
{
    std::vector<unsigned> values;
    for (const Event& event : events) {
        if (event.device == device && event.kind == Event::Kind::Control &&
            event.request.requestType == VUSBDEVICE_REQUEST_TYPE && event.request.request == CMD_ECHO)
            values.push_back(event.request.value);
    }
    return values;
}

inline std::vector<unsigned> Outcome::echoValues(int device) const
{
    return vusbprobe_test::echoValues(events, device);
}

class Probe;

// A run under way: the test may act while it runs, then finish() it for what it gave.
class Running {
public:
    Running(Running&&) = default;
    Running& operator=(Running&&) = delete;
    // A run that was never finished (a failed assertion) is ended, never left behind.
    ~Running()
    {
        if (state_ && state_->thread.joinable()) {
            signal(SIGKILL);
            state_->thread.join();
        }
    }

    // Whether the program has ended.
    bool ended() const { return state_->ended.load(); }

    // Whether the process the harness started (the runner itself unless a wrapper or the terminal
    // comes first) catches signal `number` by now, as /proc says: it is past installing its handler.
    bool catches(int number) const { return signalMask("SigCgt:") >> (number - 1) & 1; }

    // Sends signal `number` to that process, then waits until it is no longer pending: the process
    // has taken it, so a signal sent next is another one, never merged with this one.
    void signal(int number)
    {
        if (ended() || pidfd_send_signal(state_->pidfd, number, nullptr, 0) != 0)
            return;
        waitUntil([&] { return !((signalMask("SigPnd:") | signalMask("ShdPnd:")) >> (number - 1) & 1); });
    }

    // Looks at `condition` every 10 ms until it holds; false when the program ended first.
    bool waitUntil(const std::function<bool()>& condition) const
    {
        while (!ended()) {
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    }

    // Waits for the end; what the run gave.
    Outcome finish();

private:
    friend class Probe;
    struct State {
        Emulator* emulator = nullptr;
        std::filesystem::path directory;
        std::vector<std::string> arguments;     // the program's, with the placeholders filled in
        std::filesystem::path outFile, errFile; // empty when not captured
        Outcome outcome;
        std::chrono::steady_clock::time_point start;
        std::promise<pid_t> started;
        bool announced = false; // `started` has the process id
        std::thread thread;
        pid_t pid = -1;
        int pidfd = -1;
        std::atomic<bool> ended{false};
        ~State()
        {
            if (pidfd >= 0)
                close(pidfd);
        }
    };
    explicit Running(std::unique_ptr<State> state) : state_(std::move(state)) {}

    // A signal set of /proc/PID/status, "SigCgt:" say; none once the program has ended.
    std::uint64_t signalMask(const std::string& field) const
    {
        std::ifstream status("/proc/" + std::to_string(state_->pid) + "/status");
        for (std::string line; !ended() && std::getline(status, line);) {
            if (line.starts_with(field))
                return std::stoull(line.substr(field.size()), nullptr, 16);
        }
        return 0;
    }

    std::unique_ptr<State> state_;
};

// Starts vusbprobe under an in-process Emulator: the emulator stays the test's, so that it can
// set up what no option says, change a device while the program runs and read every request the
// devices saw, and its devices may come from usb-emulator's own options (emulatorOptions).
// Whatever the program writes by a relative path lands in the directory, its working directory,
// never in the build tree the test runs in.
class Probe {
public:
    explicit Probe(const std::filesystem::path& directory) : directory_(directory) {}

    // Runs vusbprobe with `arguments`, in which {nodeN}, {busaddrN}, {portN} stand for device N's
    // node, BUS:ADDRESS and port path and {junit} for a report file, as `settings` say.
    Outcome run(Emulator& emulator, const std::vector<std::string>& arguments, const RunSettings& settings = {})
    {
        return start(emulator, arguments, settings).finish();
    }

    // The same, returning once the program runs. Runs that overlap need an emulator that serves
    // already (Emulator::start()).
    Running start(Emulator& emulator, std::vector<std::string> arguments, const RunSettings& settings = {})
    {
        auto state = std::make_unique<Running::State>();
        state->emulator = &emulator;
        state->directory = directory_;
        state->outcome.junit = directory_ / "report.xml";
        // Only this run's report, not an earlier run's.
        std::filesystem::remove(state->outcome.junit);
        for (std::string& argument : arguments)
            argument = substitute(emulator, argument, state->outcome.junit.string());
        state->arguments = arguments;

        std::vector<std::string> argv;
        if (settings.onTerminal)
            argv = {"/usr/bin/python3", ON_TERMINAL};
        if (settings.unprivileged) {
            argv.insert(argv.end(), {"setpriv", "--reuid=" + std::to_string(NOBODY),
                                     "--regid=" + std::to_string(NOBODY), "--clear-groups", "--"});
        }
        argv.insert(argv.end(), settings.wrapper.begin(), settings.wrapper.end());
        argv.push_back(settings.unprivileged ? sharedProgram() : VUSBPROBE);
        argv.insert(argv.end(), arguments.begin(), arguments.end());

        // Files of this run alone, as runs may overlap; removed once read.
        static std::atomic<unsigned> runs{0};
        const std::string name = ".run" + std::to_string(runs++);
        testdevice::Launch launch{.environment = settings.environment, .directory = directory_.string()};
        std::vector<int> opened;
        auto stream = [&](int given, const std::string& suffix, std::filesystem::path& file) {
            if (given != CAPTURED)
                return given;
            file = directory_ / (name + suffix);
            const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            opened.push_back(fd);
            return fd;
        };
        launch.streams[1] = stream(settings.out, ".out", state->outFile);
        launch.streams[2] = stream(settings.err, ".err", state->errFile);

        Running::State& shared = *state;
        std::future<pid_t> pid = shared.started.get_future();
        launch.started = [&shared](pid_t child) {
            shared.pidfd = pidfd_open(child, 0);
            shared.started.set_value(child);
            shared.announced = true;
        };
        shared.start = std::chrono::steady_clock::now();
        shared.thread = std::thread([&shared, argv, launch] {
            try {
                shared.outcome.status = shared.emulator->run(argv, launch);
            } catch (...) {
                shared.outcome.status = -1;
                if (!shared.announced)
                    shared.started.set_exception(std::current_exception());
            }
            shared.ended = true;
        });
        try {
            state->pid = pid.get();
        } catch (...) {
            // Not started: finish() gives status -1.
        }
        for (const int fd : opened)
            close(fd);
        return Running(std::move(state));
    }

private:
    static std::string substitute(Emulator& emulator, std::string text, const std::string& junit)
    {
        auto replace = [&](const std::string& key, const std::string& value) {
            for (std::size_t at; (at = text.find(key)) != std::string::npos;)
                text.replace(at, key.size(), value);
        };
        replace("{junit}", junit);
        for (int device = 0; device < 3; ++device) {
            const std::string n = std::to_string(device);
            if (text.find(n + "}") == std::string::npos)
                continue;
            const std::string node = emulator.node(device);
            replace("{node" + n + "}", node);
            replace("{busaddr" + n + "}", std::to_string(std::stoi(node.substr(13, 3))) + ":" +
                                              std::to_string(std::stoi(node.substr(17, 3))));
            replace("{port" + n + "}", "1-" + std::to_string(device + 1));
        }
        return text;
    }

    // A copy of the program that another user may run, wherever the build tree is.
    std::string sharedProgram()
    {
        const auto copy = directory_ / "vusbprobe";
        if (!std::filesystem::exists(copy)) {
            std::filesystem::copy_file(VUSBPROBE, copy);
            // The other user writes its reports here too.
            std::filesystem::permissions(directory_, std::filesystem::perms(0777));
            std::filesystem::permissions(copy, std::filesystem::perms(0755));
        }
        return copy.string();
    }

    std::filesystem::path directory_;
};

inline Outcome Running::finish()
{
    State& state = *state_;
    if (state.thread.joinable())
        state.thread.join();
    Outcome& outcome = state.outcome;
    outcome.took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - state.start);
    outcome.events = state.emulator->events();
    if (!state.outFile.empty()) {
        outcome.out = readFile(state.outFile);
        if (outcome.out.starts_with("{")) {
            EXPECT_EQ(jsonSchemaErrors(state.outFile), "") << outcome.out;
        }
        std::filesystem::remove(state.outFile);
    }
    if (!state.errFile.empty()) {
        outcome.err = readFile(state.errFile);
        std::filesystem::remove(state.errFile);
    }
    if (std::filesystem::exists(outcome.junit)) {
        const std::string errors = junitSchemaErrors(outcome.junit);
        EXPECT_EQ(errors, "") << readFile(outcome.junit);
        EXPECT_EQ(junitCountErrors(outcome.junit), "") << readFile(outcome.junit);
    }
    const auto& arguments = state.arguments;
    const auto jsonLines = std::find(arguments.begin(), arguments.end(), "--json-lines");
    if (jsonLines != arguments.end() && jsonLines + 1 != arguments.end()) {
        const std::filesystem::path path = state.directory / jsonLines[1];
        if (std::filesystem::is_regular_file(path)) {
            EXPECT_EQ(jsonSchemaErrors(path), "") << readFile(path);
        }
    }
    return outcome;
}

// The devices usb-emulator's `options` describe, e.g. {"--fault", "3:swapped", "--device"}, added
// to `emulator` through the launcher's own option table.
inline void addDevicesByOptions(Emulator& emulator, const std::vector<std::string>& options)
{
    std::vector<std::string> line{"usb-emulator"};
    line.insert(line.end(), options.begin(), options.end());
    line.insert(line.end(), {"--", VUSBPROBE});
    std::vector<char*> argv;
    for (std::string& word : line)
        argv.push_back(word.data());
    testdevice::setUpEmulator(emulator,
                              testdevice::parseLauncherCommandLine(static_cast<int>(argv.size()), argv.data()));
}

// The check `name` of device `device` in a JSON document.
inline const json& check(const json& document, const std::string& name, int device = 0)
{
    for (const json& c : document.at("devices").at(device).at("checks")) {
        if (c.at("name") == name)
            return c;
    }
    throw std::runtime_error("no check " + name + " in " + document.dump());
}

// The command line with --all in place of its selector (--device, --port), or beside the
// command when it has none: the same board, run as --all runs its boards.
inline std::vector<std::string> withAll(const std::vector<std::string>& arguments)
{
    std::vector<std::string> all;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--device" || arguments[i] == "--port")
            ++i;
        else
            all.push_back(arguments[i]);
    }
    all.push_back("--all");
    return all;
}

// How a run ended, as a job reads it: its status, and the words of its verdicts, one an entry:
// the run's result and each board's checks, rules and JUnit cases with theirs, from whichever of
// the JSON document, the text and the JUnit report it wrote. No words when no board was tested.
struct RunVerdict {
    int status = -1;
    std::vector<std::string> words;
};

inline RunVerdict verdictOf(const Outcome& outcome)
{
    RunVerdict verdict{outcome.status, {}};
    std::vector<std::string>& words = verdict.words;
    const json document = json::parse(outcome.out, nullptr, false);
    if (document.is_object() && !document.value("devices", json::array()).empty()) {
        words.push_back("json result " + document.at("result").get<std::string>());
        for (const json& device : document.at("devices")) {
            const std::string board = "json " + device.at("port").get<std::string>() + " ";
            words.push_back(board + "not_run " + (device.at("not_run").is_null() ? "no" : "yes"));
            for (const json& c : device.at("checks")) {
                words.push_back(board + c.at("name").get<std::string>() + " " + c.at("result").get<std::string>());
                for (const json& rule : c.value("rules", json::array()))
                    words.push_back(board + rule.at("name").get<std::string>() + " " +
                                    rule.at("result").get<std::string>());
            }
        }
    } else if (!document.is_object()) {
        const std::regex verdictLine("(  [a-z0-9_.]+|result): (pass|fail|error|interrupted)\\b.*");
        std::istringstream text(outcome.out);
        for (std::string line; std::getline(text, line);) {
            std::smatch match;
            if (std::regex_match(line, match, verdictLine))
                words.push_back("text " + match[1].str() + " " + match[2].str());
        }
    }
    if (std::filesystem::exists(outcome.junit)) {
        for (const json& suite : outcome.parsedJunit()) {
            if (!suite.at("properties").contains("node"))
                continue;
            for (const json& c : suite.at("cases"))
                words.push_back("junit " + suite.at("name").get<std::string>() + " " + c.at("name").get<std::string>() +
                                " " + c.at("result").get<std::string>());
        }
    }
    return verdict;
}

// `all`, a run under --all, gave the verdict that `one` gave on one board: the same status and,
// when `one` tested its board, the same words.
inline void expectSameVerdict(const RunVerdict& all, const RunVerdict& one)
{
    EXPECT_EQ(all.status, one.status) << "under --all";
    if (!one.words.empty()) {
        EXPECT_EQ(all.words, one.words) << "under --all";
    }
}

// A directory of the test's own for the outputs, removed with everything in it.
struct ScratchDirectory {
    ScratchDirectory()
        : path(std::filesystem::temp_directory_path() /
               ("vusbprobe-test-" + std::to_string(getpid()) + "-" + testName()))
    {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~ScratchDirectory() { std::filesystem::remove_all(path); }
    std::filesystem::path path;

private:
    static std::string testName()
    {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "." + test->name();
        std::replace(name.begin(), name.end(), '/', '-');
        return name;
    }
};

// A test that runs vusbprobe with its outputs in a scratch directory of its own.
class ProbeTest : public ::testing::Test {
protected:
    Outcome run(Emulator& emulator, const std::vector<std::string>& arguments, const RunSettings& settings = {})
    {
        return Probe(scratch.path).run(emulator, arguments, settings);
    }
    Outcome runOnTerminal(Emulator& emulator, const std::vector<std::string>& arguments)
    {
        return Probe(scratch.path).run(emulator, arguments, {.onTerminal = true});
    }
    Running start(Emulator& emulator, const std::vector<std::string>& arguments, const RunSettings& settings = {})
    {
        return Probe(scratch.path).start(emulator, arguments, settings);
    }

    ScratchDirectory scratch;
};

// The values the runner sends from `seed`: mt19937's, the high 16 bits of each.
inline std::vector<unsigned> runnerValues(std::uint32_t seed, std::size_t n)
{
    std::mt19937 generator(seed);
    std::vector<unsigned> values;
    for (std::size_t i = 0; i < n; ++i)
        values.push_back(static_cast<unsigned>(generator() >> 16));
    return values;
}

} // namespace vusbprobe_test
