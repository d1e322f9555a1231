// SPDX-License-Identifier: MIT
// The latency plot of --plot: per board, latency against percentile and the rate over time.
#pragma once

#include <string>

#include "results.h"

namespace vusbprobe {

// An SVG document with one block per board that made an echo run.
std::string plotSvg(const RunResult& run, const std::string& command);

} // namespace vusbprobe
