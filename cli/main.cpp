// SPDX-License-Identifier: MIT
// vusbprobe: the test device's checks from the command line, for CI jobs and test labs.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "board/board_processes.h"
#include "board/restart.h"
#include "board/selection.h"
#include "checks/runner.h"
#include "interruption.h"
#include "number_text.h"
#include "reports/interval_lines.h"
#include "reports/json_text.h"
#include "reports/progress.h"
#include "reports/report.h"
#include "reports/report_file.h"
#include "reports/report_verdicts.h"
#include "reports/run_reports.h"
#include "texts.h"

namespace {

using namespace vusbprobe;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the command line asked for, as typed; numbers are checked once parsing is done.
struct Options {
    std::string device;
    std::string port;
    std::string wait;
    std::string count;
    std::string duration;
    bool keepGoing = false;
    bool strict = false;
    bool verbose = false;
    bool listRules = false;
    bool configure = false;
    bool all = false;
    std::string expect;
    std::string seed;
    bool json = false;
    std::string junit;
    std::string metrics;
    std::string interval;
    std::string jsonLines;
    std::string plot;
    std::string replacing;
    std::string recover;
    std::string maxRecoveries;
    std::string off;
    std::string command;  // the one given
};

// A decimal number from `min` to `max`, by the project's rules for whole numbers.
std::uint64_t parseNumber(const std::string& text, std::uint64_t min, std::uint64_t max, const std::string& what)
{
    const std::optional<std::uint64_t> value = vusbdevice::parseWholeNumber(text, min, max);
    if (!value)
        throw UsageError(what + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                         ", not '" + text + "'");
    return *value;
}

constexpr double MAX_WAIT_SECONDS = 86400;
constexpr std::uint64_t MAX_EXPECTED = 255 * 127;  // every address of every bus
constexpr double MAX_DURATION_SECONDS = 604800;

// Seconds as a decimal number from 0 (excluded unless `zero` is allowed) to `max`.
double parseSeconds(const std::string& text, const std::string& option, double max, bool zero)
{
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    if (text.empty() || text[0] == '-' || error != std::errc() || stop != end || !std::isfinite(value) ||
        value > max || (!zero && value == 0))
        throw UsageError(option + " must be a number of seconds from " + (zero ? "0" : "more than 0") + " to " +
                         format("%g", max) + ", not '" + text + "'");
    return value;
}

// A port path as sysfs names it: the bus, then the port on each hub from the root hub's down, at
// most six of them, such as 1-1 or 3-1.4.2.
bool isPortPath(const std::string& text)
{
    static const std::regex form("[1-9][0-9]{0,2}-[1-9][0-9]{0,2}(\\.[1-9][0-9]{0,2}){0,5}");
    return std::regex_match(text, form);
}

// A node, or an instance as instanceOf() writes one: the node, '@' and udev's moment.
bool isInstanceText(const std::string& text)
{
    static const std::regex form("/[^@]*[^@/](@[0-9]+)?");
    return std::regex_match(text, form);
}

Selector selector(const Options& options, bool acceptOtherTexts)
{
    Selector selector;
    selector.acceptOtherTexts = acceptOtherTexts;
    if (!options.device.empty()) {
        const auto colon = options.device.find(':');
        if (options.device[0] == '/') {
            selector.node = options.device;
        } else if (colon != std::string::npos) {
            const auto bus = parseNumber(options.device.substr(0, colon), 1, 255, "the bus");
            const auto address = parseNumber(options.device.substr(colon + 1), 1, 127, "the address");
            selector.busAddress = {static_cast<int>(bus), static_cast<int>(address)};
        } else {
            throw UsageError("--device takes a node such as /dev/bus/usb/001/002 or BUS:ADDRESS such as 1:2, not '" +
                             options.device + "'");
        }
    }
    if (!options.port.empty()) {
        // Checked here, before any wait for a port that cannot exist.
        if (!isPortPath(options.port))
            throw UsageError("--port takes a port path such as 1-1 or 1-1.2.3 (list shows each board's), not '" +
                             options.port + "'");
        selector.port = options.port;
    }
    if (!options.replacing.empty()) {
        if (!isInstanceText(options.replacing))
            throw UsageError("--replacing takes a node such as /dev/bus/usb/001/002 or an instance such as "
                             "/dev/bus/usb/001/002@8123456789 (list --json's \"instance\"), not '" +
                             options.replacing + "'");
        selector.replacing = options.replacing;
    }
    selector.all = options.all;
    if (!options.expect.empty())
        selector.expect = static_cast<unsigned>(parseNumber(options.expect, 1, MAX_EXPECTED, "--expect"));
    if (!options.wait.empty())
        selector.waitSeconds = parseSeconds(options.wait, "--wait", MAX_WAIT_SECONDS, true);
    return selector;
}

Plan withEchoSettings(Plan plan, const Options& options)
{
    if (!options.count.empty())
        plan.echoSettings.count = static_cast<unsigned>(parseNumber(options.count, 1, UINT32_MAX, "--count"));
    if (!options.duration.empty())
        plan.echoSettings.durationSeconds = parseSeconds(options.duration, "--duration", MAX_DURATION_SECONDS, false);
    plan.echoSettings.keepGoing = options.keepGoing;
    plan.strict = options.strict;
    plan.verbose = options.verbose;
    plan.configure = options.configure;
    // The JSON lines and the plot's rate over time come from the intervals, of a second unless
    // asked otherwise.
    if (!options.interval.empty())
        plan.echoSettings.intervalSeconds = parseSeconds(options.interval, "--interval", MAX_DURATION_SECONDS, false);
    else if (!options.plot.empty() || !options.jsonLines.empty())
        plan.echoSettings.intervalSeconds = 1.0;
    // A seed is drawn and reported even for a run without echo: every report names one.
    plan.echoSettings.seed = options.seed.empty()
                                 ? std::random_device{}()
                                 : static_cast<std::uint32_t>(parseNumber(options.seed, 0, UINT32_MAX, "--seed"));
    return plan;
}

// A value that was given is used as given: an empty one (an unset CI variable) must not fall back
// to a default, and a file name that starts with '-' is an option that took the place of one.
void checkGivenValues(const CLI::App& command)
{
    for (const CLI::Option* option : command.get_options()) {
        if (option->get_type_size() == 0)
            continue;
        for (const std::string& value : option->results()) {
            if (value.empty())
                throw UsageError(option->get_name() + " was given an empty value");
            if (option->get_type_name() == "FILE" && value[0] == '-')
                throw UsageError(option->get_name() + " takes a file name, not '" + value +
                                 "' (write ./" + value + " for a file whose name starts with '-')");
        }
    }
}

void addSelectOptions(CLI::App& command, Options& options)
{
    auto* device = command.add_option("--device", options.device,
                                      "the device at this node (/dev/bus/usb/BBB/DDD) or BUS:ADDRESS");
    device->type_name("NODE|BUS:ADDR");
    auto* port = command.add_option("--port", options.port, "the device at this port path, such as 1-1.2")
                     ->type_name("PATH")
                     ->excludes(device);
    auto* all = command.add_flag("--all", options.all, "every test device at once, one process each")
                    ->excludes(device)
                    ->excludes(port);
    command.add_option("--expect", options.expect, "with --all: start once N test devices are there")
        ->type_name("N")
        ->needs(all);
    command.add_option("--wait", options.wait, "wait up to this long for the device to appear and open")
        ->type_name("SECONDS");
    command.add_option("--replacing", options.replacing, "only another instance than this one (see list --json)")
        ->type_name("INSTANCE")
        ->excludes(device)
        ->excludes(all);
}

void addRecoverOptions(CLI::App& command, Options& options, CLI::Option* keepGoing)
{
    auto* recover =
        command
            .add_option("--recover", options.recover, "reset or power-cycle a board that stops answering, then go on")
            ->type_name("reset|power-cycle")
            ->check(CLI::IsMember({"reset", "power-cycle"}))
            ->needs(keepGoing);
    command
        .add_option("--max-recoveries", options.maxRecoveries,
                    "fail the run when the board needs more recoveries than N (default " +
                        std::to_string(DEFAULT_MAX_RECOVERIES) + ")")
        ->type_name("N")
        ->needs(recover);
}

void addRestartOptions(CLI::App& command, Options& options, RestartMethod method)
{
    auto* device = command.add_option("--device", options.device,
                                      "the device at this node (/dev/bus/usb/BBB/DDD) or BUS:ADDRESS");
    device->type_name("NODE|BUS:ADDR");
    command.add_option("--port", options.port, "the device at this port path, such as 1-1.2")
        ->type_name("PATH")
        ->excludes(device);
    command.add_option("--wait", options.wait, "wait up to this long for the board to answer again (default 10)")
        ->type_name("SECONDS");
    if (method == RestartMethod::PowerCycle)
        command.add_option("--off", options.off, "keep the port off this long (default 2)")->type_name("SECONDS");
    command.add_flag("--json", options.json, "one JSON document on standard output instead of text");
}

void addEchoOptions(CLI::App& command, Options& options)
{
    auto* count = command.add_option("--count", options.count, "echo exchanges (default 1000)")->type_name("N");
    command.add_option("--duration", options.duration, "echo exchanges for this long instead of --count")
        ->type_name("SECONDS")
        ->excludes(count);
    auto* keepGoing =
        command.add_flag("--keep-going", options.keepGoing, "count the failures instead of stopping at the first");
    if (command.get_name() == "echo")
        addRecoverOptions(command, options, keepGoing);
    command.add_option("--seed", options.seed, "seed of the echo values (default a random one)")->type_name("S");
    command.add_option("--interval", options.interval, "print the figures of every interval on standard error")
        ->type_name("SECONDS");
    command.add_option("--json-lines", options.jsonLines, "write a JSON line per interval and a final one to FILE")
        ->type_name("FILE");
    command.add_option("--plot", options.plot, "draw the latency distribution and rate over time to FILE.svg")
        ->type_name("FILE");
}

void addOutputOptions(CLI::App& command, Options& options)
{
    command.add_flag("--json", options.json, "one JSON document on standard output instead of text");
    command.add_option("--junit", options.junit, "also write a JUnit XML report to FILE")->type_name("FILE");
    command.add_option("--metrics", options.metrics, "also write Prometheus metrics to FILE")->type_name("FILE");
}

// The run's selector as the metrics label it, as typed.
std::string metricsSelector(const Options& options)
{
    if (options.all)
        return "all";
    if (!options.port.empty())
        return "port " + options.port;
    return options.device.empty() ? "any" : options.device;
}

// How long reset, power-cycle and --recover wait for the board to answer again, and how long a
// power cycle keeps the port off.
constexpr double DEFAULT_RETURN_SECONDS = 10;
constexpr double MAX_OFF_SECONDS = 3600;

RestartSettings restartSettings(const Options& options, RestartMethod method)
{
    RestartSettings settings;
    settings.method = method;
    settings.waitSeconds = options.wait.empty() ? DEFAULT_RETURN_SECONDS
                                                : parseSeconds(options.wait, "--wait", MAX_WAIT_SECONDS, true);
    if (!options.off.empty())
        settings.offSeconds = parseSeconds(options.off, "--off", MAX_OFF_SECONDS, true);
    return settings;
}

unsigned maxRecoveries(const Options& options)
{
    if (options.maxRecoveries.empty())
        return DEFAULT_MAX_RECOVERIES;
    return static_cast<unsigned>(parseNumber(options.maxRecoveries, 0, UINT32_MAX, "--max-recoveries"));
}

int list(const Options& options)
{
    const std::vector<vusbdevice_found> devices = findDevices();
    std::ostringstream text;
    if (options.json)
        text << jsonText(listJson(devices), 2) << '\n';
    else
        writeListText(devices, text);
    writeStandardOutput(text.str());
    // The status says whether a test device can be used, as for the other commands.
    ExitStatus status = EXIT_ABSENT;
    for (const vusbdevice_found& device : devices) {
        const ExitStatus usable = usability(device);
        if (usable == EXIT_PASSED)
            return EXIT_PASSED;
        status = std::max(status, usable);
    }
    return status;
}

// `check --list-rules`: needs no device.
void listRules(bool json)
{
    if (json)
        std::cout << jsonText(rulesJson(), 2) << '\n';
    else
        writeRulesText(std::cout);
}

// One process per device, each with a seed of its own and a result of its own; the devices were
// listed in this process, and each process opens its own. The devices that cannot be used follow.
std::vector<DeviceResult> runAll(const Selection& selection, const Plan& plan, IntervalLines& lines,
                                 const Options& options, unsigned allowedRecoveries)
{
    const std::size_t n = selection.listed.size();
    std::vector<Plan> plans(n, plan);
    for (std::size_t k = 0; k < n; ++k) {
        plans[k].echoSettings.seed = deviceSeed(plan.echoSettings.seed, static_cast<unsigned>(k));
        plans[k].echoSettings.onInterval = lines.forDevice(selection.listed[k]);
    }
    PrepareBoard prepare;
    if (!options.recover.empty()) {
        const RestartSettings settings = restartSettings(options, recoverMethod(options.recover));
        prepare = [settings, allowedRecoveries](Plan& boardPlan, OpenDevice& board) {
            recoverBoard(boardPlan.echoSettings, board, settings, allowedRecoveries);
        };
    }
    std::vector<DeviceResult> results = runInBoardProcesses(selection.listed, plans, prepare, lines,
                                                            options.interval.empty());
    for (const vusbdevice_found& device : selection.unusable) {
        DeviceResult unusable;
        unusable.device = device;
        unusable.seed = deviceSeed(plan.echoSettings.seed, static_cast<unsigned>(results.size()));
        unusable.notRun = whyNotTestDevice(device);
        unusable.untested = EXIT_NOT_ALLOWED;
        results.push_back(unusable);
    }
    return results;
}

// The signal that ended a board's run or its process without reaching this one; 0 for none.
int boardSignal(const std::vector<DeviceResult>& devices)
{
    for (const DeviceResult& device : devices) {
        if (device.echo && device.echo->stopSignal)
            return device.echo->stopSignal;
        if (device.untested > 128)
            return device.untested - 128;
    }
    return 0;
}

// The run's status: a signal's 128+n wins, then the status the selection or the worst device
// gave; a report that could not be written turns only a pass into EXIT_REPORT, so that it never
// hides what the run found.
int runStatus(int found, bool reported, int signal)
{
    if (signal)
        return 128 + signal;
    return found == EXIT_PASSED && !reported ? EXIT_REPORT : found;
}

int run(const Plan& plan, const Selector& select, const Options& options)
{
    const unsigned allowedRecoveries = maxRecoveries(options);
    // A report that cannot be written is a bad command line, found before the device is touched.
    std::optional<RunReports> reports;
    try {
        reports.emplace(ReportRequest{options.json, options.junit, options.metrics, options.plot, options.jsonLines,
                                      !options.interval.empty(), options.command, checkNames(plan),
                                      metricsSelector(options)});
    } catch (const std::invalid_argument& error) {
        throw UsageError(error.what());
    }
    RunResult result;
    result.seed = plan.echoSettings.seed;
    result.started = std::chrono::system_clock::now();
    reports->start(result);
    // A signal may have ended a FIFO's wait for its reader already: no device is touched then.
    Selection selection;
    if (!stopSignal())
        selection = selectDevice(select);
    result.stopSignal = stopSignal();
    if (result.stopSignal) {
        selection.status = EXIT_ABSENT;
        selection.message = "interrupted by " + signalName(result.stopSignal) + " before the run started";
    }
    if (selection.status != EXIT_PASSED) {
        std::cerr << "vusbprobe: " << selection.message << '\n';
        const bool reported = reports->write(result, selection.message);
        return runStatus(selection.status, reported, result.stopSignal);
    }
    if (select.all) {
        result.devices = runAll(selection, plan, reports->lines(), options, allowedRecoveries);
    } else {
        for (OpenDevice& device : selection.devices) {
            Progress progress;
            Plan devicePlan = plan;
            // The interval lines take the place of the bar.
            if (options.interval.empty())
                devicePlan.echoSettings.progress = [&](std::uint64_t done, double part) { progress.update(done, part); };
            devicePlan.echoSettings.onInterval = reports->lines().forDevice(device.found());
            if (!options.recover.empty())
                recoverBoard(devicePlan.echoSettings, device, restartSettings(options, recoverMethod(options.recover)),
                             allowedRecoveries);
            result.devices.push_back(runDevice(device.found(), device.handle(), devicePlan));
        }
    }
    result.stopSignal = stopSignal() ? stopSignal() : boardSignal(result.devices);
    if (result.stopSignal)
        std::cerr << "vusbprobe: " << interruption(result) << '\n';
    const bool reported = reports->write(result, "");
    // The worst device's status.
    int status = EXIT_PASSED;
    for (const DeviceResult& device : result.devices)
        status = std::max(status, boardStatus(device));
    return runStatus(status, reported, result.stopSignal);
}

// Standard input, output and error stay taken even when the caller closed them: a file the
// runner opens must never be written as its standard output. A closed one is held by /dev/null
// read-only, so that a write to it still fails as on a closed descriptor.
void holdStandardDescriptors()
{
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        const int held = open("/dev/null", O_RDONLY);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    using vusbprobe::deviceIds;
    holdStandardDescriptors();
    // A closed pipe or socket is a write that fails (status 5), not the end of the runner: the
    // caller may have SIGPIPE at its default action.
    std::signal(SIGPIPE, SIG_IGN);
    CLI::App app{"Runs the checks of the USB test device " + deviceIds() +
                     " for CI jobs and test labs. Exit status: 0 all checks passed, 1 a check failed, 2 bad command "
                     "line or ambiguous selection, 3 no matching device, 4 the device cannot be opened or is in use, "
                     "5 a report could not be written, 6 a host error, 128+N stopped by signal N.",
                 "vusbprobe"};
    const std::string version = "vusbprobe " VUSBPROBE_VERSION;
    app.set_version_flag("--version", version);
    app.require_subcommand(1);
    Options options;

    auto* listCommand = app.add_subcommand("list", "every device with the test device's IDs");
    listCommand->add_flag("--json", options.json, "one JSON document on standard output instead of text");
    struct {
        const char* name;
        const char* description;
        Plan plan;
    } commands[] = {
        {"test", "check, echo and status in one run", {true, true, true, false, {}}},
        {"echo", "an echo run of random values", {false, true, false, false, {}}},
        {"status", "the state byte and the tick counter", {false, false, true, false, {}}},
        {"check", "descriptor conformance", {true, false, false, false, {}}},
    };
    // The board's way back, each with its own selection and the wait for its return.
    std::vector<std::pair<CLI::App*, RestartMethod>> restartCommands;
    for (const RestartMethod method : {RestartMethod::Reset, RestartMethod::PowerCycle}) {
        CLI::App* sub = app.add_subcommand(methodName(method), method == RestartMethod::Reset
                                                                   ? "reset the board's USB port and wait for it"
                                                                   : "switch the board's hub port off and on and wait for it");
        addRestartOptions(*sub, options, method);
        restartCommands.emplace_back(sub, method);
    }
    std::vector<CLI::App*> runCommands;
    for (const auto& command : commands) {
        CLI::App* sub = app.add_subcommand(command.name, command.description);
        addSelectOptions(*sub, options);
        if (command.plan.check) {
            sub->add_flag("--strict", options.strict, "the rules that only warn fail the check too (see the manual)");
            sub->add_flag("--verbose", options.verbose, "the text output lists every rule of the check");
        }
        if (command.plan.check && !command.plan.echo) {
            sub->add_flag("--list-rules", options.listRules,
                          "print every rule with its section and severity (with --json as JSON), then exit");
            sub->add_flag("--configure", options.configure,
                          "also the rules that change the device's state, for a board of the lab's own (see the "
                          "manual)");
        }
        if (command.plan.echo)
            addEchoOptions(*sub, options);
        addOutputOptions(*sub, options);
        runCommands.push_back(sub);
    }

    for (CLI::App* sub : app.get_subcommands({}))
        sub->set_version_flag("--version", version);

    // CLI11 would only say that a command is missing.
    const auto known = [&](const std::string& name) {
        const auto subcommands = app.get_subcommands([&](const CLI::App* sub) { return sub->get_name() == name; });
        return !subcommands.empty();
    };
    if (argc > 1 && argv[1][0] != '-' && !known(argv[1])) {
        std::cerr << "vusbprobe: unknown command '" << printable(argv[1]) << "' (list, test, echo, status, check, reset, power-cycle)\n";
        return EXIT_USAGE;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0)
            return app.exit(error);
        std::string message = error.what();
        std::replace(message.begin(), message.end(), '\n', ' ');
        // The help of the command that was typed, which lists its options.
        const std::string help = argc > 1 && known(argv[1]) ? std::string("vusbprobe ") + argv[1] : "vusbprobe";
        std::cerr << "vusbprobe: " << printable(message) << " (see '" << help << " --help')\n";
        return EXIT_USAGE;
    }

    vusbdevice_initialize();
    int status = EXIT_PASSED;
    try {
        stopOnSignals();
        if (listCommand->parsed()) {
            status = list(options);
        } else if (auto restart = std::find_if(restartCommands.begin(), restartCommands.end(),
                                               [](const auto& command) { return command.first->parsed(); });
                   restart != restartCommands.end()) {
            checkGivenValues(*restart->first);
            // The board that is not there yet is waited for as long as its return.
            Options select = options;
            if (select.wait.empty())
                select.wait = std::to_string(DEFAULT_RETURN_SECONDS);
            status = restartCommand(selector(select, false), restartSettings(options, restart->second), options.json,
                                    std::cout);
        } else {
            for (std::size_t i = 0; i < runCommands.size(); ++i) {
                if (!runCommands[i]->parsed())
                    continue;
                options.command = commands[i].name;
                if (options.listRules) {
                    listRules(options.json);
                    break;
                }
                checkGivenValues(*runCommands[i]);
                const Plan plan = withEchoSettings(commands[i].plan, options);
                status = run(plan, selector(options, plan.check), options);
            }
        }
    } catch (const UsageError& error) {
        // Made of what was typed: shown as device texts are.
        std::cerr << "vusbprobe: " << printable(error.what()) << '\n';
        status = EXIT_USAGE;
    } catch (const StatusError& error) {
        std::cerr << "vusbprobe: " << printable(error.what()) << '\n';
        status = error.status;
    } catch (const std::exception& error) {
        // The runner's own trouble (a failed fork, no memory), never the firmware's.
        std::cerr << "vusbprobe: " << printable(error.what()) << '\n';
        status = EXIT_HOST;
    }
    vusbdevice_finalize();
    // Standard output is a report too: a full disk or a closed pipe must not pass.
    if (const int error = standardOutputError()) {
        std::cerr << "vusbprobe: cannot write to standard output: " << std::strerror(error) << '\n';
        if (status == EXIT_PASSED)
            status = EXIT_REPORT;
    }
    return status;
}
