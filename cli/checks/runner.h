// SPDX-License-Identifier: MIT
// What vusbprobe does with one device: the plan of checks, run in order on an open board.
#pragma once

#include <string>
#include <vector>

#include "checks/runner_echo.h"
#include "results.h"
#include "vusbdevice.h"

namespace vusbprobe {

// What to do with each device, in this order: check, echo, status.
struct Plan {
    bool check = false;
    bool echo = false;
    bool status = false;
    bool strict = false; // the check's warnings fail it
    EchoSettings echoSettings = {};
    bool verbose = false;   // the check's text verdict lists every rule
    bool configure = false; // the check's rules that change the device's state
    // The file that the board's control transfers are recorded to (CaptureReport::boardFile)
    // while the plan runs; -1 for none.
    int captureFd = -1;
};

// The names of the checks the plan runs on a test device, in order: "check", "echo", "status".
std::vector<std::string> checkNames(const Plan& plan);

// Why an open device is not the test device, from its texts, e.g. "product text \"Other\" instead
// of \"Trevanko\""; empty for the test device.
std::string identityProblem(const vusbdevice_found& device);

// Runs the plan on an open device. A device whose texts are not the test device's (one that a
// selector named) only gets the check. After a signal (stopSignal()) no further check starts.
DeviceResult runDevice(const vusbdevice_found& device, usb_dev_handle* handle, const Plan& plan);

} // namespace vusbprobe
