// SPDX-License-Identifier: MIT
// The descriptor check: the conformance rules on what the device returns to the standard requests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "checks/speed.h"
#include "results.h"
#include "vusbdevice.h"

namespace vusbprobe {

// "1.5", "12", "480", "5000" and faster as a speed; empty for anything else.
std::optional<Speed> speedFromSysfs(const std::string& text);

// The rules on descriptor bytes as a device returned them; `received` is the transfer's result.
void checkDeviceDescriptor(const unsigned char* bytes, int received, const std::string& error, CheckResult& result,
                           std::optional<Speed> speed = {});
void checkLanguages(const unsigned char* bytes, int received, const std::string& error, CheckResult& result);
void checkString(const std::string& which, const unsigned char* bytes, int received, const std::string& error,
                 CheckResult& result);
// The configuration descriptor set as returned whole: the configuration's own rules, then each
// interface's and each endpoint's.
void checkConfiguration(const unsigned char* bytes, int received, const std::string& error, CheckResult& result,
                        std::optional<Speed> speed = {});

struct CheckSettings {
    std::optional<Speed> speed; // empty when the host does not know it
    bool strict = false;        // warnings fail the check
    bool verbose = false;       // the text verdict lists every rule
    bool configure = false;     // also the rules that set the configuration, interfaces and halts
};

// Reads the device, configuration and string descriptors, asks for the device's status and
// configuration and for what it must refuse, and applies every rule. Without `configure` it sends
// nothing that changes the device's state: only GET_DESCRIPTOR, GET_STATUS, GET_CONFIGURATION,
// GET_INTERFACE and one vendor request the device does not have, all device-to-host.
CheckResult checkDescriptors(usb_dev_handle* handle, const CheckSettings& settings);

} // namespace vusbprobe
