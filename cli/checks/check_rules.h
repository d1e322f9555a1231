// SPDX-License-Identifier: MIT
// The conformance rules, each a row of one table: its name, section and severity, what it is
// applied to (a descriptor, a reply, or the exchange of requests it needs), when it applies, the
// check and the message. The requests are sent in runner_check.cpp, which hands what came back
// to `Rules::apply`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "checks/descriptors.h"
#include "checks/speed.h"
#include "results.h"

namespace vusbprobe::conformance {

// What a host asks for first, to learn bMaxPacketSize0.
constexpr int DEVICE_DESCRIPTOR_HEADER = 8;
// More than any device descriptor; the most a host asks for at once with a one-byte length.
constexpr int LONG_DEVICE_READ = 255;
// Above 255, with a low byte (9) below any configuration set's size: a firmware that keeps only
// that byte of wLength sends too little.
constexpr int LONG_CONFIGURATION_READ = 0x0100 + USB_DT_CONFIG_SIZE;

// What the rules are applied to.
enum Subject : std::uint64_t {
    DEVICE = 1ull << 0,
    LANGUAGES = 1ull << 1,     // string descriptor 0
    TEXT = 1ull << 2,          // any other string descriptor
    CONFIGURATION = 1ull << 3, // the configuration descriptor set, whole
    INTERFACE = 1ull << 4,
    ENDPOINT = 1ull << 5,
    DEVICE_STATUS = 1ull << 6,       // GET_STATUS to the device
    CONFIGURATION_VALUE = 1ull << 7, // GET_CONFIGURATION
    ALTERNATE = 1ull << 8,           // GET_INTERFACE
    INTERFACE_STATUS = 1ull << 9,
    ENDPOINT_STATUS = 1ull << 10,
    QUALIFIER = 1ull << 11,   // the device qualifier
    OTHER_SPEED = 1ull << 12, // the other-speed configuration set
    BOS = 1ull << 13,
    // The exchanges whose rules judge the transfers themselves.
    DEVICE_HEAD = 1ull << 14,        // the device descriptor's first 8 bytes
    DEVICE_LONG = 1ull << 15,        // the device descriptor asked for with a wLength of 255
    CONFIGURATION_HEAD = 1ull << 16, // the configuration set's first 9 bytes
    CONFIGURATION_LONG = 1ull << 17, // the configuration set asked for with a wLength above 255
    STRING_HEAD = 1ull << 18,        // the product string's first 2 bytes
    TEXT_INDEX = 1ull << 19,         // an iManufacturer, iProduct or iSerialNumber
    UNCONFIGURE = 1ull << 20,        // SET_CONFIGURATION(0), then GET_CONFIGURATION
    RECONFIGURE = 1ull << 21,        // SET_CONFIGURATION to the set's value, then GET_CONFIGURATION
    SETTING = 1ull << 22,            // SET_INTERFACE, then GET_INTERFACE
    HALT = 1ull << 23,               // SET_FEATURE(ENDPOINT_HALT), then GET_STATUS
    CLEAR_HALT = 1ull << 24,         // CLEAR_FEATURE(ENDPOINT_HALT), then GET_STATUS
    REMOTE_WAKEUP = 1ull << 25,      // SET_FEATURE(DEVICE_REMOTE_WAKEUP)
    // A request the device must stall, and the read of the device descriptor after it.
    REFUSED_INDEX = 1ull << 26, // a configuration beyond bNumConfigurations
    RECOVERED_INDEX = 1ull << 27,
    REFUSED_TYPE = 1ull << 28, // a descriptor type no standard assigns
    RECOVERED_TYPE = 1ull << 29,
    REFUSED_VENDOR = 1ull << 30, // a vendor request the device does not have
    RECOVERED_VENDOR = 1ull << 31,
};

// What a rule sees. For a descriptor inside the configuration set (or a reply that refers to it):
// the set, its walk and where in it the descriptor starts.
struct Seen {
    Bytes bytes;       // the descriptor, or the reply to the request
    int received = 0;  // the transfer's result: the bytes, or -errno
    std::string error; // its text, when it failed
    std::optional<Speed> speed;
    const Bytes* configuration = nullptr;
    const SetLayout* layout = nullptr;
    int at = 0;
    // For the configuration set and its interfaces: what a longer read returned.
    const Bytes* longer = nullptr;
    int interface = -1;               // the interface a GET_INTERFACE or SET_INTERFACE asked about
    int alternate = -1;               // the alternate setting asked for, or an endpoint's interface's
    int value = 0;                    // the configuration asked for, or a text's string index
    int sent = 0;                     // the result of the host-to-device request the reply follows
    const Reply* reference = nullptr; // what the reply must be the same as
};

// What the device returned for one request, as a rule sees it.
Seen seenOf(const Bytes& bytes, int received, const std::string& error, std::optional<Speed> speed);
Seen seenOf(const Reply& reply, std::optional<Speed> speed);

// Collects the rules as they are applied, each under a name no other has.
class Rules {
public:
    explicit Rules(CheckResult& result) : result_(result) {}

    // Applies the rules of one subject under `prefix`: where the subject has a rule "PREFIX.read",
    // a failed transfer is that rule failed and no other; a rule that needs the speed is not run
    // when the host does not know it. False when a rule or the read failed.
    bool apply(const std::string& prefix, Subject subject, const Seen& seen);
    // The rules of a subject the check could not ask about, and why.
    void skip(const std::string& prefix, Subject subject, const std::string& why);
    // `name`, or with "_2", "_3", ... for the second and later descriptors of the same name.
    std::string unique(const std::string& name);

private:
    void add(const std::string& name, const char* section, Severity severity, bool passed, const std::string& detail,
             const std::vector<unsigned char>& bytes);
    void notRun(const std::string& name, const char* section, Severity severity, const std::string& why);

    CheckResult& result_;
    std::map<std::string, int> names_;
};

} // namespace vusbprobe::conformance
