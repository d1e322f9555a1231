// usb-emulator: runs a program against emulated test devices.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "emulator.h"

namespace {

constexpr const char* USAGE = R"(Usage: usb-emulator [OPTIONS] -- PROGRAM [ARGS...]

Runs PROGRAM against emulated test devices: umockdev's preload library stands in for the
kernel, so PROGRAM's libusb finds the devices at /dev/bus/usb/BBB/DDD and every request is
answered by the test device's firmware model. PROGRAM keeps the caller's environment
(DISPLAY, ...). Exits with PROGRAM's exit status (128 + N when signal N killed it), 2 for a
bad command line, 127 when PROGRAM cannot be started.

Without device options there is one correct device on bus 1.

Options:
  --log FILE             write every open, read, control transfer and close the devices saw to
                         FILE, one a line: "DEVICE CLIENT open", "DEVICE CLIENT read BYTES",
                         "DEVICE CLIENT control TYPE REQUEST VALUE INDEX LENGTH TIMEOUT RESULT",
                         "DEVICE CLIENT close"
  --no-device            no device at all
  --device               start another device; the device options after it apply to it
                         (device options before any --device apply to a first device, so
                         "--device --device" and "--bus 1 --device" are both two devices)
  --help                 show this text

Device options:
  --bus N                bus number, 1 to 255 (default 1)
  --vendor-id ID         idVendor, e.g. 0x16c0 (default the test device's)
  --product-id ID        idProduct, e.g. 0x05dc (default the test device's)
  --manufacturer TEXT    manufacturer text (default the one the programs look for)
  --product TEXT         product text (default the one the programs look for)
  --serial TEXT          serial-number text (default the one the programs look for)
  --fault N:KIND[:VALUE] misbehave in vendor exchange N (CMD_ECHO or CMD_STATUS, from 0)
  --fault-from N:KIND[:VALUE]
                         misbehave in vendor exchange N and every later one
  --vanish-after N       the device is gone after N vendor exchanges: every later transfer
                         fails with ENODEV
  --status STATE:JIFFIES the CMD_STATUS reply's state byte and 40-bit tick counter
  --string INDEX:HEX     string descriptor INDEX is these raw bytes, e.g. 1:0603410042
  --string-error INDEX:ERRNO
                         reading string descriptor INDEX fails with ERRNO

Fault kinds (VALUE):
  short[:N]              only N bytes of the reply (default 0)
  command:B              reply byte 0, the command, is B
  return:B               reply byte 1, the return code, is B
  echo:V                 echoes V instead of the value sent
  swapped                echoes the value high byte first
  error[:ERRNO]          the transfer fails with ERRNO (default EPIPE)
  silent                 no answer: fails with ETIMEDOUT once the caller's time-out has passed

Numbers are decimal or 0x hexadecimal; ERRNO is a number or a name such as EPIPE, ETIMEDOUT,
ENODEV.

Examples:
  usb-emulator -- ./main
  usb-emulator --fault 3:swapped --log requests.log -- ./main
  usb-emulator --product Other --device --bus 2 -- ./formprobe
)";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

long parseNumber(const std::string& text, long min, long max, const std::string& what)
{
    std::size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (text.empty() || used != text.size() || value < min || value > max)
        throw UsageError(what + " must be a number from " + std::to_string(min) + " to " + std::to_string(max) +
                         ", not \"" + text + "\"");
    return value;
}

int parseErrno(const std::string& text)
{
    if (!text.empty() && (std::isdigit(static_cast<unsigned char>(text[0]))))
        return static_cast<int>(parseNumber(text, 1, 4095, "an errno"));
    for (int error = 1; error < 4096; ++error) {
        const char* name = strerrorname_np(error);
        if (name && text == name)
            return error;
    }
    throw UsageError("unknown errno name \"" + text + "\"");
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

// "N:KIND[:VALUE]"
std::pair<unsigned, testdevice::Fault> parseFault(const std::string& text)
{
    using Kind = testdevice::Fault::Kind;
    const auto parts = split(text, ':');
    if (parts.size() < 2 || parts.size() > 3)
        throw UsageError("a fault is N:KIND[:VALUE], not \"" + text + "\"");
    const auto exchange = static_cast<unsigned>(parseNumber(parts[0], 0, 0xffffffffL, "the exchange"));
    const std::string& kind = parts[1];
    const std::optional<std::string> value = parts.size() == 3 ? std::optional(parts[2]) : std::nullopt;

    struct KindInfo {
        const char* name;
        Kind kind;
        enum { None, Optional, Required } value;
        long max;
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

std::pair<std::string, std::string> splitPair(const std::string& text, const std::string& shape)
{
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        throw UsageError("expected " + shape + ", not \"" + text + "\"");
    return {text.substr(0, colon), text.substr(colon + 1)};
}

std::vector<unsigned char> parseHexBytes(const std::string& text)
{
    if (text.size() % 2 != 0)
        throw UsageError("string descriptor bytes are pairs of hex digits, not \"" + text + "\"");
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::string pair = text.substr(i, 2);
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
            throw UsageError("string descriptor bytes are pairs of hex digits, not \"" + text + "\"");
        bytes.push_back(static_cast<unsigned char>(std::stoul(pair, nullptr, 16)));
    }
    if (bytes.size() > 255)
        throw UsageError("a string descriptor holds at most 255 bytes");
    return bytes;
}

struct DeviceSetup {
    int bus = 1;
    testdevice::Identity identity = testdevice::Identity::expected();
    std::vector<std::function<void(testdevice::Firmware&)>> settings;
};

struct CommandLine {
    bool help = false;
    std::optional<std::string> logFile;
    std::vector<DeviceSetup> devices;
    std::vector<std::string> program;
};

CommandLine parse(int argc, char** argv)
{
    CommandLine line;
    bool noDevice = false;
    bool deviceOptionsSeen = false;
    line.devices.emplace_back();

    int i = 1;
    auto valueOf = [&](const std::string& option) -> std::string {
        if (i + 1 >= argc)
            throw UsageError(option + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        DeviceSetup& device = line.devices.back();
        if (option == "--help" || option == "-h") {
            line.help = true;
            return line;
        } else if (option == "--log") {
            line.logFile = valueOf(option);
            continue;
        } else if (option == "--no-device") {
            noDevice = true;
            continue;
        } else if (option == "--device") {
            // The first --device names the implicit device unless options have set it up already.
            if (deviceOptionsSeen)
                line.devices.emplace_back();
            deviceOptionsSeen = true;
            continue;
        }

        deviceOptionsSeen = true;
        if (option == "--bus") {
            device.bus = static_cast<int>(parseNumber(valueOf(option), 1, 255, "--bus"));
        } else if (option == "--vendor-id") {
            device.identity.vendorId = static_cast<std::uint16_t>(parseNumber(valueOf(option), 0, 0xffff, option));
        } else if (option == "--product-id") {
            device.identity.productId = static_cast<std::uint16_t>(parseNumber(valueOf(option), 0, 0xffff, option));
        } else if (option == "--manufacturer") {
            device.identity.manufacturer = valueOf(option);
        } else if (option == "--product") {
            device.identity.product = valueOf(option);
        } else if (option == "--serial") {
            device.identity.serial = valueOf(option);
        } else if (option == "--fault" || option == "--fault-from") {
            const auto parsed = parseFault(valueOf(option));
            const unsigned exchange = parsed.first;
            const testdevice::Fault fault = parsed.second;
            if (option == "--fault")
                device.settings.push_back([=](testdevice::Firmware& f) { f.faultAt(exchange, fault); });
            else
                device.settings.push_back([=](testdevice::Firmware& f) { f.faultFrom(exchange, fault); });
        } else if (option == "--vanish-after") {
            const auto exchanges = static_cast<unsigned>(parseNumber(valueOf(option), 0, 0xffffffffL, option));
            device.settings.push_back([=](testdevice::Firmware& f) { f.vanishAfter(exchanges); });
        } else if (option == "--status") {
            const auto [state, jiffies] = splitPair(valueOf(option), "STATE:JIFFIES");
            const auto stateByte = static_cast<std::uint8_t>(parseNumber(state, 0, 0xff, "the state"));
            std::size_t used = 0;
            std::uint64_t ticks = 0;
            try {
                ticks = std::stoull(jiffies, &used, 0);
            } catch (const std::exception&) {
                used = 0;
            }
            if (jiffies.empty() || jiffies[0] == '-' || used != jiffies.size() || ticks >> 40)
                throw UsageError("the jiffies must be a number from 0 to 2^40 - 1, not \"" + jiffies + "\"");
            device.settings.push_back([=](testdevice::Firmware& f) { f.setStatus(stateByte, ticks); });
        } else if (option == "--string") {
            const auto [index, hex] = splitPair(valueOf(option), "INDEX:HEXBYTES");
            const auto descriptorIndex = static_cast<std::uint8_t>(parseNumber(index, 0, 255, "the string index"));
            const auto bytes = parseHexBytes(hex);
            device.settings.push_back(
                [=](testdevice::Firmware& f) { f.setStringDescriptor(descriptorIndex, bytes); });
        } else if (option == "--string-error") {
            const auto [index, error] = splitPair(valueOf(option), "INDEX:ERRNO");
            const auto descriptorIndex = static_cast<std::uint8_t>(parseNumber(index, 0, 255, "the string index"));
            const int errorNumber = parseErrno(error);
            device.settings.push_back(
                [=](testdevice::Firmware& f) { f.failStringDescriptor(descriptorIndex, errorNumber); });
        } else if (option.rfind("-", 0) == 0) {
            throw UsageError("unknown option " + option);
        } else {
            throw UsageError("expected -- before the program \"" + option + "\"");
        }
    }
    if (noDevice && deviceOptionsSeen)
        throw UsageError("--no-device cannot be combined with devices or device options");
    if (noDevice)
        line.devices.clear();
    for (; i < argc; ++i)
        line.program.emplace_back(argv[i]);
    if (line.program.empty())
        throw UsageError("no program to run after --");
    return line;
}

} // namespace

int main(int argc, char** argv)
{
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
            for (const auto& setting : setup.settings)
                setting(firmware);
            emulator.addDevice(std::move(firmware), setup.bus);
        }
        // Like system(): a Ctrl-C at the terminal is for the program, which reports its end.
        std::signal(SIGINT, SIG_IGN);
        std::signal(SIGQUIT, SIG_IGN);
        int status = 0;
        try {
            status = emulator.run(line.program);
        } catch (const std::system_error& error) {
            std::cerr << "usb-emulator: " << error.what() << "\n";
            status = 127;
        }
        if (log.is_open()) {
            log << emulator.logText();
            log.close();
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
