// SPDX-License-Identifier: MIT
// vusbprobe: the test device's checks from the command line, for CI jobs and test labs. This file
// builds the parser from the command table, parses and dispatches; the commands are in commands/.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_table.h"
#include "exit_status.h"
#include "interruption.h"
#include "reports/report_file.h"
#include "texts.h"
#include "vusbdevice.h"

namespace {

using namespace vusbprobe;

// A command of the parser, with the options the table gives it.
struct ParsedCommand {
    const CommandRow* row;
    CLI::App* app;
    std::vector<std::pair<Option, CLI::Option*>> options;
};

// The command's subcommand of `app`, its options bound to `given`. An option excludes or needs
// only those the command has, all of them registered before it (CLI11 keeps both ways).
ParsedCommand addCommand(CLI::App& app, const CommandRow& command, GivenOptions& given)
{
    ParsedCommand parsed{&command, app.add_subcommand(command.name, command.help), {}};
    const auto registered = [&](Option option) -> CLI::Option* {
        for (const auto& [other, cliOption] : parsed.options)
            if (other == option)
                return cliOption;
        return nullptr;
    };
    for (const Option option : command.options) {
        const OptionRow& described = row(option);
        CLI::Option* cliOption = described.value
                                     ? parsed.app->add_option(described.name, given.storage(option), described.help)
                                           ->type_name(described.value)
                                     : parsed.app->add_flag(described.name, given.flagStorage(option), described.help);
        if (!described.choices.empty())
            cliOption->check(CLI::IsMember(described.choices));
        for (const Option other : described.excludes)
            if (CLI::Option* excluded = registered(other))
                cliOption->excludes(excluded);
        for (const Option other : described.needs)
            if (CLI::Option* needed = registered(other))
                cliOption->needs(needed);
        parsed.options.emplace_back(option, cliOption);
    }
    return parsed;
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
                throw UsageError(option->get_name() + " takes a file name, not '" + value + "' (write ./" + value +
                                 " for a file whose name starts with '-')");
        }
    }
}

// Runs the command that was parsed: a flag that takes the command's place, or its handler once
// its values are known to be given as meant.
int dispatch(const ParsedCommand& command, GivenOptions& given)
{
    for (const auto& [option, cliOption] : command.options) {
        if (cliOption->count() > 0)
            given.setGiven(option);
    }
    for (const auto& [option, cliOption] : command.options) {
        if (row(option).instead && given.has(option))
            return row(option).instead(*command.row, given);
    }
    checkGivenValues(*command.app);
    return command.row->handler(*command.row, given);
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
    GivenOptions given;
    std::vector<ParsedCommand> commands;
    for (const CommandRow& command : COMMANDS) {
        commands.push_back(addCommand(app, command, given));
        commands.back().app->set_version_flag("--version", version);
    }

    // CLI11 would only say that a command is missing.
    const auto known = [&](const std::string& name) {
        return std::any_of(COMMANDS.begin(), COMMANDS.end(), [&](const CommandRow& row) { return name == row.name; });
    };
    if (argc > 1 && argv[1][0] != '-' && !known(argv[1])) {
        std::string names;
        for (const CommandRow& command : COMMANDS)
            names += (names.empty() ? "" : ", ") + std::string(command.name);
        std::cerr << "vusbprobe: unknown command '" << printable(argv[1]) << "' (" << names << ")\n";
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
        const auto parsed = std::find_if(commands.begin(), commands.end(),
                                         [](const ParsedCommand& command) { return command.app->parsed(); });
        status = dispatch(*parsed, given);
    } catch (const StatusError& error) {
        // Made of what was typed or found: shown as device texts are.
        std::cerr << "vusbprobe: " << printable(error.what()) << '\n';
        status = error.status;
    } catch (const std::exception& error) {
        // The runner's own trouble (a failed fork, no memory), never the firmware's.
        std::cerr << "vusbprobe: " << printable(error.what()) << '\n';
        status = EXIT_HOST;
    } catch (...) {
        std::cerr << "vusbprobe: an unexpected error\n";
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
