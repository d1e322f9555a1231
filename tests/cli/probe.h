// SPDX-License-Identifier: MIT
// Runs the real vusbprobe under an emulator and collects what it gave: its status, its outputs,
// the devices' requests and the JUnit report as junitparser reads it; every JUnit report a run
// leaves is checked against the schema CI servers accept, and every JSON output (standard
// output's, the JSON lines) against the schema of the JSON outputs. Needs VUSBPROBE (the
// program), READ_JUNIT (read_junit.py), JUNIT_SCHEMA (junit.xsd), VALIDATE_JSON
// (validate_json.py), JSON_SCHEMA and ON_TERMINAL (on_terminal.py) defined, and libxml2.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <libxml/xmlschemas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator.h"
#include "vusbdevice.h"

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

// What does not conform to the schema of the JSON outputs in the JSON document or the JSON lines
// at `path`, one line each; empty if nothing.
inline std::string jsonSchemaErrors(const std::filesystem::path& path)
{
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
        const std::filesystem::path summary = junit.string() + ".json";
        const std::string command =
            std::string("/usr/bin/python3 ") + READ_JUNIT + " '" + junit.string() + "' > '" + summary.string() + "'";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("junitparser could not read " + junit.string() + ":\n" + readFile(junit));
        return json::parse(readFile(summary));
    }
    // The CMD_ECHO values each device received, in order.
    std::vector<unsigned> echoValues(int device) const
    {
        std::vector<unsigned> values;
        for (const Event& event : events) {
            if (event.device == device && event.kind == Event::Kind::Control &&
                event.request.requestType == VUSBDEVICE_REQUEST_TYPE && event.request.request == CMD_ECHO)
                values.push_back(event.request.value);
        }
        return values;
    }
    std::string describe() const
    {
        return "status " + std::to_string(status) + "\nstdout:\n" + out + "\nstderr:\n" + err;
    }
};

class Probe {
public:
    explicit Probe(const std::filesystem::path& directory) : directory_(directory) {}

    // Runs vusbprobe with `arguments`, in which {nodeN}, {busaddrN}, {portN} stand for device N's
    // node, BUS:ADDRESS and port path and {junit} for a report file. As `unprivileged`, it runs
    // as nobody through setpriv; `onTerminal`, its standard error is a pseudo-terminal.
    Outcome run(Emulator& emulator, std::vector<std::string> arguments, bool unprivileged = false,
                bool onTerminal = false)
    {
        Outcome outcome;
        outcome.junit = directory_ / "report.xml";
        // Only this run's report, not an earlier run's.
        std::filesystem::remove(outcome.junit);
        for (std::string& argument : arguments)
            argument = substitute(emulator, argument, outcome.junit.string());
        std::vector<std::string> argv;
        if (unprivileged) {
            argv = {"setpriv", "--reuid=" + std::to_string(NOBODY), "--regid=" + std::to_string(NOBODY),
                    "--clear-groups", "--", sharedProgram()};
        } else {
            argv = {VUSBPROBE};
        }
        if (onTerminal)
            argv.insert(argv.begin(), {"/usr/bin/python3", ON_TERMINAL});
        argv.insert(argv.end(), arguments.begin(), arguments.end());

        // The program inherits this process's standard output and error, sent to files for the run.
        const auto outFile = directory_ / "stdout", errFile = directory_ / "stderr";
        std::fflush(stdout);
        std::fflush(stderr);
        const int savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        close(out);
        close(err);
        // A file named by a relative path, even one a faulty run takes for a file name ("--json"),
        // lands in the test's own directory, never in the build tree the test runs in.
        const std::filesystem::path testDirectory = std::filesystem::current_path();
        std::filesystem::current_path(directory_);
        const auto start = std::chrono::steady_clock::now();
        try {
            outcome.status = emulator.run(argv);
        } catch (...) {
            outcome.status = -1;
        }
        outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::filesystem::current_path(testDirectory);
        dup2(savedOut, STDOUT_FILENO);
        dup2(savedErr, STDERR_FILENO);
        close(savedOut);
        close(savedErr);
        outcome.out = readFile(outFile);
        outcome.err = readFile(errFile);
        outcome.events = emulator.events();
        if (std::filesystem::exists(outcome.junit)) {
            const std::string errors = junitSchemaErrors(outcome.junit);
            EXPECT_EQ(errors, "") << readFile(outcome.junit);
        }
        if (outcome.out.starts_with("{")) {
            EXPECT_EQ(jsonSchemaErrors(outFile), "") << outcome.out;
        }
        const auto jsonLines = std::find(arguments.begin(), arguments.end(), "--json-lines");
        if (jsonLines != arguments.end() && jsonLines + 1 != arguments.end() && std::filesystem::exists(jsonLines[1])) {
            EXPECT_EQ(jsonSchemaErrors(jsonLines[1]), "") << readFile(jsonLines[1]);
        }
        return outcome;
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
    Outcome run(Emulator& emulator, const std::vector<std::string>& arguments)
    {
        return Probe(scratch.path).run(emulator, arguments);
    }
    Outcome runOnTerminal(Emulator& emulator, const std::vector<std::string>& arguments)
    {
        return Probe(scratch.path).run(emulator, arguments, false, true);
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
