// SPDX-License-Identifier: MIT
// The one encoding of a board's result between processes: a board's process of --all sends it,
// the parent reads it back. Every result struct has one field list in result_codec.cpp, the only
// place that knows the encoding.
#pragma once

#include <optional>
#include <string>

#include "results.h"

namespace vusbprobe {

// What a board's process sends: its result, and the errno of the first JSON line it could not
// write (0 when every line was written), which the parent's report must not lose.
struct BoardReport {
    BoardResult result;
    int linesError = 0;

    bool operator==(const BoardReport&) const = default;
};

std::string encodeBoardReport(const BoardReport& report);
// None for bytes that are not a whole report, e.g. those of a process that died while it wrote.
std::optional<BoardReport> decodeBoardReport(const std::string& bytes);

} // namespace vusbprobe
