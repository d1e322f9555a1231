// SPDX-License-Identifier: MIT
// The run in the Prometheus text exposition format, for node_exporter's textfile collector.
#pragma once

#include <cstdint>
#include <string>

#include "results.h"

namespace vusbprobe {

// The bounds of the latency histogram's cumulative buckets, in seconds, before +Inf.
inline constexpr double METRICS_LATENCY_BOUNDS[] = {0.00005, 0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01,
                                                    0.02,    0.05,   0.1,    0.2,    0.5,   1,     2,     5};

// What the run is known by in the metrics: the labels command and selector (how the board was
// chosen, e.g. "port 1-1"), so that the files of several jobs on one host never give the same
// series twice.
struct MetricsRun {
    std::string command;
    std::string selector;
    std::int64_t endedUnixSeconds = 0;
};

// The run's values as gauges, each board under its port (its node only when it has none), and
// the counters of every run that wrote the file: those of `previous`, the file's earlier content
// (empty for none), go on with this run's added. `error` says why no board was tested.
std::string metricsText(const RunResult& run, const std::string& error, const MetricsRun& labels,
                        const std::string& previous);

} // namespace vusbprobe
