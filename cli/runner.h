// SPDX-License-Identifier: MIT
// What vusbprobe does with one device: the echo run, the status query and the descriptor check,
// each with a result structure that the output formats only read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vusbdevice.h"

namespace vusbprobe {

// The first bad exchange of an echo run, with what the window reports about it.
struct EchoFailure {
    unsigned exchange = 0;  // counted from 0
    unsigned value = 0;     // the value sent
    int received = 0;       // bytes received, or libusb's negative code
    int fault = VUSBDEVICE_ECHO_OK;  // VUSBDEVICE_ECHO_*
    unsigned char reply[VUSBDEVICE_ECHO_REPLY_MIN] = {};
    std::string error;      // the library's text when the transfer failed

    // One line, e.g. "received 0x3412 instead of 0x1234 in exchange 3".
    std::string verdict() const;
};

struct EchoResult {
    unsigned count = 0;      // exchanges asked for
    unsigned exchanges = 0;  // exchanges made
    unsigned failures = 0;
    std::optional<EchoFailure> firstFailure;
    bool passed() const { return failures == 0 && exchanges == count; }
};

struct EchoSettings {
    unsigned count = 1000;
    std::uint32_t seed = 0;
    // Called after every exchange with the number done so far; may be empty.
    std::function<void(unsigned done, unsigned count)> progress;
};

// The value of every exchange comes from the seed alone: the same seed sends the same values with
// any build, as the standard fixes mt19937's sequence.
class EchoValues {
public:
    explicit EchoValues(std::uint32_t seed) : generator_(seed) {}
    unsigned next() { return static_cast<unsigned>(generator_() >> 16); }

private:
    std::mt19937 generator_;
};

// Sends CMD_ECHO `count` times with values drawn from the seed; stops at the first bad exchange.
EchoResult runEcho(usb_dev_handle* handle, const EchoSettings& settings);

struct StatusResult {
    bool passed = false;
    int received = 0;  // bytes, or libusb's negative code
    unsigned state = 0;
    std::uint64_t jiffies = 0;
    std::string error;  // why it failed
};

StatusResult readStatus(usb_dev_handle* handle);

// One conformance rule applied to one descriptor.
struct Rule {
    std::string name;    // stable, e.g. "string0.langid"
    bool passed = false;
    std::string detail;  // what was found, for a failed rule
    std::vector<unsigned char> bytes;  // the offending descriptor as returned
};

struct CheckResult {
    std::vector<Rule> rules;
    bool passed() const;
    std::vector<const Rule*> failed() const;
};

// The rules on descriptor bytes as a device returned them; `received` is the transfer's result.
void checkDeviceDescriptor(const unsigned char* bytes, int received, const std::string& error, CheckResult& result);
void checkLanguages(const unsigned char* bytes, int received, const std::string& error, CheckResult& result);
void checkString(const std::string& which, const unsigned char* bytes, int received, const std::string& error,
                 CheckResult& result);

// Reads the device descriptor, string descriptor 0 and the three texts' descriptors and applies
// every rule.
CheckResult checkDescriptors(usb_dev_handle* handle);

// Everything vusbprobe found out about one device; a check that was not run is empty.
struct DeviceResult {
    vusbdevice_found device;
    std::optional<CheckResult> check;
    std::optional<EchoResult> echo;
    std::optional<StatusResult> status;
    std::string notRun;  // why echo and status were left out, if they were
    bool passed() const;
};

// What to do with each device, in this order: check, echo, status.
struct Plan {
    bool check = false;
    bool echo = false;
    bool status = false;
    EchoSettings echoSettings;
};

// Runs the plan on an open device. A device whose texts are not the test device's (one that a
// selector named) only gets the check.
DeviceResult runDevice(const vusbdevice_found& device, usb_dev_handle* handle, const Plan& plan);

struct RunResult {
    std::uint32_t seed = 0;
    std::vector<DeviceResult> devices;
    bool passed() const;
};

} // namespace vusbprobe
