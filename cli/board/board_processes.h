// SPDX-License-Identifier: MIT
// --all runs each board in a process of its own: libusb-0.1 writes one global error text on
// every failed transfer, so boards on threads of one process would race inside the library.
// The parent only lists the boards; each process opens and locks its own board, holds no other
// board's descriptors, runs the board's plan and hands the whole result back to the parent, which
// writes the reports.
#pragma once

#include <functional>
#include <vector>

#include "board/selection.h"
#include "checks/runner.h"
#include "reports/interval_lines.h"

namespace vusbprobe {

// Called in a board's process once its board is open, before the plan runs, e.g. to set up the
// plan's recovery on that board.
using PrepareBoard = std::function<void(Plan& plan, OpenDevice& board)>;

// Runs plans[k] on boards[k], all at once, and returns their results in that order. A board its
// process cannot open or finds in use, and a process that ends without a result, give a result
// that says so (BoardResult::untested). A signal that stops the run reaches every board's
// process. The JSON lines that a process could not write are noted in `lines`. With
// `showProgress`, on a terminal, standard error has a line a board with its progress.
std::vector<DeviceResult> runInBoardProcesses(const std::vector<vusbdevice_found>& boards,
                                              const std::vector<Plan>& plans, const PrepareBoard& prepare,
                                              IntervalLines& lines, bool showProgress);

} // namespace vusbprobe
