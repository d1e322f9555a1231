// SPDX-License-Identifier: MIT
// vusbprobe's commands and their options, in one table: the names and help the parser is built
// from, each command's plan and the handler that runs it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "checks/runner.h"

namespace vusbprobe {

// Every option of every command.
enum class Option {
    // which board
    Device,
    Port,
    All,
    Expect,
    Wait,
    Replacing,
    // the board's way back
    ReturnWait,
    Off,
    // the check
    Strict,
    Verbose,
    ListRules,
    Configure,
    // the echo run
    Count,
    Duration,
    KeepGoing,
    Recover,
    MaxRecoveries,
    Seed,
    Interval,
    JsonLines,
    Plot,
    // the reports
    Json,
    Junit,
    Metrics,
    Capture, // the last, for OPTION_COUNT
};
inline constexpr std::size_t OPTION_COUNT = static_cast<std::size_t>(Option::Capture) + 1;

struct CommandRow;
class GivenOptions;

// Runs a command once its command line is parsed; returns the exit status, or throws StatusError.
using Handler = int (*)(const CommandRow& command, const GivenOptions& given);

struct OptionRow {
    Option option;
    const char* name;
    const char* value = nullptr; // the value's name in the help, such as "FILE"; null for a flag
    std::string help;
    // Options the command cannot be given with this one, of those registered before it.
    std::vector<Option> excludes = {};
    // Options that must be given with this one.
    std::vector<Option> needs = {};
    std::vector<std::string> choices = {}; // the only values taken, when not empty
    // A flag that does this instead of the command, like --help.
    Handler instead = nullptr;
};

// One row for each Option.
extern const std::vector<OptionRow> OPTIONS;

const OptionRow& row(Option option);

struct CommandRow {
    const char* name;
    const char* help;
    std::vector<Option> options; // in the help's order
    Handler handler;
    Plan plan = {}; // the checks a run does
};

// In the help's order.
extern const std::vector<CommandRow> COMMANDS;

// The options a command line gave, with their values as typed: the handlers read numbers and
// names from them, naming the option in what they say about a bad one.
class GivenOptions {
public:
    // Where the parser puts the option's value.
    std::string& storage(Option option) { return values_[option]; }
    bool& flagStorage(Option option) { return flags_[option]; }
    void setGiven(Option option) { given_.insert(option); }

    bool has(Option option) const { return given_.count(option) > 0; }
    // The value given, if any.
    std::optional<std::string> value(Option option) const
    {
        return has(option) ? std::optional(values_.at(option)) : std::nullopt;
    }
    bool flag(Option option) const { return has(option) && flags_.at(option); }

private:
    std::map<Option, std::string> values_;
    std::map<Option, bool> flags_;
    std::set<Option> given_;
};

} // namespace vusbprobe
