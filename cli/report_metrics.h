// SPDX-License-Identifier: MIT
// The run in the Prometheus text exposition format, for node_exporter's textfile collector.
#pragma once

#include <cstdint>
#include <string>

#include "runner.h"

namespace vusbprobe {

// The bounds of the latency histogram's cumulative buckets, in seconds, before +Inf.
inline constexpr double METRICS_LATENCY_BOUNDS[] = {0.00005, 0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01,
                                                    0.02,    0.05,   0.1,    0.2,    0.5,   1,     2,     5};

// Every board of `run` under the labels port, node and command, and the run under command and
// selector (how the board was chosen, e.g. "port 1-1"), so that the files of several runs on one
// host never give the same series twice; `error` says why no board was tested, and
// `unixSeconds` is when the run ended.
std::string metricsText(const RunResult& run, const std::string& error, const std::string& command,
                        const std::string& selector, std::int64_t unixSeconds);

} // namespace vusbprobe
