// SPDX-License-Identifier: MIT
#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <random>

#include "board/board_processes.h"
#include "board/restart.h"
#include "commands/command_table.h"
#include "commands/handlers.h"
#include "commands/option_values.h"
#include "interruption.h"
#include "progress.h"
#include "reports/capture.h"
#include "reports/interval_lines.h"
#include "reports/report.h"
#include "reports/report_json.h"
#include "reports/report_verdicts.h"
#include "reports/run_reports.h"
#include "texts.h"

namespace vusbprobe {

namespace {

Plan withEchoSettings(Plan plan, const GivenOptions& given)
{
    if (const auto count = given.value(Option::Count))
        plan.echoSettings.count = static_cast<unsigned>(parseNumber(*count, 1, UINT32_MAX, "--count"));
    if (const auto duration = given.value(Option::Duration))
        plan.echoSettings.durationSeconds = parseSeconds(*duration, "--duration", MAX_DURATION_SECONDS, false);
    plan.echoSettings.keepGoing = given.flag(Option::KeepGoing);
    plan.strict = given.flag(Option::Strict);
    plan.verbose = given.flag(Option::Verbose);
    plan.configure = given.flag(Option::Configure);
    // The JSON lines and the plot's rate over time come from the intervals, of a second unless
    // asked otherwise.
    if (const auto interval = given.value(Option::Interval))
        plan.echoSettings.intervalSeconds = parseSeconds(*interval, "--interval", MAX_DURATION_SECONDS, false);
    else if (given.has(Option::Plot) || given.has(Option::JsonLines))
        plan.echoSettings.intervalSeconds = 1.0;
    // A seed is drawn and reported even for a run without echo: every report names one.
    const auto seed = given.value(Option::Seed);
    plan.echoSettings.seed =
        seed ? static_cast<std::uint32_t>(parseNumber(*seed, 0, UINT32_MAX, "--seed")) : std::random_device{}();
    return plan;
}

// The run's selector as the metrics label it, as typed.
std::string metricsSelector(const GivenOptions& given)
{
    if (given.flag(Option::All))
        return "all";
    if (const auto port = given.value(Option::Port))
        return "port " + *port;
    return given.value(Option::Device).value_or("any");
}

unsigned maxRecoveries(const GivenOptions& given)
{
    const auto text = given.value(Option::MaxRecoveries);
    return text ? static_cast<unsigned>(parseNumber(*text, 0, UINT32_MAX, "--max-recoveries")) : DEFAULT_MAX_RECOVERIES;
}

// How a board that stops answering is brought back, if it is.
std::optional<RestartSettings> recovery(const GivenOptions& given)
{
    const auto method = given.value(Option::Recover);
    if (!method)
        return std::nullopt;
    return restartSettings(given, recoverMethod(*method));
}

// One process per device, each with a seed of its own and a result of its own; the devices were
// listed in this process, and each process opens its own. The devices that cannot be used follow.
std::vector<DeviceResult> runAll(const Selection& selection, const Plan& plan, RunReports& reports,
                                 const std::optional<RestartSettings>& recoverSettings, unsigned allowedRecoveries,
                                 bool showProgress)
{
    const std::size_t n = selection.listed.size();
    std::vector<Plan> plans(n, plan);
    for (std::size_t k = 0; k < n; ++k) {
        plans[k].echoSettings.seed = deviceSeed(plan.echoSettings.seed, static_cast<unsigned>(k));
        plans[k].echoSettings.onInterval = reports.lines().forDevice(selection.listed[k]);
        plans[k].captureFd = reports.captureFile(selection.listed[k]);
    }
    PrepareBoard prepare;
    if (recoverSettings) {
        prepare = [settings = *recoverSettings, allowedRecoveries](Plan& boardPlan, OpenDevice& board) {
            recoverBoard(boardPlan.echoSettings, board, settings, allowedRecoveries);
        };
    }
    std::vector<DeviceResult> results =
        runInBoardProcesses(selection.listed, plans, prepare, reports.lines(), showProgress);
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

int run(const char* command, const Plan& plan, const Selector& select, const GivenOptions& given)
{
    const unsigned allowedRecoveries = maxRecoveries(given);
    // A report that cannot be written is a bad command line, found before the device is touched.
    const auto file = [&](Option option) { return given.value(option).value_or(""); };
    RunReports reports(ReportRequest{given.flag(Option::Json), file(Option::Junit), file(Option::Metrics),
                                     file(Option::Plot), file(Option::JsonLines), file(Option::Capture),
                                     given.has(Option::Interval), command, checkNames(plan), metricsSelector(given)});
    RunResult result;
    result.seed = plan.echoSettings.seed;
    result.started = std::chrono::system_clock::now();
    reports.start(result);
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
        const bool reported = reports.write(result, selection.message);
        return runStatus(selection.status, reported, result.stopSignal);
    }
    const std::optional<RestartSettings> recoverSettings = recovery(given);
    if (select.all) {
        result.devices =
            runAll(selection, plan, reports, recoverSettings, allowedRecoveries, !given.has(Option::Interval));
    } else {
        for (OpenDevice& device : selection.devices) {
            Progress progress;
            Plan devicePlan = plan;
            // The interval lines take the place of the bar.
            if (!given.has(Option::Interval))
                devicePlan.echoSettings.progress = [&](std::uint64_t done, double part) {
                    progress.update(done, part);
                };
            devicePlan.echoSettings.onInterval = reports.lines().forDevice(device.found());
            devicePlan.captureFd = reports.captureFile(device.found());
            if (recoverSettings)
                recoverBoard(devicePlan.echoSettings, device, *recoverSettings, allowedRecoveries);
            result.devices.push_back(runDeviceRecorded(device.found(), device.handle(), devicePlan));
        }
    }
    result.stopSignal = stopSignal() ? stopSignal() : boardSignal(result.devices);
    if (result.stopSignal)
        std::cerr << "vusbprobe: " << interruption(result) << '\n';
    const bool reported = reports.write(result, "");
    // The worst device's status.
    int status = EXIT_PASSED;
    for (const DeviceResult& device : result.devices)
        status = std::max(status, boardStatus(device));
    return runStatus(status, reported, result.stopSignal);
}

} // namespace

int runChecks(const CommandRow& command, const GivenOptions& given)
{
    const Plan plan = withEchoSettings(command.plan, given);
    return run(command.name, plan, selector(given, plan.check), given);
}

int listRules(const CommandRow&, const GivenOptions& given)
{
    if (given.flag(Option::Json))
        std::cout << rulesJson() << '\n';
    else
        writeRulesText(std::cout);
    return EXIT_PASSED;
}

} // namespace vusbprobe
