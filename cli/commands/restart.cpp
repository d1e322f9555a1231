// SPDX-License-Identifier: MIT
#include <iostream>

#include "board/restart.h"
#include "commands/command_table.h"
#include "commands/handlers.h"
#include "commands/option_values.h"

namespace vusbprobe {

namespace {

int restartBoard(const GivenOptions& given, RestartMethod method)
{
    const RestartSettings settings = restartSettings(given, method);
    // The board that is not there yet is waited for as long as its return.
    Selector select = selector(given, false);
    select.waitSeconds = settings.waitSeconds;
    return restartCommand(select, settings, given.flag(Option::Json), std::cout);
}

} // namespace

int resetBoard(const CommandRow&, const GivenOptions& given)
{
    return restartBoard(given, RestartMethod::Reset);
}

int powerCycleBoard(const CommandRow&, const GivenOptions& given)
{
    return restartBoard(given, RestartMethod::PowerCycle);
}

} // namespace vusbprobe
