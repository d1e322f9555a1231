// SPDX-License-Identifier: MIT
#include "launcher_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <variant>

#include "number_text.h"

namespace testdevice {

namespace {

// Printed as it stands, line breaks included. It ends with a newline, so the "\nOptions:\n" that
// launcherUsage() adds leaves one blank line between them.
constexpr const char* INTRODUCTION = R"(Usage: usb-emulator [OPTIONS] -- PROGRAM [ARGS...]

Runs PROGRAM against emulated test devices: umockdev's preload library stands in for the
kernel, so PROGRAM's libusb finds the devices at /dev/bus/usb/BBB/DDD and every request is
answered by the test device's firmware model. PROGRAM keeps the caller's environment
(DISPLAY, ...). SIGINT, SIGTERM and SIGHUP are passed on to PROGRAM; usb-emulator waits for it
to end, then removes the emulated devices. Exits with PROGRAM's exit status (128 + N when
signal N killed it), 2 for a bad command line, 126 when PROGRAM cannot be executed, 127 when
it does not exist.

Without device options there is one correct device on bus 1.
)";

// The line break right after the opening parenthesis is part of the text and sets it off from the
// table of fault kinds above it.
constexpr const char* CLOSING = R"(
Numbers are decimal, or hexadecimal after 0x (010 and +10 are errors, not 8 and 10); ERRNO is a
number or a name such as EPIPE, ETIMEDOUT, ENODEV. An option's value follows it as the next
argument or after "=": "--bus 2" or "--bus=2".

Examples:
  usb-emulator -- ./main
  usb-emulator --fault 3:swapped --log requests.log -- ./main
  usb-emulator --latency 1000 --fault-every 9:10:short -- ./main
  usb-emulator --product Other --device --bus 2 -- ./formprobe
)";

// A number in the project's one syntax: decimal, or hexadecimal after "0x".
std::uint64_t parseNumber(const std::string& text, std::uint64_t min, std::uint64_t max, const std::string& what)
{
    // Both limits are inclusive. Callers cast the result to narrower types without another check,
    // so max has to fit the type the caller casts to.
    const auto value = vusbdevice::parseWholeNumber(text, min, max, vusbdevice::NumberBases::DecimalOrHex);
    if (!value)
        throw UsageError(what + " must be a number from " + std::to_string(min) + " to " + std::to_string(max) +
                         " (decimal, or hexadecimal after 0x), not \"" + text + "\"");
    return *value;
}

int parseErrno(const std::string& text)
{
    // A leading digit decides for the number form, so "32" and "0x20" both give 32. 0 is refused,
    // as it would mean no error. The result is positive in both forms.
    if (!text.empty() && text[0] >= '0' && text[0] <= '9')
        return static_cast<int>(parseNumber(text, 1, 4095, "an errno"));
    // Searches by asking the C library for the name of each number in turn, over the same 1 to
    // 4095 that the numeric form allows. Numbers without a name give null and are passed over.
    for (int error = 1; error < 4096; ++error) {
        const char* name = strerrorname_np(error);
        if (name && text == name)
            return error;
    }
    throw UsageError("unknown errno name \"" + text + "\"");
}

std::vector<std::string> split(const std::string& text, char separator)
{
    // Empty parts are kept and there is at least one part, even for empty text: "3:short" gives
    // "3" and "short", while "3:" gives "3" and "". Callers can therefore check the shape by
    // counting parts.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

// The ways a device misbehaves in one exchange, as --fault and its kin name them.
struct FaultKind {
    // The word after the exchange number on the command line; parseFault() compares it exactly,
    // and the help prints it.
    const char* name;
    Fault::Kind kind;
    // Says whether the part after the second colon is refused, allowed or demanded. parseFault()
    // enforces it, and launcherUsage() shows it as nothing, "[:N]" or ":N".
    enum { None, Optional, Required } value;
    const char* valueName;
    // Largest number accepted as the value. It has no effect for TransferError, whose value goes
    // through parseErrno(), nor for kinds that take no value.
    std::uint64_t max;
    const char* help;
};

// parseFault(), its error message and the help all read this table, so a kind added here is known
// to all three, and the order here is the order they show.
constexpr FaultKind FAULT_KINDS[] = {
    {"short", Fault::Kind::ShortReply, FaultKind::Optional, "N", 0xffff, "only N bytes of the reply (default 0)"},
    {"command", Fault::Kind::WrongCommand, FaultKind::Required, "B", 0xff, "reply byte 0, the command, is B"},
    {"return", Fault::Kind::WrongReturn, FaultKind::Required, "B", 0xff, "reply byte 1, the return code, is B"},
    {"echo", Fault::Kind::WrongEcho, FaultKind::Required, "V", 0xffff, "echoes V instead of the value sent"},
    {"swapped", Fault::Kind::SwappedEcho, FaultKind::None, "", 0, "echoes the value high byte first"},
    {"error", Fault::Kind::TransferError, FaultKind::Optional, "ERRNO", 0,
     "the transfer fails with ERRNO (default EPIPE)"},
    {"silent", Fault::Kind::Silent, FaultKind::None, "", 0,
     "no answer: fails with ETIMEDOUT once the caller's time-out has passed"},
};

} // namespace

// "N:KIND[:VALUE]"
std::pair<unsigned, Fault> parseFault(const std::string& text)
{
    // Gives the exchange number and the fault: "3:command:0x41" becomes exchange 3 and
    // WrongCommand with value 65. --fault-every reuses it with a period in place of the exchange
    // number.
    const auto parts = split(text, ':');
    if (parts.size() < 2 || parts.size() > 3)
        throw UsageError("a fault is N:KIND[:VALUE], not \"" + text + "\"");
    const auto exchange = static_cast<unsigned>(parseNumber(parts[0], 0, 0xffffffff, "the exchange"));
    const std::string& kind = parts[1];
    // Keeps "3:short", which has no value and takes the default, apart from "3:short:", which has
    // an empty one that is then parsed as a number.
    const std::optional<std::string> value = parts.size() == 3 ? std::optional(parts[2]) : std::nullopt;
    for (const FaultKind& info : FAULT_KINDS) {
        if (kind != info.name)
            continue;
        if (info.value == FaultKind::None && value)
            throw UsageError("the fault " + kind + " takes no value");
        if (info.value == FaultKind::Required && !value)
            throw UsageError("the fault " + kind + " needs a value: N:" + kind + ":VALUE");
        // The 0 stays for kinds without a value and is the default of "short", which then sends no
        // byte of the reply.
        Fault fault{info.kind, 0};
        // The value is an errno here, so names work as well as numbers: "5:error:ENODEV" and plain
        // "5:error", which means EPIPE.
        if (info.kind == Fault::Kind::TransferError)
            fault.value = value ? parseErrno(*value) : EPIPE;
        else if (value)
            fault.value = static_cast<int>(parseNumber(*value, 0, info.max, "the value of " + kind));
        return {exchange, fault};
    }
    // Reached only when no row matched, since a matching row returns or throws inside the loop.
    std::string names;
    for (const FaultKind& info : FAULT_KINDS)
        names += std::string(names.empty() ? "" : ", ") + info.name;
    throw UsageError("unknown fault kind \"" + kind + "\" (" + names + ")");
}

namespace {

// Cuts at the first colon only and leaves later ones in the second half, which lets
// --descriptor-byte split its three parts with two calls. shape is used for the error message
// alone.
std::pair<std::string, std::string> splitPair(const std::string& text, const std::string& shape)
{
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        throw UsageError("expected " + shape + ", not \"" + text + "\"");
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// Pairs of hex digits, e.g. "0603410042"; empty for no bytes.
std::vector<unsigned char> parseHexBytes(const std::string& text, const std::string& what, std::size_t max)
{
    const UsageError notHex(what + " are pairs of hex digits, not \"" + text + "\"");
    // Checked before the loop so that substr(i, 2) yields two characters each time.
    if (text.size() % 2 != 0)
        throw notHex;
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // The "0x" makes the shared number parser read the pair as hex: "42" becomes "0x42", which
        // is 66, not forty-two.
        const auto byte = vusbdevice::parseWholeNumber("0x" + text.substr(i, 2), 0, 0xff,
                                                       vusbdevice::NumberBases::DecimalOrHex);
        if (!byte)
            throw notHex;
        bytes.push_back(static_cast<unsigned char>(*byte));
    }
    // The length is checked last, so text that is both too long and not hex is reported as not
    // hex.
    if (bytes.size() > max)
        throw UsageError(what + " are at most " + std::to_string(max) + " bytes");
    return bytes;
}

// The requests a correct device stalls, as --no-stall and its kin name them.
Refusal parseRefusal(const std::string& text, const std::string& option)
{
    // Matches the whole word, case included. option is passed in because four options share this
    // function and the message has to name the one that was used.
    if (text == "vendor")
        return Refusal::VendorRequest;
    if (text == "descriptor")
        return Refusal::DescriptorType;
    throw UsageError(option + " takes vendor or descriptor, not \"" + text + "\"");
}

// "TYPE:REQUEST", each a number.
std::pair<std::uint8_t, std::uint8_t> parseRequest(const std::string& text, const std::string& shape)
{
    // shape is the full form of the calling option, so the message for a missing colon shows what
    // the user should have typed, not just this part of it.
    const auto [type, request] = splitPair(text, shape);
    return {static_cast<std::uint8_t>(parseNumber(type, 0, 0xff, "bmRequestType")),
            static_cast<std::uint8_t>(parseNumber(request, 0, 0xff, "bRequest"))};
}

std::chrono::milliseconds parseDelay(const std::string& text, std::uint64_t min, const std::string& what)
{
    // The upper limit is 24 hours in milliseconds. The minimum is left to the caller: --node-mode
    // asks for at least 1, the others accept 0.
    return std::chrono::milliseconds(parseNumber(text, min, 86400000, what));
}

// Parses at once, so a bad fault is reported while the command line is read, but only queues the
// call: the Firmware does not exist until setUpEmulator() runs. The closure holds copies because
// the parsed values are gone by then.
void addFault(DeviceSetup& device, const std::string& value, bool onward)
{
    // Named copies: clang 14 cannot capture structured bindings.
    const auto parsed = parseFault(value);
    const unsigned exchange = parsed.first;
    const Fault fault = parsed.second;
    if (onward)
        device.settings.push_back([=](Firmware& f) { f.faultFrom(exchange, fault); });
    else
        device.settings.push_back([=](Firmware& f) { f.faultAt(exchange, fault); });
}

// What an option sets: the launcher's own settings, or those of the device of the last --device.
using SetsLauncher = void (*)(LauncherCommandLine&, const std::string& value);
using SetsDevice = void (*)(DeviceSetup&, const std::string& value);

// One row describes an option completely: parseLauncherCommandLine() registers it with CLI11 and
// launcherUsage() prints it, so a new option needs no change in either.
struct OptionRow {
    const char* names;  // as CLI11 takes them: "-h,--help"
    const char* value;  // the value's name in the help; null for a flag
    const char* help;   // lines after the first start with '\n'
    // The alternative held decides two things: whether the function gets the whole command line or
    // the last device, and under which heading the help lists the option. The + before each lambda
    // below makes it a plain function pointer.
    std::variant<SetsLauncher, SetsDevice> sets;
};

// The help lists the rows of each group in this order. Handlers throw UsageError for a bad value
// and otherwise only store settings; no emulator is touched until setUpEmulator().
const OptionRow OPTIONS[] = {
    {"--log", "FILE",
     "write every open, read, control transfer, port reset and close the\n"
     "devices see to FILE as it happens, one a line: \"DEVICE CLIENT open\",\n"
     "\"DEVICE CLIENT read BYTES\", \"DEVICE CLIENT control TYPE REQUEST VALUE\n"
     "INDEX LENGTH TIMEOUT RESULT\", \"DEVICE CLIENT reset RESULT\", \"DEVICE CLIENT close\"",
     +[](LauncherCommandLine& line, const std::string& value) {
         // A forgotten file name must not turn "--" or the next option into one.
         if (value.empty() || value[0] == '-')
             throw UsageError("--log needs a file name, not \"" + value + "\" (write ./" + value +
                              " for a file whose name starts with -)");
         // Only the name is kept, and a later --log replaces it.
         line.logFile = value;
     }},
    {"--no-device", nullptr, "no device at all",
     +[](LauncherCommandLine& line, const std::string&) { line.noDevice = true; }},
    {"--share", nullptr,
     "let PROGRAM run as another user (e.g. through setpriv) reach the\n"
     "devices; their nodes get mode 0666 unless --node-mode says otherwise,\n"
     "and their hub ports' disable attributes mode 0666",
     +[](LauncherCommandLine& line, const std::string&) { line.share = true; }},
    {"--device", nullptr,
     "start another device; the device options after it apply to it\n"
     "(device options before any --device apply to a first device, so\n"
     "\"--device --device\" and \"--bus 1 --device\" are both two devices)",
     +[](LauncherCommandLine& line, const std::string&) {
         // The first --device names the implicit device unless options have set it up already.
         if (line.deviceOptionsSeen)
             line.devices.emplace_back();
         // Set after the test above, so the first --device merely claims the device that is
         // already in the list and the next one appends. Device options set the same flag in the
         // parser, which is why "--bus 1 --device" appends at once.
         line.deviceOptionsSeen = true;
     }},
    {"-h,--help", nullptr, "show this text", +[](LauncherCommandLine& line, const std::string&) { line.help = true; }},
    {"--version", nullptr, "show the version",
     +[](LauncherCommandLine& line, const std::string&) { line.version = true; }},

    {"--bus", "N", "bus number, 1 to 255 (default 1)",
     +[](DeviceSetup& device, const std::string& value) {
         // Stored as a plain field, as are the identity and the latency, so the last of several
         // --bus for one device counts. Options that push a closure instead pile up and are
         // applied in the order given.
         device.bus = static_cast<int>(parseNumber(value, 1, 255, "--bus"));
     }},
    {"--vendor-id", "ID", "idVendor, e.g. 0x16c0 (default the test device's)",
     +[](DeviceSetup& device, const std::string& value) {
         device.identity.vendorId = static_cast<std::uint16_t>(parseNumber(value, 0, 0xffff, "--vendor-id"));
     }},
    {"--product-id", "ID", "idProduct, e.g. 0x05dc (default the test device's)",
     +[](DeviceSetup& device, const std::string& value) {
         device.identity.productId = static_cast<std::uint16_t>(parseNumber(value, 0, 0xffff, "--product-id"));
     }},
    {"--manufacturer", "TEXT", "manufacturer text (default the one the programs look for)",
     +[](DeviceSetup& device, const std::string& value) { device.identity.manufacturer = value; }},
    {"--product", "TEXT", "product text (default the one the programs look for)",
     +[](DeviceSetup& device, const std::string& value) { device.identity.product = value; }},
    {"--serial", "TEXT", "serial-number text (default the one the programs look for)",
     +[](DeviceSetup& device, const std::string& value) { device.identity.serial = value; }},
    {"--fault", "N:KIND[:VALUE]",
     "misbehave in vendor exchange N (CMD_ECHO or CMD_STATUS, from 0);\n"
     "several faults of one exchange add up, e.g. a wrong command and return",
     +[](DeviceSetup& device, const std::string& value) { addFault(device, value, false); }},
    {"--fault-from", "N:KIND[:VALUE]", "misbehave in vendor exchange N and every later one",
     +[](DeviceSetup& device, const std::string& value) { addFault(device, value, true); }},
    {"--fault-every", "N:K:KIND[:VALUE]",
     "misbehave in vendor exchange N and every K-th after it: N, N+K, N+2K, ...\n"
     "(--fault wins over the other two; of those, the one given last)",
     +[](DeviceSetup& device, const std::string& value) {
         // N:K:KIND[:VALUE] is N followed by a fault at exchange K.
         const auto parts = split(value, ':').size();
         // Counted here although parseFault() counts too, because its message would describe
         // N:KIND[:VALUE] and leave out the period.
         if (parts < 3 || parts > 4)
             throw UsageError("a periodic fault is N:K:KIND[:VALUE], not \"" + value + "\"");
         const auto colon = value.find(':');
         const auto first = static_cast<unsigned>(parseNumber(value.substr(0, colon), 0, 0xffffffff, "the exchange"));
         // For "9:10:short" the first number is 9 and parseFault() gets "10:short", whose
         // "exchange" 10 is the period. The fault then hits exchanges 9, 19, 29 and so on.
         const auto parsed = parseFault(value.substr(colon + 1));
         const unsigned period = parsed.first;
         const Fault fault = parsed.second;
         // parseFault() accepts 0, which is a valid exchange number but not a valid period.
         if (period == 0)
             throw UsageError("a periodic fault comes back every 1 or more exchanges, not every 0");
         device.settings.push_back([=](Firmware& f) { f.faultEvery(first, period, fault); });
     }},
    {"--vanish-after", "N",
     "the device is gone after N vendor exchanges: every later transfer\n"
     "fails with ENODEV",
     +[](DeviceSetup& device, const std::string& value) {
         const auto exchanges = static_cast<unsigned>(parseNumber(value, 0, 0xffffffff, "--vanish-after"));
         device.settings.push_back([=](Firmware& f) { f.vanishAfter(exchanges); });
     }},
    {"--vanish-at", "N:MS",
     "the device drops off the bus at vendor exchange N (counted over its\n"
     "whole life), which fails with ENODEV, and comes back MS milliseconds\n"
     "later at a new address (a new node)",
     +[](DeviceSetup& device, const std::string& value) {
         // The bindings hold text and are not captured. at and after are ordinary variables, which
         // the closure can copy under clang 14 as well.
         const auto [exchange, delay] = splitPair(value, "N:MS");
         const auto at = static_cast<unsigned>(parseNumber(exchange, 0, 0xffffffff, "the exchange"));
         const auto after = parseDelay(delay, 0, "the delay");
         // Goes to presence rather than settings because it acts on the Emulator and needs the
         // device number n, which exists only once addDevice() has returned it.
         device.presence.push_back([=](Emulator& e, int n) { e.vanishAt(n, at, after); });
     }},
    {"--hang-from", "N",
     "from vendor exchange N on the device answers nothing (every transfer\n"
     "times out) until a port reset or a power cycle of its port",
     +[](DeviceSetup& device, const std::string& value) {
         const auto at = static_cast<unsigned>(parseNumber(value, 0, 0xffffffff, "--hang-from"));
         device.presence.push_back([=](Emulator& e, int n) { e.hangFrom(n, at); });
     }},
    {"--enumeration-delay", "MS",
     "the device is back MS milliseconds (default 100) after a port reset\n"
     "(USBDEVFS_RESET, libusb's usb_reset) or after its hub port is switched\n"
     "on again; it comes back at a new address, its tick counter restarted",
     +[](DeviceSetup& device, const std::string& value) {
         const auto delay = parseDelay(value, 0, "--enumeration-delay");
         device.presence.push_back([=](Emulator& e, int n) { e.setEnumerationDelay(n, delay); });
     }},
    {"--port-switch", "HOW",
     "the hub port's disable attribute (/sys/bus/usb/devices/B-0:1.0/usbB-portP/\n"
     "disable): \"works\" (default: 1 unplugs the device, 0 brings it back),\n"
     "\"missing\" (no such attribute) or \"refused\" (opening it for writing\n"
     "fails with EACCES, also for root)",
     +[](DeviceSetup& device, const std::string& value) {
         const std::pair<const char*, PortSwitch> ways[] = {
             {"works", PortSwitch::Works}, {"missing", PortSwitch::Missing}, {"refused", PortSwitch::Refused}};
         for (const auto& [name, how] : ways) {
             if (value == name) {
                 // The capture how = how makes a new variable from the structured binding, which
                 // clang 14 cannot capture directly.
                 device.presence.push_back([how = how](Emulator& e, int n) { e.setPortSwitch(n, how); });
                 // Leaves the handler on a match, so the throw after the loop is reached only for
                 // an unknown word.
                 return;
             }
         }
         throw UsageError("--port-switch is works, missing or refused, not \"" + value + "\"");
     }},
    {"--latency", "MICROSECONDS",
     "answer every control transfer after this delay, 0 to 1000000 (default\n"
     "0); devices with a latency answer in parallel, as boards on one hub do",
     +[](DeviceSetup& device, const std::string& value) {
         // Stored in microseconds, so the maximum is one second. setUpEmulator() hands it to the
         // emulator for this device alone.
         device.latency = std::chrono::microseconds(parseNumber(value, 0, 1'000'000, "--latency"));
     }},
    {"--status", "STATE[:JIFFIES]",
     "the CMD_STATUS reply's state byte, and a 40-bit tick counter that stands\n"
     "still at JIFFIES (without it the counter counts milliseconds from the\n"
     "device's start, and starts again whenever the device comes back)",
     +[](DeviceSetup& device, const std::string& value) {
         // Without a colon this is npos, and substr(0, npos) is the whole text: "2" gives state 2,
         // while "2:500" gives state 2 and a counter standing at 500.
         const auto colon = value.find(':');
         const auto state = static_cast<std::uint8_t>(parseNumber(value.substr(0, colon), 0, 0xff, "the state"));
         if (colon == std::string::npos) {
             // A separate call from setStatus(), because leaving out JIFFIES is not the same as
             // giving 0: the first lets the counter run, the second holds it at 0.
             device.settings.push_back([=](Firmware& f) { f.setState(state); });
             return;
         }
         // The largest 40-bit number, 1099511627775. The shift is done on a 64-bit 1, since
         // shifting a 32-bit int by 40 is undefined.
         const std::uint64_t ticks =
             parseNumber(value.substr(colon + 1), 0, (std::uint64_t{1} << 40) - 1, "the jiffies");
         device.settings.push_back([=](Firmware& f) { f.setStatus(state, ticks); });
     }},
    {"--string", "INDEX:HEX", "string descriptor INDEX is these raw bytes, e.g. 1:0603410042",
     +[](DeviceSetup& device, const std::string& value) {
         const auto [index, hex] = splitPair(value, "INDEX:HEXBYTES");
         const auto descriptorIndex = static_cast<std::uint8_t>(parseNumber(index, 0, 255, "the string index"));
         // The bytes are not compared with the length they claim: in 0603410042 the first byte
         // says 6 while only five bytes are given, which is how a test gets a descriptor that
         // contradicts itself.
         const auto bytes = parseHexBytes(hex, "string descriptor bytes", 255);
         device.settings.push_back([=](Firmware& f) { f.setStringDescriptor(descriptorIndex, bytes); });
     }},
    {"--string-error", "INDEX:ERRNO", "reading string descriptor INDEX fails with ERRNO",
     +[](DeviceSetup& device, const std::string& value) {
         const auto [index, error] = splitPair(value, "INDEX:ERRNO");
         const auto descriptorIndex = static_cast<std::uint8_t>(parseNumber(index, 0, 255, "the string index"));
         // The name is resolved here, so the closure carries a number and an unknown name is
         // reported as a usage error.
         const int errorNumber = parseErrno(error);
         device.settings.push_back([=](Firmware& f) { f.failStringDescriptor(descriptorIndex, errorNumber); });
     }},
    {"--device-byte", "OFFSET:VALUE", "byte OFFSET (0-17) of the device descriptor is VALUE",
     +[](DeviceSetup& device, const std::string& value) {
         const auto [offset, byte] = splitPair(value, "OFFSET:VALUE");
         // A USB device descriptor has 18 bytes, hence offsets 0 to 17.
         const auto at = static_cast<std::size_t>(parseNumber(offset, 0, 17, "the offset"));
         const auto b = static_cast<std::uint8_t>(parseNumber(byte, 0, 0xff, "the byte"));
         device.settings.push_back([=](Firmware& f) { f.setDeviceDescriptorByte(at, b); });
     }},
    {"--descriptor-byte", "NAME:OFFSET:VALUE",
     "byte OFFSET of the descriptor NAME is VALUE: device (0-17), or\n"
     "configuration (0-24: the configuration, its interface and its endpoint)",
     +[](DeviceSetup& device, const std::string& value) {
         // Split twice from the left: "configuration:7:0xc0" gives the name "configuration" and
         // the rest "7:0xc0", then offset 7 and byte 0xc0. Both calls pass the full shape so that
         // either message shows all three parts.
         const auto [name, rest] = splitPair(value, "NAME:OFFSET:VALUE");
         const auto [offset, byte] = splitPair(rest, "NAME:OFFSET:VALUE");
         const auto b = static_cast<std::uint8_t>(parseNumber(byte, 0, 0xff, "the byte"));
         if (name == "device") {
             const auto at = static_cast<std::size_t>(parseNumber(offset, 0, 17, "the offset"));
             device.settings.push_back([=](Firmware& f) { f.setDeviceDescriptorByte(at, b); });
         } else if (name == "configuration") {
             // The limit covers the three descriptors in a row: 9 bytes of configuration, 9 of
             // interface and 7 of endpoint make 25, so offsets run from 0 to 24.
             const auto at = static_cast<std::size_t>(parseNumber(offset, 0, 24, "the offset"));
             device.settings.push_back([=](Firmware& f) { f.setConfigurationByte(at, b); });
         } else {
             throw UsageError("--descriptor-byte names device or configuration, not \"" + name + "\"");
         }
     }},
    {"--configuration", "HEX", "the configuration descriptor set is these raw bytes (at most 4096)",
     +[](DeviceSetup& device, const std::string& value) {
         // The limit here is far above the 255 of a string because this is a whole set: the
         // configuration descriptor with all that follows it.
         const auto bytes = parseHexBytes(value, "configuration descriptor bytes", 4096);
         device.settings.push_back([=](Firmware& f) { f.setConfigurationDescriptor(bytes); });
     }},
    {"--speed", "MBPS",
     "the speed sysfs shows for the device: 1.5 (low), 12 (full, the default),\n"
     "480 (high), 5000 (super), or none for no speed attribute",
     +[](DeviceSetup& device, const std::string& value) {
         // Compared as text, since 1.5 is not a whole number and the text itself is passed on.
         // "12.0" or "0x0c" is therefore refused.
         const char* const speeds[] = {"1.5", "12", "480", "5000", "10000", "20000"};
         if (value != "none" && std::find(std::begin(speeds), std::end(speeds), value) == std::end(speeds))
             throw UsageError("--speed takes 1.5, 12, 480, 5000, 10000, 20000 or none, not \"" + value + "\"");
         const std::string speed = value == "none" ? "" : value;
         device.settings.push_back([=](Firmware& f) { f.setSpeed(speed); });
     }},
    {"--reply", "TYPE:REQUEST:HEX",
     "answer every request of this bmRequestType and bRequest with these\n"
     "bytes, none after the last colon for an empty answer; 0x80:0:0400 is a\n"
     "GET_STATUS reply with a reserved bit set. More bytes than wLength are\n"
     "babble, which the host reports as EOVERFLOW",
     +[](DeviceSetup& device, const std::string& value) {
         // Searches from the right, as the bytes come after the last colon: "0x80:0:0400" splits
         // into "0x80:0" and the bytes 04 00. With a single colon the left half has none, and
         // parseRequest() rejects it.
         const auto colon = value.rfind(':');
         if (colon == std::string::npos)
             throw UsageError("expected TYPE:REQUEST:HEX, not \"" + value + "\"");
         // Named copies: clang 14 cannot capture structured bindings.
         const auto parsed = parseRequest(value.substr(0, colon), "TYPE:REQUEST:HEX");
         const auto type = parsed.first;
         const auto request = parsed.second;
         // Nothing after the last colon gives an empty vector, which is a reply of no bytes and
         // not a stall.
         const auto bytes = parseHexBytes(value.substr(colon + 1), "reply bytes", 255);
         device.settings.push_back([=](Firmware& f) { f.setReply(type, request, bytes); });
     }},
    {"--stall", "TYPE:REQUEST", "stall every request of this bmRequestType and bRequest",
     +[](DeviceSetup& device, const std::string& value) {
         const auto parsed = parseRequest(value, "TYPE:REQUEST");
         const auto type = parsed.first;
         const auto request = parsed.second;
         device.settings.push_back([=](Firmware& f) { f.stall(type, request); });
     }},
    {"--reply-index", "TYPE:REQUEST:INDEX:HEX|stall",
     "answer requests of this bmRequestType and bRequest with this wIndex with\n"
     "these bytes, or stall them; wins over --reply and --stall for that wIndex:\n"
     "0x82:0:0x81:0100 reports endpoint 0x81 halted",
     +[](DeviceSetup& device, const std::string& value) {
         // Exactly four parts, and the first two are joined again for parseRequest():
         // "0x82:0:0x81:0100" gives type 0x82, request 0, wIndex 0x81 and the bytes 01 00.
         const auto parts = split(value, ':');
         if (parts.size() != 4)
             throw UsageError("expected TYPE:REQUEST:INDEX:HEX or TYPE:REQUEST:INDEX:stall, not \"" + value + "\"");
         const auto parsed = parseRequest(parts[0] + ":" + parts[1], "TYPE:REQUEST:INDEX:HEX");
         const auto type = parsed.first;
         const auto request = parsed.second;
         const auto index = static_cast<std::uint16_t>(parseNumber(parts[2], 0, 0xffff, "wIndex"));
         // Three cases have to stay apart: no vector means stall, an empty vector means an answer
         // without data, and a filled one holds the bytes to send.
         std::optional<std::vector<unsigned char>> bytes;
         if (parts[3] != "stall")
             bytes = parseHexBytes(parts[3], "reply bytes", 255);
         device.settings.push_back([=](Firmware& f) { f.setReplyAt(type, request, index, bytes); });
     }},
    {"--descriptor", "TYPE:INDEX:HEX|stall",
     "GET_DESCRIPTOR of descriptor TYPE and INDEX, in any language, sends\n"
     "these raw bytes, or stalls: 15:0:050f050000 is a BOS without capabilities",
     +[](DeviceSetup& device, const std::string& value) {
         const auto parts = split(value, ':');
         if (parts.size() != 3)
             throw UsageError("expected TYPE:INDEX:HEX or TYPE:INDEX:stall, not \"" + value + "\"");
         // Types start at 1 while the index may be 0: "15:0:050f050000" gives type 15, index 0 and
         // five bytes.
         const auto type = static_cast<std::uint8_t>(parseNumber(parts[0], 1, 0xff, "the descriptor type"));
         const auto index = static_cast<std::uint8_t>(parseNumber(parts[1], 0, 0xff, "the descriptor index"));
         // As with --reply-index, only the word "stall" leaves this unset; an empty last part is
         // an empty descriptor.
         std::optional<std::vector<unsigned char>> bytes;
         if (parts[2] != "stall")
             bytes = parseHexBytes(parts[2], "descriptor bytes", 4096);
         device.settings.push_back([=](Firmware& f) { f.setDescriptor(type, index, bytes); });
     }},
    {"--no-stall", "vendor|descriptor",
     "answer with no data, instead of stalling, a vendor request the device\n"
     "does not know or a GET_DESCRIPTOR of a type it does not have",
     +[](DeviceSetup& device, const std::string& value) {
         // Resolved while reading, so a wrong word is a usage error. This option and the next
         // three take the same words and differ only in the Firmware method they queue.
         const Refusal refusal = parseRefusal(value, "--no-stall");
         device.settings.push_back([=](Firmware& f) { f.answerInsteadOfStall(refusal); });
     }},
    {"--silent-instead-of-stall", "vendor|descriptor",
     "answer nothing, instead of stalling, a vendor request the device does\n"
     "not know or a GET_DESCRIPTOR of a type it does not have: it fails with\n"
     "ETIMEDOUT once the caller's time-out has passed; later ones are answered",
     +[](DeviceSetup& device, const std::string& value) {
         const Refusal refusal = parseRefusal(value, "--silent-instead-of-stall");
         device.settings.push_back([=](Firmware& f) { f.ignoreInsteadOfStall(refusal); });
     }},
    {"--wedge-after-stall", "vendor|descriptor",
     "after stalling that request, never answer again: every later transfer\n"
     "fails with ETIMEDOUT once the caller's time-out has passed",
     +[](DeviceSetup& device, const std::string& value) {
         const Refusal refusal = parseRefusal(value, "--wedge-after-stall");
         device.settings.push_back([=](Firmware& f) { f.wedgeAfterStall(refusal); });
     }},
    {"--change-after-stall", "vendor|descriptor",
     "after stalling that request, send the device descriptor with bcdDevice\n"
     "one more, as a device restarted into other firmware; the node's reads\n"
     "keep the descriptor of the start",
     +[](DeviceSetup& device, const std::string& value) {
         const Refusal refusal = parseRefusal(value, "--change-after-stall");
         device.settings.push_back([=](Firmware& f) { f.changeAfterStall(refusal); });
     }},
    {"--overlong-reply", "TYPE",
     "a GET_DESCRIPTOR of descriptor TYPE (1 device, 2 configuration, 3 string)\n"
     "with a wLength shorter than the descriptor gets all of it: babble, which\n"
     "the host reports as EOVERFLOW",
     +[](DeviceSetup& device, const std::string& value) {
         // The type is only checked to be a nonzero byte, so types beyond the three named in the
         // help are passed on too.
         const auto type = static_cast<std::uint8_t>(parseNumber(value, 1, 0xff, "--overlong-reply"));
         device.settings.push_back([=](Firmware& f) { f.overlongReply(type); });
     }},
    {"--padded-reply", "TYPE",
     "a GET_DESCRIPTOR of descriptor TYPE with a wLength longer than the\n"
     "descriptor gets it padded with zero bytes to wLength",
     +[](DeviceSetup& device, const std::string& value) {
         const auto type = static_cast<std::uint8_t>(parseNumber(value, 1, 0xff, "--padded-reply"));
         device.settings.push_back([=](Firmware& f) { f.padReply(type); });
     }},
    {"--cut-reply", "TYPE:N",
     "a GET_DESCRIPTOR of descriptor TYPE with a wLength shorter than the\n"
     "descriptor gets at most its first N bytes: 1:4 answers the 8-byte read\n"
     "of the device descriptor with 4",
     +[](DeviceSetup& device, const std::string& value) {
         // "1:4" gives descriptor type 1 and a limit of 4 bytes. The count may be as large as
         // 0xffff, the range of wLength itself.
         const auto [type, count] = splitPair(value, "TYPE:N");
         const auto descriptorType = static_cast<std::uint8_t>(parseNumber(type, 1, 0xff, "the descriptor type"));
         const auto bytes = static_cast<std::uint16_t>(parseNumber(count, 0, 0xffff, "the byte count"));
         device.settings.push_back([=](Firmware& f) { f.cutReply(descriptorType, bytes); });
     }},
    {"--8-bit-wlength", "TYPE",
     "the firmware reads only the low byte of the wLength of a GET_DESCRIPTOR\n"
     "of descriptor TYPE, as one with an 8-bit length counter does",
     +[](DeviceSetup& device, const std::string& value) {
         const auto type = static_cast<std::uint8_t>(parseNumber(value, 1, 0xff, "--8-bit-wlength"));
         // Keeping the low byte turns a wLength of 258 (0x0102) into 2, and one of 256 into 0,
         // while lengths up to 255 are unchanged.
         device.settings.push_back([=](Firmware& f) { f.keepLowLengthByte(type); });
     }},
    {"--appear-after", "MS",
     "the device shows up in sysfs and /dev MS milliseconds after PROGRAM\n"
     "starts, as while a board boots",
     +[](DeviceSetup& device, const std::string& value) {
         const auto delay = parseDelay(value, 0, "--appear-after");
         // Queued for the Emulator, because whether the node exists is a matter of the device's
         // place on the bus and not of its firmware.
         device.presence.push_back([=](Emulator& e, int n) { e.appearAfter(n, delay); });
     }},
    {"--node-mode", "MODE[@MS]",
     "the node's access mode, octal (600: only root may open it), from the\n"
     "start or MS milliseconds after PROGRAM starts; may be given twice",
     +[](DeviceSetup& device, const std::string& value) {
         // Without an @ this is npos and the whole text is the mode; "600@500" gives mode "600"
         // and a delay of 500 ms.
         const auto at = value.find('@');
         const std::string mode = value.substr(0, at);
         // Has to come before stoul(), which would throw on empty text and stop quietly at the
         // first character that is not octal, reading "60x" as 060. Four digits at most keep the
         // result within 07777.
         if (mode.empty() || mode.size() > 4 || mode.find_first_not_of("01234567") != std::string::npos)
             throw UsageError("--node-mode takes an octal mode such as 600, not \"" + mode + "\"");
         const auto bits = static_cast<unsigned>(std::stoul(mode, nullptr, 8));
         // A delay of 0 stands for "from the start". A delay that is written out must be at least
         // 1, so it cannot be mistaken for that.
         const auto delay =
             at == std::string::npos ? std::chrono::milliseconds(0) : parseDelay(value.substr(at + 1), 1, "the delay");
         // Pushed rather than stored, so an option given twice leaves two entries, such as one
         // mode from the start and another later.
         device.presence.push_back([=](Emulator& e, int n) { e.setNodeMode(n, bits, delay); });
     }},
};

// "-h,--help" as the help shows it.
std::string shownNames(const OptionRow& row)
{
    // Only the first comma is widened, which is enough for one short and one long name. A value's
    // name is appended, as in "--bus N".
    std::string names = row.names;
    if (const auto comma = names.find(','); comma != std::string::npos)
        names.replace(comma, 1, ", ");
    return row.value ? names + " " + row.value : names;
}

// One entry of the help: the name in a column of its own, the text beside it or below a long name.
void writeEntry(std::ostream& out, const std::string& name, const std::string& help)
{
    // The text starts at offset 25: two spaces, 22 for the name, and one more that is written with
    // the text. A name of exactly 22 characters still fits beside its text.
    constexpr std::size_t COLUMN = 22;
    out << "  " << name;
    // The line break is followed by 24 spaces, and the space before the first help line brings it
    // to the same offset as in the short case.
    if (name.size() > COLUMN)
        out << '\n' << std::string(COLUMN + 2, ' ');
    else
        out << std::string(COLUMN - name.size(), ' ');
    std::istringstream lines(help);
    // The first line continues the one the name or the padding is on and needs one space; the
    // later ones are indented by the full 25.
    bool first = true;
    for (std::string line; std::getline(lines, line); first = false)
        out << (first ? " " : std::string(COLUMN + 3, ' ')) << line << '\n';
}

} // namespace

std::string launcherUsage()
{
    std::ostringstream out;
    out << INTRODUCTION << "\nOptions:\n";
    // The table is walked once for each heading, so launcher and device rows could be mixed in it
    // without mixing in the help.
    for (const OptionRow& row : OPTIONS) {
        if (std::holds_alternative<SetsLauncher>(row.sets))
            writeEntry(out, shownNames(row), row.help);
    }
    out << "\nDevice options:\n";
    for (const OptionRow& row : OPTIONS) {
        if (std::holds_alternative<SetsDevice>(row.sets))
            writeEntry(out, shownNames(row), row.help);
    }
    out << "\nFault kinds (VALUE):\n";
    for (const FaultKind& kind : FAULT_KINDS) {
        // Builds the name with its value as the user would type it: "short[:N]" for an optional
        // value, "command:B" for a required one and plain "swapped" for none.
        std::string name = kind.name;
        if (kind.value == FaultKind::Optional)
            name += std::string("[:") + kind.valueName + "]";
        else if (kind.value == FaultKind::Required)
            name += std::string(":") + kind.valueName;
        writeEntry(out, name, kind.help);
    }
    out << CLOSING;
    return out.str();
}

// Throws UsageError for anything it cannot accept. With --help or --version it returns early, with
// neither the program nor the combination of options checked, so the caller has to look at help
// and version before using the rest.
LauncherCommandLine parseLauncherCommandLine(int argc, char** argv)
{
    // Everything after the first "--" is the program and its arguments, never an option or a value.
    const auto end = argv + argc;
    // Starts after the program's own name, and std::min keeps this in range when argc is 0. Only
    // the first "--" counts; later ones belong to the program. Without one, separator equals end.
    const auto separator = std::find_if(argv + std::min(argc, 1), end, [](const char* a) { return std::strcmp(a, "--") == 0; });

    LauncherCommandLine line;
    CLI::App app;
    // Removes the help option CLI11 adds by itself; its names would clash with the "-h,--help"
    // row.
    app.set_help_flag();
    // Unknown arguments are collected for app.remaining() instead of making parse() throw, so the
    // messages further down can tell an unknown option from a forgotten "--".
    app.allow_extras();
    for (const OptionRow& row : OPTIONS) {
        // Each occurrence is applied as it is read: the device options go to the last --device.
        auto apply = [&line, &row](const std::string& value) {
            // The captured references stay valid throughout: row refers to the static table, and
            // line is declared before app.
            if (const auto* launcher = std::get_if<SetsLauncher>(&row.sets)) {
                (*launcher)(line, value);
            } else {
                // Set for device options only, and before the handler runs. back() relies on the
                // list never being empty while options are read, which is why --no-device merely
                // sets a flag.
                line.deviceOptionsSeen = true;
                std::get<SetsDevice>(row.sets)(line.devices.back(), value);
            }
            // --help and --version end the reading there.
            if (line.help || line.version)
                throw CLI::Success();
        };
        CLI::Option* option = nullptr;
        // Options with a value take exactly one. Flags run the same function with an empty string,
        // which their handlers ignore.
        if (row.value) {
            option = app.add_option(
                row.names, [apply](const CLI::results_t& results) { apply(results.at(0)); return true; }, row.help);
        } else {
            option = app.add_flag_callback(row.names, [apply] { apply(""); }, row.help);
            // Makes CLI11 refuse a value attached to a flag, as in "--share=no"; the
            // ArgumentMismatch branch below turns that into "takes no value".
            option->disable_flag_override();
        }
        // trigger_on_parse runs the callback as soon as the option is read. CLI11 otherwise runs
        // callbacks after the whole line, option by option, and in "--bus 1 --device --bus 2" both
        // values would reach the same device. TakeAll allows an option to be repeated.
        option->trigger_on_parse()->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }

    std::vector<std::string> options(argv + std::min(argc, 1), separator);
    // CLI11's parse() for a vector takes the arguments from the back, so they must be in reverse
    // order.
    std::reverse(options.begin(), options.end());
    try {
        app.parse(options);
    } catch (const CLI::Success&) {
        // Success and ArgumentMismatch both derive from ParseError, so their handlers must stand
        // before the general one. Returning here is what lets "--help" work without a program.
        return line;
    } catch (const CLI::ArgumentMismatch& error) {
        // CLI11 names the option before a colon, or first of all for a flag given a value.
        const std::string message = error.what();
        // Depends on the wording of CLI11's messages, so check it when that library is updated. A
        // message starting "--bus:" is cut at the colon and gives "--bus needs a value"; one
        // starting "share " is cut at the space, gets its dashes back and gives "--share takes no
        // value".
        const bool flag = message.find("flag override") != std::string::npos;
        const std::string name = message.substr(0, message.find_first_of(flag ? " " : ":"));
        throw UsageError((name.starts_with("--") ? name : "--" + name) + (flag ? " takes no value" : " needs a value"));
    } catch (const CLI::ParseError& error) {
        // CLI11 may spread a message over several lines; this keeps the error on one.
        std::string message = error.what();
        std::replace(message.begin(), message.end(), '\n', ' ');
        throw UsageError(message);
    }
    const std::vector<std::string> extras = app.remaining();
    // Only the first leftover is reported, since what follows it is often just its value or the
    // program's own arguments.
    if (!extras.empty()) {
        // A lone "-" is not taken for an option, hence the test for more than one character.
        if (extras[0].size() > 1 && extras[0][0] == '-')
            throw UsageError("unknown option " + extras[0]);
        throw UsageError("expected -- before the program \"" + extras[0] + "\"");
    }
    // Tested after all options are read, so their order does not matter. A bare --device sets
    // deviceOptionsSeen as well and is refused too.
    if (line.noDevice && line.deviceOptionsSeen)
        throw UsageError("--no-device cannot be combined with devices or device options");
    // Drops the implicit device, which could not go earlier because the device options need a last
    // element to write to.
    if (line.noDevice)
        line.devices.clear();
    // Without a "--" the separator is end, and separator + 1 would point past the array.
    if (separator != end)
        line.program.assign(separator + 1, end);
    // Catches both a missing "--" with no leftovers and a "--" with nothing after it.
    if (line.program.empty())
        throw UsageError("no program to run after --");
    return line;
}

// Carries out what the command line queued, device by device. It does not change line, whose
// closures hold their own copies of the values.
void setUpEmulator(Emulator& emulator, const LauncherCommandLine& line)
{
    for (const DeviceSetup& setup : line.devices) {
        Firmware firmware(setup.identity);
        // Runs in the order of the command line, so where two options set the same thing, the
        // Firmware sees the later one last.
        for (const auto& setting : setup.settings)
            setting(firmware);
        // The firmware is moved into the emulator, so the settings must be applied before this
        // line; afterwards only the device number leads to it.
        const int device = emulator.addDevice(std::move(firmware), setup.bus);
        emulator.setLatency(device, setup.latency);
        // Needs the number just returned, which is why these calls are kept apart from the
        // settings above.
        for (const auto& presence : setup.presence)
            presence(emulator, device);
    }
    // Comes after the loop, when the devices and the node modes chosen for them have been handed
    // over.
    if (line.share)
        emulator.shareWithOtherUsers();
}

} // namespace testdevice
