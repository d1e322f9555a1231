// SPDX-License-Identifier: MIT
// The handlers of the command table, one file per command or family: list.cpp, restart.cpp and
// runs.cpp.
#pragma once

namespace vusbprobe {

// Of command_table.h, whose table names these handlers.
struct CommandRow;
class GivenOptions;

// `list`: every device with the test device's IDs.
int listDevices(const CommandRow& command, const GivenOptions& given);

// `reset` and `power-cycle`: the board brought back, and waited for.
int resetBoard(const CommandRow& command, const GivenOptions& given);
int powerCycleBoard(const CommandRow& command, const GivenOptions& given);

// `test`, `echo`, `status` and `check`: the command's plan, run on the boards selected.
int runChecks(const CommandRow& command, const GivenOptions& given);

// `check --list-rules`: needs no board.
int listRules(const CommandRow& command, const GivenOptions& given);

} // namespace vusbprobe
