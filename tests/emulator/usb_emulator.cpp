// SPDX-License-Identifier: MIT
// usb-emulator: runs a program against emulated test devices.
#include <getopt.h>
#include <pthread.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "emulator.h"

namespace {

// Turns a command line into a set of emulated devices, runs one program against them and passes
// that program's exit status back. parse walks the options with getopt_long and hands device
// options to applyDeviceOption, which checks each value at once but mostly stores closures,
// because neither the firmware nor the emulator exists yet. main then builds a firmware per
// device, replays the closures in the order given, starts the run and closes the log. A bad value
// surfaces as UsageError before the log file is touched or an emulator is created. The option
// table, the ids and the switch cases have to agree with one another.
constexpr const char* USAGE = R"(Usage: usb-emulator [OPTIONS] -- PROGRAM [ARGS...]

Runs PROGRAM against emulated test devices: umockdev's preload library stands in for the
kernel, so PROGRAM's libusb finds the devices at /dev/bus/usb/BBB/DDD and every request is
answered by the test device's firmware model. PROGRAM keeps the caller's environment
(DISPLAY, ...). SIGINT, SIGTERM and SIGHUP are passed on to PROGRAM; usb-emulator waits for it
to end, then removes the emulated devices. Exits with PROGRAM's exit status (128 + N when
signal N killed it), 2 for a bad command line, 126 when PROGRAM cannot be executed, 127 when
it does not exist.

Without device options there is one correct device on bus 1.

Options:
  --log FILE             write every open, read, control transfer and close the devices see to
                         FILE as it happens, one a line: "DEVICE CLIENT open", "DEVICE CLIENT read BYTES",
                         "DEVICE CLIENT control TYPE REQUEST VALUE INDEX LENGTH TIMEOUT RESULT",
                         "DEVICE CLIENT close"
  --no-device            no device at all
  --share                let PROGRAM run as another user (e.g. through setpriv) reach the
                         devices; their nodes get mode 0666 unless --node-mode says otherwise
  --device               start another device; the device options after it apply to it
                         (device options before any --device apply to a first device, so
                         "--device --device" and "--bus 1 --device" are both two devices)
  -h, --help             show this text
  --version              show the version

Device options:
  --bus N                bus number, 1 to 255 (default 1)
  --vendor-id ID         idVendor, e.g. 0x16c0 (default the test device's)
  --product-id ID        idProduct, e.g. 0x05dc (default the test device's)
  --manufacturer TEXT    manufacturer text (default the one the programs look for)
  --product TEXT         product text (default the one the programs look for)
  --serial TEXT          serial-number text (default the one the programs look for)
  --fault N:KIND[:VALUE] misbehave in vendor exchange N (CMD_ECHO or CMD_STATUS, from 0);
                         several faults of one exchange add up, e.g. a wrong command and return
  --fault-from N:KIND[:VALUE]
                         misbehave in vendor exchange N and every later one
  --fault-every N:K:KIND[:VALUE]
                         misbehave in vendor exchange N and every K-th after it: N, N+K, N+2K, ...
                         (--fault wins over the other two; of those, the one given last)
  --vanish-after N       the device is gone after N vendor exchanges: every later transfer
                         fails with ENODEV
  --latency MICROSECONDS answer every control transfer after this delay, 0 to 1000000 (default
                         0); devices with a latency answer in parallel, as boards on one hub do
  --status STATE:JIFFIES the CMD_STATUS reply's state byte and 40-bit tick counter
  --string INDEX:HEX     string descriptor INDEX is these raw bytes, e.g. 1:0603410042
  --string-error INDEX:ERRNO
                         reading string descriptor INDEX fails with ERRNO
  --device-byte OFFSET:VALUE
                         byte OFFSET (0-17) of the device descriptor is VALUE
  --appear-after MS      the device shows up in sysfs and /dev MS milliseconds after PROGRAM
                         starts, as while a board boots
  --node-mode MODE[@MS]  the node's access mode, octal (600: only root may open it), from the
                         start or MS milliseconds after PROGRAM starts; may be given twice

Fault kinds (VALUE):
  short[:N]              only N bytes of the reply (default 0)
  command:B              reply byte 0, the command, is B
  return:B               reply byte 1, the return code, is B
  echo:V                 echoes V instead of the value sent
  swapped                echoes the value high byte first
  error[:ERRNO]          the transfer fails with ERRNO (default EPIPE)
  silent                 no answer: fails with ETIMEDOUT once the caller's time-out has passed

Numbers are decimal, or hexadecimal after 0x (010 and +10 are errors, not 8 and 10); ERRNO is a
number or a name such as EPIPE, ETIMEDOUT, ENODEV. An option's value follows it as the next
argument or after "=": "--bus 2" or "--bus=2".

Examples:
  usb-emulator -- ./main
  usb-emulator --fault 3:swapped --log requests.log -- ./main
  usb-emulator --latency 1000 --fault-every 9:10:short -- ./main
  usb-emulator --product Other --device --bus 2 -- ./formprobe
)";

// Thrown for mistakes in the command line, by parse and the helpers it calls. main catches it
// apart from other errors, so that it ends in status 2 with a hint at --help, while failures of
// the emulator itself end in 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A number in decimal, or hexadecimal after "0x": no sign, no blanks, no leading zero, nothing after it.
std::uint64_t parseNumber(const std::string& text, std::uint64_t min, std::uint64_t max, const std::string& what)
{
    // Only a lower-case 0x selects hexadecimal; "0X10" stays decimal and fails on its leading
    // zero.
    const bool hex = text.rfind("0x", 0) == 0;
    const std::string digits = hex ? text.substr(2) : text;
    const int base = hex ? 16 : 10;
    // "0x" alone leaves no digits and is refused. Leading zeros are allowed only in hexadecimal,
    // so 0x05dc passes while 010 does not, and nobody gets 10 where they meant octal 8.
    bool valid = !digits.empty() && (hex || digits == "0" || digits[0] != '0');
    std::uint64_t value = 0;
    for (const char c : digits) {
        // The ctype functions are undefined for negative values, which a plain char can hold when
        // the text is not ASCII.
        const auto u = static_cast<unsigned char>(c);
        if (!(hex ? std::isxdigit(u) : std::isdigit(u))) {
            valid = false;
            break;
        }
        const unsigned digit = std::isdigit(u) ? u - '0' : std::tolower(u) - 'a' + 10;
        // Tests before multiplying, so that value can neither pass max nor wrap around. With max
        // 255, "256" reaches value 25 and digit 6: (255 - 6) / 10 is 24, 25 is above it, and the
        // text is refused. For "255" the limit is (255 - 5) / 10 = 25, which still fits. The
        // subtraction needs a max of at least 15, the largest digit.
        if (value > (max - digit) / base) {
            valid = false;
            break;
        }
        value = value * base + digit;
    }
    // The lower bound can only be judged once all digits are read: "0" is a well-formed number,
    // yet refused where min is 1.
    if (!valid || value < min || value > max)
        throw UsageError(what + " must be a number from " + std::to_string(min) + " to " + std::to_string(max) +
                         " (decimal, or hexadecimal after 0x), not \"" + text + "\"");
    return value;
}

// Accepts a number or a symbolic name; the first character decides which, since no errno name
// starts with a digit.
int parseErrno(const std::string& text)
{
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])))
        return static_cast<int>(parseNumber(text, 1, 4095, "an errno"));
    // Finds the name by asking glibc for the name of each number in turn. Numbers without a name
    // give null and are skipped. The match is exact, so "epipe" is unknown, and a number has one
    // name only: EWOULDBLOCK has to be given as EAGAIN.
    for (int error = 1; error < 4096; ++error) {
        const char* name = strerrorname_np(error);
        if (name && text == name)
            return error;
    }
    throw UsageError("unknown errno name \"" + text + "\"");
}

// Keeps empty parts and returns at least one part, even for an empty text: "3:short:" gives "3",
// "short" and "". Callers can therefore judge the shape by the number of parts and leave an empty
// part to the number parser, which refuses it.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    // The rest after the last separator, or the whole text when there is none.
    parts.push_back(text.substr(start));
    return parts;
}

// "N:KIND[:VALUE]"
std::pair<unsigned, testdevice::Fault> parseFault(const std::string& text)
{
    using Kind = testdevice::Fault::Kind;
    // "3:echo:0x1234" becomes exchange 3, kind echo and value 0x1234. For a periodic fault the
    // caller passes the text after its first colon, and the number returned as the exchange is
    // then the period.
    const auto parts = split(text, ':');
    if (parts.size() < 2 || parts.size() > 3)
        throw UsageError("a fault is N:KIND[:VALUE], not \"" + text + "\"");
    const auto exchange = static_cast<unsigned>(parseNumber(parts[0], 0, 0xffffffff, "the exchange"));
    const std::string& kind = parts[1];
    // No value and an empty value differ: "3:short" falls back to the default, "3:short:" is an
    // error.
    const std::optional<std::string> value = parts.size() == 3 ? std::optional(parts[2]) : std::nullopt;

    // What the command line accepts for one fault kind. max is the largest value parseNumber lets
    // through; it has no effect for kinds without a value, nor for error, whose range parseErrno
    // sets.
    struct KindInfo {
        const char* name;
        Kind kind;
        enum { None, Optional, Required } value;
        std::uint64_t max;
    };
    static const KindInfo kinds[] = {
        {"short", Kind::ShortReply, KindInfo::Optional, 0xffff},
        {"command", Kind::WrongCommand, KindInfo::Required, 0xff},
        {"return", Kind::WrongReturn, KindInfo::Required, 0xff},
        {"echo", Kind::WrongEcho, KindInfo::Required, 0xffff},
        {"swapped", Kind::SwappedEcho, KindInfo::None, 0},
        {"error", Kind::TransferError, KindInfo::Optional, 0},
        {"silent", Kind::Silent, KindInfo::None, 0},
    };
    for (const KindInfo& info : kinds) {
        if (kind != info.name)
            continue;
        if (info.value == KindInfo::None && value)
            throw UsageError("the fault " + kind + " takes no value");
        if (info.value == KindInfo::Required && !value)
            throw UsageError("the fault " + kind + " needs a value: N:" + kind + ":VALUE");
        // The 0 stands when an optional value is left out, so "3:short" cuts the reply to 0 bytes.
        // A transfer error has its own default, EPIPE.
        testdevice::Fault fault{info.kind, 0};
        if (info.kind == Kind::TransferError)
            fault.value = value ? parseErrno(*value) : EPIPE;
        else if (value)
            fault.value = static_cast<int>(parseNumber(*value, 0, info.max, "the value of " + kind));
        return {exchange, fault};
    }
    throw UsageError("unknown fault kind \"" + kind +
                     "\" (short, command, return, echo, swapped, error, silent)");
}

// Splits at the first colon only; shape is the form shown in the error message. Further colons
// stay in the second half, where the caller's parser refuses them: "1:2:3" gives "1" and "2:3".
std::pair<std::string, std::string> splitPair(const std::string& text, const std::string& shape)
{
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        throw UsageError("expected " + shape + ", not \"" + text + "\"");
    return {text.substr(0, colon), text.substr(colon + 1)};
}

std::vector<unsigned char> parseHexBytes(const std::string& text)
{
    // The length is checked first so that pair[1] below exists for each pair.
    if (text.size() % 2 != 0)
        throw UsageError("string descriptor bytes are pairs of hex digits, not \"" + text + "\"");
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::string pair = text.substr(i, 2);
        // std::stoul alone would accept a pair such as "+1" or " 1", so both characters are
        // checked before it runs.
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
            throw UsageError("string descriptor bytes are pairs of hex digits, not \"" + text + "\"");
        bytes.push_back(static_cast<unsigned char>(std::stoul(pair, nullptr, 16)));
    }
    // The length field of a USB descriptor is a single byte, hence 255. Whether the first byte
    // given matches the real count is not checked: 0603410042 announces 6 bytes and holds 5, which
    // lets a test send a malformed descriptor. An empty text gives no bytes.
    if (bytes.size() > 255)
        throw UsageError("a string descriptor holds at most 255 bytes");
    return bytes;
}

// Everything the options say about one device, collected before the device exists. main uses it in
// a fixed order: identity builds the firmware, settings change it, then bus and latency go to the
// emulator, and presence comes last.
struct DeviceSetup {
    int bus = 1;
    std::chrono::microseconds latency{0};
    testdevice::Identity identity = testdevice::Identity::expected();
    // Run on the firmware in the order of the options, before it is moved into the emulator. The
    // closures keep their own copies of the parsed values, because the option text is gone by
    // then.
    std::vector<std::function<void(testdevice::Firmware&)>> settings;
    // Settings of where and when the device is, applied once it is added.
    std::vector<std::function<void(testdevice::Emulator&, int device)>> presence;
};

// The result of parse. After --help or --version the rest is only as far as parsing got and
// program is empty, so main has to look at these two flags first. devices is empty only after
// --no-device.
struct CommandLine {
    bool help = false;
    bool version = false;
    bool share = false;
    std::optional<std::string> logFile;
    std::vector<DeviceSetup> devices;
    std::vector<std::string> program;
};

// Every option: a row here, a case in applyDeviceOption or in parse, a line in USAGE.
enum OptionId {
    // The same value as the short option's character, so that -h and --help arrive as one id.
    HELP = 'h',
    // Long-only ids start above the range of a char. They cannot collide with a short option's
    // character or with the '?' and ':' that getopt_long returns for errors.
    VERSION = 0x100,
    LOG,
    NO_DEVICE,
    SHARE,
    DEVICE,
    // Device options: they set up the device of the last --device.
    BUS,
    VENDOR_ID,
    PRODUCT_ID,
    MANUFACTURER,
    PRODUCT,
    SERIAL,
    FAULT,
    FAULT_FROM,
    FAULT_EVERY,
    VANISH_AFTER,
    LATENCY,
    STATUS,
    STRING,
    STRING_ERROR,
    DEVICE_BYTE,
    APPEAR_AFTER,
    NODE_MODE,
};

// One row serves three purposes: it becomes getopt_long's entry, gives the name for error
// messages, and through device decides whether applyDeviceOption or the switch in parse handles
// the option.
struct LauncherOption {
    const char* name;
    bool takesValue;
    OptionId id;
    bool device;
};

// getopt_long also takes unambiguous abbreviations, and an exact name wins over longer ones:
// --device is not confused with --device-byte, whereas --vendor is enough for --vendor-id. A new
// name can thus make an abbreviation ambiguous.
constexpr LauncherOption OPTIONS[] = {
    {"help", false, HELP, false},
    {"version", false, VERSION, false},
    {"log", true, LOG, false},
    {"no-device", false, NO_DEVICE, false},
    {"share", false, SHARE, false},
    {"device", false, DEVICE, false},
    {"bus", true, BUS, true},
    {"vendor-id", true, VENDOR_ID, true},
    {"product-id", true, PRODUCT_ID, true},
    {"manufacturer", true, MANUFACTURER, true},
    {"product", true, PRODUCT, true},
    {"serial", true, SERIAL, true},
    {"fault", true, FAULT, true},
    {"fault-from", true, FAULT_FROM, true},
    {"fault-every", true, FAULT_EVERY, true},
    {"vanish-after", true, VANISH_AFTER, true},
    {"latency", true, LATENCY, true},
    {"status", true, STATUS, true},
    {"string", true, STRING, true},
    {"string-error", true, STRING_ERROR, true},
    {"device-byte", true, DEVICE_BYTE, true},
    {"appear-after", true, APPEAR_AFTER, true},
    {"node-mode", true, NODE_MODE, true},
};

// Null for an id without a row, such as the 0 or the unknown letter that getopt_long leaves in
// optopt. The error branches of parse test for it; elsewhere the id comes from a row, so the
// result is used directly.
const LauncherOption* findOption(int id)
{
    for (const LauncherOption& entry : OPTIONS) {
        if (entry.id == id)
            return &entry;
    }
    return nullptr;
}

// Checks the value now and throws UsageError if it is bad. Plain fields are overwritten, so the
// last --bus or --latency counts, while settings and presence add up.
void applyDeviceOption(OptionId id, const std::string& value, DeviceSetup& device)
{
    const std::string option = std::string("--") + findOption(id)->name;
    switch (id) {
    case BUS:
        device.bus = static_cast<int>(parseNumber(value, 1, 255, option));
        break;
    case VENDOR_ID:
        device.identity.vendorId = static_cast<std::uint16_t>(parseNumber(value, 0, 0xffff, option));
        break;
    case PRODUCT_ID:
        device.identity.productId = static_cast<std::uint16_t>(parseNumber(value, 0, 0xffff, option));
        break;
    case MANUFACTURER:
        device.identity.manufacturer = value;
        break;
    case PRODUCT:
        device.identity.product = value;
        break;
    case SERIAL:
        device.identity.serial = value;
        break;
    case FAULT:
    case FAULT_FROM: {
        // Named copies: clang 14 cannot capture structured bindings.
        const auto parsed = parseFault(value);
        const unsigned exchange = parsed.first;
        const testdevice::Fault fault = parsed.second;
        if (id == FAULT)
            device.settings.push_back([=](testdevice::Firmware& f) { f.faultAt(exchange, fault); });
        else
            device.settings.push_back([=](testdevice::Firmware& f) { f.faultFrom(exchange, fault); });
        break;
    }
    case FAULT_EVERY: {
        // N:K:KIND[:VALUE] is N followed by a fault at exchange K.
        const auto parts = split(value, ':').size();
        if (parts < 3 || parts > 4)
            throw UsageError("a periodic fault is N:K:KIND[:VALUE], not \"" + value + "\"");
        const auto colon = value.find(':');
        const auto first = static_cast<unsigned>(parseNumber(value.substr(0, colon), 0, 0xffffffff, "the exchange"));
        const auto parsed = parseFault(value.substr(colon + 1));
        const unsigned period = parsed.first;
        const testdevice::Fault fault = parsed.second;
        if (period == 0)
            throw UsageError("a periodic fault comes back every 1 or more exchanges, not every 0");
        device.settings.push_back([=](testdevice::Firmware& f) { f.faultEvery(first, period, fault); });
        break;
    }
    case LATENCY:
        device.latency = std::chrono::microseconds(parseNumber(value, 0, 1'000'000, option));
        break;
    case VANISH_AFTER: {
        const auto exchanges = static_cast<unsigned>(parseNumber(value, 0, 0xffffffff, option));
        device.settings.push_back([=](testdevice::Firmware& f) { f.vanishAfter(exchanges); });
        break;
    }
    case STATUS: {
        const auto [state, jiffies] = splitPair(value, "STATE:JIFFIES");
        const auto stateByte = static_cast<std::uint8_t>(parseNumber(state, 0, 0xff, "the state"));
        // The counter has 40 bits, so the limit is 2^40 - 1. The shift needs a 64-bit 1, as an int
        // is too narrow for it.
        const std::uint64_t ticks = parseNumber(jiffies, 0, (std::uint64_t{1} << 40) - 1, "the jiffies");
        device.settings.push_back([=](testdevice::Firmware& f) { f.setStatus(stateByte, ticks); });
        break;
    }
    case STRING: {
        const auto [index, hex] = splitPair(value, "INDEX:HEXBYTES");
        const auto descriptorIndex = static_cast<std::uint8_t>(parseNumber(index, 0, 255, "the string index"));
        const auto bytes = parseHexBytes(hex);
        device.settings.push_back([=](testdevice::Firmware& f) { f.setStringDescriptor(descriptorIndex, bytes); });
        break;
    }
    case STRING_ERROR: {
        const auto [index, error] = splitPair(value, "INDEX:ERRNO");
        const auto descriptorIndex = static_cast<std::uint8_t>(parseNumber(index, 0, 255, "the string index"));
        const int errorNumber = parseErrno(error);
        device.settings.push_back(
            [=](testdevice::Firmware& f) { f.failStringDescriptor(descriptorIndex, errorNumber); });
        break;
    }
    case DEVICE_BYTE: {
        const auto [offset, byte] = splitPair(value, "OFFSET:VALUE");
        const auto at = static_cast<std::size_t>(parseNumber(offset, 0, 17, "the offset"));
        const auto b = static_cast<std::uint8_t>(parseNumber(byte, 0, 0xff, "the byte"));
        device.settings.push_back([=](testdevice::Firmware& f) { f.setDeviceDescriptorByte(at, b); });
        break;
    }
    case APPEAR_AFTER: {
        const std::chrono::milliseconds delay(parseNumber(value, 0, 86400000, option));
        device.presence.push_back([=](testdevice::Emulator& e, int n) { e.appearAfter(n, delay); });
        break;
    }
    case NODE_MODE: {
        // "600@250" gives mode 600 and a delay of 250 ms. Without "@", at is npos, substr takes
        // the whole text and the delay is 0, meaning from the start; after "@" the least delay is
        // 1 ms.
        const auto at = value.find('@');
        const std::string mode = value.substr(0, at);
        // Four octal digits are the full range of mode bits, up to 7777. Checking the characters
        // first also keeps std::stoul from throwing or stopping early at a stray one.
        if (mode.empty() || mode.size() > 4 || mode.find_first_not_of("01234567") != std::string::npos)
            throw UsageError("--node-mode takes an octal mode such as 600, not \"" + mode + "\"");
        const auto bits = static_cast<unsigned>(std::stoul(mode, nullptr, 8));
        const std::chrono::milliseconds delay(
            at == std::string::npos ? 0 : parseNumber(value.substr(at + 1), 1, 86400000, "the delay"));
        device.presence.push_back([=](testdevice::Emulator& e, int n) { e.setNodeMode(n, bits, delay); });
        break;
    }
    // Reached when a row in OPTIONS is marked as a device option but has no case here: a mistake
    // in this program, not in the command line, hence no UsageError.
    default:
        throw std::logic_error(option + " is not a device option");
    }
}

CommandLine parse(int argc, char** argv)
{
    std::vector<option> longOptions;
    for (const LauncherOption& entry : OPTIONS)
        longOptions.push_back({entry.name, entry.takesValue ? required_argument : no_argument, nullptr, entry.id});
    // getopt_long finds the end of the table by an entry of zeros.
    longOptions.push_back({});

    CommandLine line;
    bool noDevice = false;
    bool deviceOptionsSeen = false;
    // The implicit first device, so that back() below is valid before any --device is seen.
    line.devices.emplace_back();

    // "+": stop at the program; ":": report a missing value as ':'; the messages are ours.
    opterr = 0;
    // With glibc, 0 makes getopt start afresh and read the leading "+" again; 1 would only reset
    // the position.
    optind = 0;
    // Index of the argument after the last option and its value, needed below to tell whether
    // getopt stepped over a "--".
    int afterLastOption = 1;
    for (int id; (id = getopt_long(argc, argv, "+:h", longOptions.data(), nullptr)) != -1;) {
        const std::string given = argv[optind - 1];
        if (id == '?') {
            // For a value given to an option that takes none, as in --share=1, optopt holds the
            // option's id. It is 0 for an unknown or ambiguous long option, where the argument
            // itself is quoted, and the letter for an unknown short one.
            const LauncherOption* entry = findOption(optopt);
            if (entry)
                throw UsageError(std::string("--") + entry->name + " takes no value");
            throw UsageError("unknown or ambiguous option " + (optopt ? std::string("-") + char(optopt) : given));
        }
        if (id == ':') {
            const LauncherOption* entry = findOption(optopt);
            throw UsageError((entry ? std::string("--") + entry->name : given) + " needs a value");
        }
        afterLastOption = optind;
        const LauncherOption& entry = *findOption(id);
        const std::string value = optarg ? optarg : "";
        if (entry.device) {
            deviceOptionsSeen = true;
            applyDeviceOption(entry.id, value, line.devices.back());
            continue;
        }
        switch (entry.id) {
        // Returns at once, so that help works without a program and whatever follows is not
        // checked.
        case HELP:
            line.help = true;
            return line;
        case VERSION:
            line.version = true;
            return line;
        case LOG:
            // A forgotten file name must not turn "--" or the next option into one.
            if (value.empty() || value[0] == '-')
                throw UsageError("--log needs a file name, not \"" + value +
                                 "\" (write ./" + value + " for a file whose name starts with -)");
            line.logFile = value;
            break;
        case NO_DEVICE:
            noDevice = true;
            break;
        case SHARE:
            line.share = true;
            break;
        case DEVICE:
            // The first --device names the implicit device unless options have set it up already.
            if (deviceOptionsSeen)
                line.devices.emplace_back();
            // The next --device now starts a new device: "--device --bus 2 --device" gives two,
            // the first on bus 2. The flag also makes a bare --device clash with --no-device.
            deviceOptionsSeen = true;
            break;
        default:
            throw std::logic_error(given + " has no case");
        }
    }
    // getopt skips "--" without returning it. In "usb-emulator --bus 2 -- ./main" the last option
    // ends at index 3 and optind stops at 4, with "--" at 3. Without the separator optind stays at
    // 3 and ./main is reported. Comparing the indices first also keeps argv from being read past
    // its end.
    const bool separatorSeen = optind == afterLastOption + 1 && std::strcmp(argv[afterLastOption], "--") == 0;
    if (!separatorSeen && optind < argc)
        throw UsageError("expected -- before the program \"" + std::string(argv[optind]) + "\"");
    // Checked after the loop, so that the order of the options does not matter.
    if (noDevice && deviceOptionsSeen)
        throw UsageError("--no-device cannot be combined with devices or device options");
    if (noDevice)
        line.devices.clear();
    for (int i = optind; i < argc; ++i)
        line.program.emplace_back(argv[i]);
    if (line.program.empty())
        throw UsageError("no program to run after --");
    return line;
}

} // namespace

// The signals a terminal, `timeout` or a CI job sends to end a run: they go on to the program, and
// the launcher cleans up once it has ended.
constexpr int FORWARDED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Like a shell: 127 when the program does not exist, 126 when it cannot be executed.
int cannotRunStatus(const std::system_error& error)
{
    // Applied to errors of run only; anything but a missing file, EACCES for example, counts as
    // not executable.
    return error.code().value() == ENOENT ? 127 : 126;
}

int main(int argc, char** argv)
{
    // Blocked before the emulator starts any thread, so that every thread inherits the mask and
    // none of them is ended by one of these signals.
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (const int signal : FORWARDED_SIGNALS)
        sigaddset(&forwarded, signal);
    pthread_sigmask(SIG_BLOCK, &forwarded, nullptr);
    // Like system(): a quit key at the terminal is for the program, which reports its end.
    std::signal(SIGQUIT, SIG_IGN);

    CommandLine line;
    try {
        line = parse(argc, argv);
    } catch (const UsageError& error) {
        std::cerr << "usb-emulator: " << error.what() << "\nTry 'usb-emulator --help'.\n";
        return 2;
    }
    if (line.help) {
        std::cout << USAGE;
        return 0;
    }
    if (line.version) {
        std::cout << "usb-emulator " << VUSBPROBE_VERSION << "\n";
        return 0;
    }

    // Declared before the emulator, which is given a pointer to it, and so destroyed after it. The
    // file is emptied only once the command line has been accepted; --help or a wrong option
    // leaves an earlier log intact.
    std::ofstream log;
    if (line.logFile) {
        log.open(*line.logFile, std::ios::trunc);
        if (!log) {
            std::cerr << "usb-emulator: cannot write the log " << *line.logFile << ": " << std::strerror(errno) << "\n";
            return 2;
        }
    }

    try {
        testdevice::Emulator emulator;
        for (const DeviceSetup& setup : line.devices) {
            testdevice::Firmware firmware(setup.identity);
            // The firmware must be complete here, since it is moved into the emulator next. Later
            // changes go through the emulator and the device number that addDevice returns.
            for (const auto& setting : setup.settings)
                setting(firmware);
            const int device = emulator.addDevice(std::move(firmware), setup.bus);
            emulator.setLatency(device, setup.latency);
            for (const auto& presence : setup.presence)
                presence(emulator, device);
        }
        if (line.share)
            emulator.shareWithOtherUsers();
        if (log.is_open())
            emulator.writeLogTo(&log);
        int status = 0;
        // A separate handler, so that only a failure to run the program becomes 126 or 127; a
        // failure while setting up the devices reaches the outer handler and gives 1. The log is
        // still closed and checked afterwards.
        try {
            status = emulator.run(line.program, {std::begin(FORWARDED_SIGNALS), std::end(FORWARDED_SIGNALS)});
        } catch (const std::system_error& error) {
            std::cerr << "usb-emulator: " << error.what() << "\n";
            status = cannotRunStatus(error);
        }
        // Detaches the log before it is closed, as the emulator lives on until the end of this
        // block and must not write to a closed stream.
        emulator.writeLogTo(nullptr);
        if (log.is_open()) {
            log.close();
            // Buffered lines may reach the disk only on close, so a full disk can show up as late
            // as here. The lost log turns a status of 0 into 1, but a program that ended with 3
            // still gives 3.
            if (!log) {
                std::cerr << "usb-emulator: cannot write the log " << *line.logFile << "\n";
                return status == 0 ? 1 : status;
            }
        }
        return status;
    } catch (const std::exception& error) {
        std::cerr << "usb-emulator: " << error.what() << "\n";
        return 1;
    }
}
