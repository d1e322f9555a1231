// SPDX-License-Identifier: MIT
// --all runs each board in a process of its own: libusb-0.1 writes one global error text on
// every failed transfer, so boards on threads of one process would race inside the library.
// The boards were selected, opened and locked before; each process runs its board's plan and
// hands the whole result back to the parent, which writes the reports.
#pragma once

#include <string>
#include <vector>

#include "runner.h"
#include "selection.h"

namespace vusbprobe {

// Runs plans[k] on selection.devices[k], all at once, and returns their results in that order.
// A signal that stops the run reaches every board's process.
std::vector<DeviceResult> runInBoardProcesses(const Selection& selection, const std::vector<Plan>& plans);

// A result as one board's process sends it and as the parent reads it back; the device itself
// is not in it, the parent has its own record.
std::string encodeResult(const DeviceResult& result);
DeviceResult decodeResult(const std::string& bytes, const vusbdevice_found& device);

} // namespace vusbprobe
