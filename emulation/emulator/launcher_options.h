// SPDX-License-Identifier: MIT
// usb-emulator's command line: what it asks for, read from the launcher's one option table.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "emulator.h"

namespace testdevice {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One emulated device as its options describe it.
struct DeviceSetup {
    int bus = 1;
    std::chrono::microseconds latency{0};
    Identity identity = Identity::expected();
    std::vector<std::function<void(Firmware&)>> settings;
    // Settings of where and when the device is, applied once it is added.
    std::vector<std::function<void(Emulator&, int device)>> presence;
};

struct LauncherCommandLine {
    bool help = false;
    bool version = false;
    bool share = false;
    bool noDevice = false;
    bool deviceOptionsSeen = false;
    std::optional<std::string> logFile;
    std::vector<DeviceSetup> devices{1};
    std::vector<std::string> program;
};

// One --fault value, "N:KIND[:VALUE]": the vendor exchange N and how the device misbehaves there.
std::pair<unsigned, Fault> parseFault(const std::string& text);

// Reads argv; throws UsageError for a command line it cannot take.
LauncherCommandLine parseLauncherCommandLine(int argc, char** argv);

// The --help text, from the option table.
std::string launcherUsage();

// Gives `emulator` the devices `line` describes, shared with other users when it says so: what
// usb-emulator serves its program. Before the emulator starts serving.
void setUpEmulator(Emulator& emulator, const LauncherCommandLine& line);

} // namespace testdevice
