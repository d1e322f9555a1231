// SPDX-License-Identifier: MIT
#include "commands/command_table.h"

#include <algorithm>
#include <stdexcept>

#include "board/restart.h"
#include "commands/handlers.h"
#include "texts.h"

namespace vusbprobe {

namespace {

// The options every run takes, before and after those of its checks.
const std::vector<Option> SELECT = {Option::Device, Option::Port, Option::All,
                                    Option::Expect, Option::Wait, Option::Replacing};
// Count stands before Duration because Duration's row excludes it, and an exclusion can only name
// an option registered earlier.
const std::vector<Option> ECHO_RUN = {Option::Count, Option::Duration, Option::KeepGoing};
// Kept apart from ECHO_RUN so that the echo command can put its recovery options between the two,
// next to the --keep-going they need; the test command joins the two lists directly.
const std::vector<Option> ECHO_FIGURES = {Option::Seed, Option::Interval, Option::JsonLines, Option::Plot};
const std::vector<Option> OUTPUT = {Option::Json, Option::Junit, Option::Metrics, Option::Capture};

// Appends the parts in the order given, which becomes the order of the command's help and of
// registration. Duplicates are not removed, so an option must not stand in two parts of the same
// call.
std::vector<Option> join(std::initializer_list<std::vector<Option>> parts)
{
    std::vector<Option> options;
    for (const std::vector<Option>& part : parts)
        options.insert(options.end(), part.begin(), part.end());
    return options;
}

const char* const DEVICE_HELP = "the device at this node (/dev/bus/usb/BBB/DDD) or BUS:ADDRESS";
const char* const PORT_HELP = "the device at this port path, such as 1-1.2";

} // namespace

// Members a row leaves out keep their defaults: without a value name the option is a flag, and
// without choices its value is not limited to a list. Two rows are named --wait, told apart by
// their Option, so a command may list Wait or ReturnWait but not both. An exclusion stands only on
// the later option of a pair: Duration names Count, and Count names nothing. Needs can chain:
// --max-recoveries needs --recover, which needs --keep-going. The default of 1000 in the help of
// --count is plain text, to be changed together with EchoSettings::count.
const std::vector<OptionRow> OPTIONS = {
    {.option = Option::Device, .name = "--device", .value = "NODE|BUS:ADDR", .help = DEVICE_HELP},
    {.option = Option::Port, .name = "--port", .value = "PATH", .help = PORT_HELP, .excludes = {Option::Device}},
    {.option = Option::All,
     .name = "--all",
     .help = "every test device at once, one process each",
     .excludes = {Option::Device, Option::Port}},
    {.option = Option::Expect,
     .name = "--expect",
     .value = "N",
     .help = "with --all: start once N test devices are there",
     .needs = {Option::All}},
    {.option = Option::Wait,
     .name = "--wait",
     .value = "SECONDS",
     .help = "wait up to this long for the device to appear and open"},
    {.option = Option::Replacing,
     .name = "--replacing",
     .value = "INSTANCE",
     .help = "only another instance than this one (see list --json)",
     .excludes = {Option::Device, Option::All}},

    {.option = Option::ReturnWait,
     .name = "--wait",
     .value = "SECONDS",
     .help = format("wait up to this long for the board to answer again (default %g)", RestartSettings{}.waitSeconds)},
    {.option = Option::Off,
     .name = "--off",
     .value = "SECONDS",
     .help = format("keep the port off this long (default %g)", RestartSettings{}.offSeconds)},

    {.option = Option::Strict,
     .name = "--strict",
     .help = "the rules that only warn fail the check too (see the manual)"},
    {.option = Option::Verbose, .name = "--verbose", .help = "the text output lists every rule of the check"},
    {.option = Option::ListRules,
     .name = "--list-rules",
     .help = "print every rule with its section and severity (with --json as JSON), then exit",
     .instead = listRules},
    {.option = Option::Configure,
     .name = "--configure",
     .help = "also the rules that change the device's state, for a board of the lab's own (see the manual)"},

    {.option = Option::Count, .name = "--count", .value = "N", .help = "echo exchanges (default 1000)"},
    {.option = Option::Duration,
     .name = "--duration",
     .value = "SECONDS",
     .help = "echo exchanges for this long instead of --count",
     .excludes = {Option::Count}},
    {.option = Option::KeepGoing,
     .name = "--keep-going",
     .help = "count the failures instead of stopping at the first"},
    {.option = Option::Recover,
     .name = "--recover",
     .value = "reset|power-cycle",
     .help = "reset or power-cycle a board that stops answering, then go on",
     .needs = {Option::KeepGoing},
     .choices = {"reset", "power-cycle"}},
    {.option = Option::MaxRecoveries,
     .name = "--max-recoveries",
     .value = "N",
     .help = "fail the run when the board needs more recoveries than N (default " +
             std::to_string(DEFAULT_MAX_RECOVERIES) + ")",
     .needs = {Option::Recover}},
    {.option = Option::Seed, .name = "--seed", .value = "S", .help = "seed of the echo values (default a random one)"},
    {.option = Option::Interval,
     .name = "--interval",
     .value = "SECONDS",
     .help = "print the figures of every interval on standard error"},
    {.option = Option::JsonLines,
     .name = "--json-lines",
     .value = "FILE",
     .help = "write a JSON line per interval and a final one to FILE"},
    {.option = Option::Plot,
     .name = "--plot",
     .value = "FILE",
     .help = "draw the latency distribution and rate over time to FILE.svg"},

    {.option = Option::Json, .name = "--json", .help = "one JSON document on standard output instead of text"},
    {.option = Option::Junit, .name = "--junit", .value = "FILE", .help = "also write a JUnit XML report to FILE"},
    {.option = Option::Metrics, .name = "--metrics", .value = "FILE", .help = "also write Prometheus metrics to FILE"},
    {.option = Option::Capture,
     .name = "--capture",
     .value = "FILE",
     .help = "also write every control transfer to FILE.pcapng"},
};

// Searches by the option's value rather than using it as an index, so the rows need not follow the
// enum's order. The reference points into OPTIONS and stays valid as long as that table does.
const OptionRow& row(Option option)
{
    const auto found =
        std::find_if(OPTIONS.begin(), OPTIONS.end(), [&](const OptionRow& row) { return row.option == option; });
    // Reached when an Option was added to the enum but not to the table, which is a mistake in the
    // program and not in the command line. Without the throw, the return would dereference the end
    // iterator.
    if (found == OPTIONS.end())
        throw std::logic_error("an option without a row");
    return *found;
}

// Must stay below the option lists it joins: objects in one source file are initialised in the
// order they are defined, and join copies the lists at that moment. The table is built at
// start-up, so static initialisers in other source files cannot count on it being filled. The last
// four commands share runChecks and differ in their plan, where a check not named keeps its
// default. For echo, join gives 6 + 3 + 2 + 4 + 4 = 19 options, with Recover after KeepGoing.
const std::vector<CommandRow> COMMANDS = {
    {.name = "list",
     .help = "every device with the test device's IDs",
     .options = {Option::Json},
     .handler = listDevices},
    {.name = "reset",
     .help = "reset the board's USB port and wait for it",
     .options = {Option::Device, Option::Port, Option::ReturnWait, Option::Json},
     .handler = resetBoard},
    {.name = "power-cycle",
     .help = "switch the board's hub port off and on and wait for it",
     .options = {Option::Device, Option::Port, Option::ReturnWait, Option::Off, Option::Json},
     .handler = powerCycleBoard},
    {.name = "test",
     .help = "check, echo and status in one run",
     .options = join({SELECT, {Option::Strict, Option::Verbose}, ECHO_RUN, ECHO_FIGURES, OUTPUT}),
     .handler = runChecks,
     .plan = {.check = true, .echo = true, .status = true}},
    {.name = "echo",
     .help = "an echo run of random values",
     .options = join({SELECT, ECHO_RUN, {Option::Recover, Option::MaxRecoveries}, ECHO_FIGURES, OUTPUT}),
     .handler = runChecks,
     .plan = {.echo = true}},
    {.name = "status",
     .help = "the state byte and the tick counter",
     .options = join({SELECT, OUTPUT}),
     .handler = runChecks,
     .plan = {.status = true}},
    {.name = "check",
     .help = "descriptor conformance",
     .options = join({SELECT, {Option::Strict, Option::Verbose, Option::ListRules, Option::Configure}, OUTPUT}),
     .handler = runChecks,
     .plan = {.check = true}},
};

} // namespace vusbprobe
