// SPDX-License-Identifier: MIT
// The values of the options as the handlers use them: numbers, times and the board's selector,
// read once parsing is done. A bad value is a UsageError that names the option.
#pragma once

#include <cstdint>
#include <string>

#include "board/restart.h"
#include "board/selection.h"
#include "commands/command_table.h"
#include "exit_status.h"

namespace vusbprobe {

// A decimal number from `min` to `max`, by the project's rules for whole numbers.
std::uint64_t parseNumber(const std::string& text, std::uint64_t min, std::uint64_t max, const std::string& what);

// Seconds as a decimal number from 0 (excluded unless `zero` is allowed) to `max`.
double parseSeconds(const std::string& text, const std::string& option, double max, bool zero);

inline constexpr double MAX_WAIT_SECONDS = 86400;
inline constexpr double MAX_DURATION_SECONDS = 604800;

// The board the options select; `acceptOtherTexts` as in Selector.
Selector selector(const GivenOptions& given, bool acceptOtherTexts);

// How the board is brought back: by `method`, waiting as long as --wait says (by default as long
// as the restart's own default), a power cycle keeping the port off as long as --off says.
RestartSettings restartSettings(const GivenOptions& given, RestartMethod method);

} // namespace vusbprobe
