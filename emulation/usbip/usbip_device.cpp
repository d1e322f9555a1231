// SPDX-License-Identifier: MIT
// The test device's firmware model as a USB/IP device: attached to the kernel's virtual host
// controller (vhci-hcd) through one end of an AF_UNIX socket pair, so that the kernel's own hub
// driver, usbfs and udev see it as a device on a real bus. No network is involved.
#include <CLI/CLI.hpp>

#include <endian.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "firmware.h"
#include "launcher_options.h"

namespace {

using testdevice::Answer;
using testdevice::Firmware;

// Writing one line here, "port fd devid speed", makes vhci-hcd take over the socket behind fd, a
// descriptor number of the writing process. attach() writes that line.
constexpr const char* VHCI_ATTACH = "/sys/devices/platform/vhci_hcd.0/attach";

// The USB/IP protocol's commands and its 48-byte header, every field big-endian.
constexpr std::uint32_t CMD_SUBMIT = 1;
constexpr std::uint32_t CMD_UNLINK = 2;
constexpr std::uint32_t RET_SUBMIT = 3;
constexpr std::uint32_t RET_UNLINK = 4;
// The other direction, host to device, is 0, so submit() treats every value but this one as OUT.
constexpr std::uint32_t DIRECTION_IN = 1;

// One layout serves both directions. The fields stay in wire order in memory, so each use converts
// them with be32toh or htobe32.
struct Header {
    std::uint32_t command;
    std::uint32_t seqnum;
    std::uint32_t devid;
    std::uint32_t direction;
    std::uint32_t endpoint;
    // CMD_SUBMIT: transfer_flags, transfer_buffer_length, start_frame, number_of_packets, interval,
    // then the setup packet. RET_SUBMIT: status, actual_length, start_frame, number_of_packets,
    // error_count. CMD_UNLINK: the seqnum to unlink. RET_UNLINK: status.
    std::array<std::uint32_t, 5> words;
    // Unlike the words before it, the setup packet keeps USB's own order, low byte first; submit()
    // puts its 16-bit fields together from single bytes.
    std::array<unsigned char, 8> setup;
};
// Five fields and five words of 4 bytes plus 8 setup bytes make 48. readAll() and writeAll() move
// the struct as raw bytes, so any padding would put the stream out of step.
static_assert(sizeof(Header) == 48);

// Tells the ordinary end of a connection from a real I/O error: serve() catches this one, while a
// std::system_error goes on to main() and ends the program with 1.
class ConnectionClosed : public std::exception {};

// Fills the whole buffer or throws. A stream socket may deliver a 48-byte header as 20 bytes and
// then 28, so it goes on reading where the last piece ended. Size 0 returns at once without
// touching the socket.
void readAll(int fd, void* buffer, std::size_t size)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = read(fd, bytes, size);
        // End of stream counts as closed even in the middle of a header. errno is looked at only
        // for a negative result, since a read that returns 0 does not set it.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            throw ConnectionClosed();
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "reading from vhci");
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Sends header and data as one gathered write and goes on until both are out, whatever the socket
// accepts at a time. With size 0 `data` may be null.
void writeAll(int fd, const Header& header, const unsigned char* data, std::size_t size)
{
    // iovec has no const form; writev only reads from these buffers, so casting the const away
    // changes nothing.
    iovec parts[2] = {{const_cast<Header*>(&header), sizeof header}, {const_cast<unsigned char*>(data), size}};
    std::size_t left = sizeof header + size;
    int first = 0;
    while (left > 0) {
        const ssize_t n = writev(fd, parts + first, 2 - first);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
            throw ConnectionClosed();
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "writing to vhci");
        left -= static_cast<std::size_t>(n);
        // Moves the parts past what was written. With 18 data bytes and a writev of 50, the first
        // step uses up the 48 header bytes and `first` becomes 1; the second takes 2 bytes, and 16
        // are left for the next writev.
        for (auto done = static_cast<std::size_t>(n); done > 0;) {
            const std::size_t step = std::min(done, parts[first].iov_len);
            parts[first].iov_base = static_cast<unsigned char*>(parts[first].iov_base) + step;
            parts[first].iov_len -= step;
            done -= step;
            if (parts[first].iov_len == 0 && first < 1)
                ++first;
        }
    }
}

// The command line as parsed. An absent optional means the option was not given, which differs
// from 0: exchanges count from 0, so a hangFrom of 0 hangs from the very first one.
struct Options {
    unsigned port = 0;
    std::string speed = "full";
    std::optional<unsigned> hangFrom;
    std::optional<std::string> vanishAt;
    std::vector<std::string> faults;
    std::vector<std::string> faultsFrom;
    std::vector<std::string> configurationBytes;
    std::optional<unsigned> reenumerateOnReset;
    std::optional<std::string> logFile;
    bool descriptors = false;
};

std::string hexBytes(const std::vector<unsigned char>& bytes)
{
    std::string text;
    for (const unsigned char byte : bytes) {
        char pair[3];
        // Two hex digits and the terminating null fill `pair` exactly; the byte is unsigned, so
        // 0xff prints as ff and is not sign-extended.
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// What the model says of itself, for a comparison with what the kernel read and lsusb shows.
void printDescriptors(const Firmware& firmware)
{
    const auto& identity = firmware.identity();
    std::cout << "device " << hexBytes(firmware.deviceDescriptor()) << '\n'
              << "configuration " << hexBytes(firmware.configurationDescriptor()) << '\n'
              << "manufacturer " << testdevice::utf8FromDeviceText(identity.manufacturer) << '\n'
              << "product " << testdevice::utf8FromDeviceText(identity.product) << '\n'
              << "serial " << testdevice::utf8FromDeviceText(identity.serial) << '\n';
}

// Puts one Firmware on the bus, possibly several times: attach() opens a connection, serve() runs
// it to its end, and attach() may follow again. The Firmware outlives each connection, so its
// faults and its one-time hang or drop-off are set up once, before the first attach(). Everything
// runs on the calling thread.
class Device {
public:
    Device(const Options& options, std::ostream* log) : options_(options), log_(log) {}

    Firmware& firmware() { return firmware_; }
    // Whether the device last left the bus on a port reset (--reenumerate-on-reset).
    bool leftOnReset() const { return leftOnReset_; }

    // Hands one end of a new socket pair to vhci-hcd; the device is on the bus from then on.
    void attach()
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::system_error(errno, std::generic_category(), "socketpair");
        // The kernel's own numbers for the speeds: 1 is low, 2 is full.
        const int speed = options_.speed == "low" ? 1 : 2;
        // Bus 1, device 2 by USB/IP's naming; the kernel gives the device its own address.
        const unsigned devid = (1u << 16) | 2u;
        std::ofstream attach(VHCI_ATTACH);
        // The stream gathers the line and the flush sends it at this point, so that a refusal by
        // the kernel shows in the stream state tested next and not only when the file closes.
        attach << options_.port << ' ' << ends[1] << ' ' << devid << ' ' << speed << std::flush;
        if (!attach)
            throw std::runtime_error(std::string("cannot attach to ") + VHCI_ATTACH + " (is vhci-hcd loaded, port " +
                                     std::to_string(options_.port) + " free, and are we root?)");
        // The kernel holds its own reference to this end now. If our copy stayed open, reads from
        // the other end would never see the end of the stream when the kernel lets go.
        close(ends[1]);
        socket_ = ends[0];
        firmware_.powerOn(std::chrono::steady_clock::now());
        note("attach port " + std::to_string(options_.port) + " speed " + options_.speed);
    }

    // Serves requests until the kernel lets the device go (false) or it leaves the bus itself (true).
    bool serve()
    {
        try {
            for (;;) {
                Header header;
                readAll(socket_, &header, sizeof header);
                // submit() has to run before leavesOnReset_ is read, because it sets the flag. On
                // a reset it has already sent its reply by then; when the transfer itself drops
                // the device, it returns true with no reply sent.
                if (be32toh(header.command) == CMD_SUBMIT && (submit(header) || leavesOnReset_))
                    return disconnect(true);
                if (be32toh(header.command) == CMD_UNLINK)
                    unlink(header);
            }
        } catch (const ConnectionClosed&) {
            return disconnect(false);
        }
    }

private:
    // Ends the connection and clears what belonged to it, so the next attach() starts afresh.
    // Returns its argument so that serve() can pass it on.
    bool disconnect(bool leftBus)
    {
        close(socket_);
        socket_ = -1;
        // Sequence numbers belong to one connection; old ones could match an unlink in the next.
        pending_.clear();
        // Has to come before leavesOnReset_ is cleared below. A detach by the kernel never counts
        // as leaving on a reset.
        leftOnReset_ = leftBus && leavesOnReset_;
        // The enumeration after the next attach() starts with the 64-byte read again. If
        // configured_ stayed true, that read would send the device off the bus once more, without
        // end.
        configured_ = false;
        leavesOnReset_ = false;
        note(leftBus ? "left the bus" : "detached");
        return leftBus;
    }

    // True when the device leaves the bus with this transfer.
    bool submit(const Header& header)
    {
        const std::uint32_t seqnum = be32toh(header.seqnum);
        const bool in = be32toh(header.direction) == DIRECTION_IN;
        // Read as signed, so a field of 0xffffffff becomes -1 and is refused here instead of
        // asking for a 4 GB buffer. 0xffff is the most a 16-bit wLength can ask for.
        const auto length = static_cast<std::int32_t>(be32toh(header.words[1]));
        if (length < 0 || length > 0xffff)
            throw std::runtime_error("a transfer of " + std::to_string(length) + " bytes");
        std::vector<unsigned char> data(static_cast<std::size_t>(length));
        // OUT data follows its header directly in the stream. It must be taken out for every
        // endpoint, before the check below, or the next readAll() would take it for a header.
        if (!in)
            readAll(socket_, data.data(), data.size());
        // Only the control endpoint answers; the interrupt endpoint has nothing to say, as a
        // device that NAKs every IN token: its transfers wait until they are unlinked.
        if (be32toh(header.endpoint) != 0) {
            pending_.insert(seqnum);
            return false;
        }
        const auto& s = header.setup;
        const std::uint8_t requestType = s[0];
        const std::uint8_t request = s[1];
        // Setup bytes 80 06 00 01 00 00 40 00 give value 0x0100 (descriptor type 1, index 0),
        // index 0 and wLength 64, which is the read tested for below.
        const auto value = static_cast<std::uint16_t>(s[2] | s[3] << 8);
        const auto index = static_cast<std::uint16_t>(s[4] | s[5] << 8);
        const auto wLength = static_cast<std::uint16_t>(s[6] | s[7] << 8);
        // vhci resets its port and sets the address itself; the first request the device sees
        // after a reset is the hub driver's 64-byte read of its device descriptor at address 0.
        if (requestType == testdevice::STANDARD_IN_DEVICE && request == testdevice::GET_DESCRIPTOR && value == 0x0100 &&
            wLength == 64) {
            // Restarts the tick counter and ends a hang, as --hang-from promises for a port reset.
            firmware_.powerOn(std::chrono::steady_clock::now());
            note("reset");
            // A board that restarts on a reset (a boot loader's, say) leaves the bus once it was
            // configured, and comes back as a new device; the read is answered first.
            leavesOnReset_ = options_.reenumerateOnReset && configured_;
        }
        // Stays set once a nonzero configuration was requested, whatever the firmware answers;
        // only disconnect() clears it.
        configured_ = configured_ || (requestType == testdevice::STANDARD_OUT_DEVICE &&
                                      request == testdevice::SET_CONFIGURATION && value != 0);
        // The firmware may fill no more than the buffer holds: a wLength of 255 with a 64-byte
        // transfer gives 64. The cast loses nothing, as the length was checked against 0xffff.
        const std::uint16_t size = std::min<std::uint16_t>(wLength, static_cast<std::uint16_t>(data.size()));
        // USB/IP does not pass on the caller's time-out, hence the 0. A transfer that should time
        // out is left pending below until the host gives up.
        const Answer answer = firmware_.control(requestType, request, value, index, data.data(), size, 0);
        // Logged before any of the returns below, so a transfer that is never answered has its
        // line too.
        note("control " + hex(requestType) + ' ' + hex(request) + ' ' + hex(value) + ' ' + hex(index) + ' ' +
             std::to_string(wLength) + ' ' + std::to_string(answer.result));
        if (answer.leavesBus)
            return true;
        if (answer.waitsForTimeout) {
            // No reply goes out. When the caller's time runs out, the kernel sends an unlink,
            // which finds the number here.
            pending_.insert(seqnum);
            return false;
        }
        // This holds up the whole loop. An unlink that arrives meanwhile is read after the reply
        // has gone out, and so finds the transfer answered.
        if (answer.lateMilliseconds > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(answer.lateMilliseconds));
        Header reply{};
        reply.command = htobe32(RET_SUBMIT);
        // Copied as received: it is big-endian already.
        reply.seqnum = header.seqnum;
        // Only IN replies carry bytes after the header. An OUT transfer reports its count in
        // actual_length alone; data sent after it would be read as the next header.
        const std::size_t sent = in && answer.result > 0 ? static_cast<std::size_t>(answer.result) : 0;
        // Status is 0 or the negative errno in two's complement: a stall, -EPIPE or -32, goes out
        // as 0xffffffe0 with an actual_length of 0.
        reply.words[0] = htobe32(static_cast<std::uint32_t>(answer.result < 0 ? answer.result : 0));
        reply.words[1] = htobe32(static_cast<std::uint32_t>(answer.result < 0 ? 0 : answer.result));
        writeAll(socket_, reply, data.data(), sent);
        return false;
    }

    void unlink(const Header& header)
    {
        // words[0] names the transfer to cancel, while header.seqnum is the unlink request's own
        // number, which the reply has to carry.
        const std::uint32_t target = be32toh(header.words[0]);
        // A transfer still waiting is given back as unlinked; one already answered is not.
        const bool waiting = pending_.erase(target) > 0;
        note("unlink " + std::to_string(target) + (waiting ? " waiting" : " answered"));
        Header reply{};
        reply.command = htobe32(RET_UNLINK);
        reply.seqnum = header.seqnum;
        reply.words[0] = htobe32(static_cast<std::uint32_t>(waiting ? -ECONNRESET : 0));
        writeAll(socket_, reply, nullptr, 0);
    }

    void note(const std::string& line)
    {
        // std::endl flushes each line, so the log can be followed live and is complete up to the
        // moment a signal ends the process.
        if (log_)
            *log_ << line << std::endl;
    }

    static std::string hex(unsigned value)
    {
        // Callers pass at most 16 bits: "0xffff" and its null take 7 of the 8 bytes. Two digits
        // are the minimum, so 6 gives 0x06 and 256 gives 0x100.
        char text[8];
        std::snprintf(text, sizeof text, "0x%02x", value);
        return text;
    }

    // A reference, so the Options in main() must outlive the Device.
    const Options& options_;
    std::ostream* log_;
    Firmware firmware_;
    int socket_ = -1;
    // Sequence numbers, in host byte order, of transfers received but not answered; only unlink()
    // or the end of the connection takes them out.
    std::set<std::uint32_t> pending_;
    bool configured_ = false;
    // Set by submit() for serve() to act on within the same connection, whereas leftOnReset_ keeps
    // the outcome for main() after the connection is gone.
    bool leavesOnReset_ = false;
    bool leftOnReset_ = false;
};

} // namespace

// Sets up the firmware from the options, then attaches and serves until the device is gone for
// good. Returns 0 after a normal end, 2 for a UsageError and 1 for any other exception caught
// here.
int main(int argc, char** argv)
{
    Options options;
    CLI::App app("Serves the test device's firmware model over USB/IP to the kernel's vhci-hcd (run as root,\n"
                 "with vhci-hcd loaded). Runs until the kernel detaches the device or the device leaves the\n"
                 "bus for good; SIGTERM unplugs it.",
                 "usbip-device");
    app.add_option("--port", options.port, "vhci port, 0 to 14 (default 0: the device is at 1-1 on vhci's bus)")
        ->check(CLI::Range(0, 14));
    app.add_option("--speed", options.speed, "low or full (default full)")->check(CLI::IsMember({"low", "full"}));
    app.add_option("--fault", options.faults, "N:KIND[:VALUE]: misbehave in vendor exchange N, as usb-emulator's");
    app.add_option("--fault-from", options.faultsFrom, "N:KIND[:VALUE]: in vendor exchange N and every later one");
    app.add_option("--hang-from", options.hangFrom, "from vendor exchange N on answer nothing, until a port reset");
    app.add_option("--vanish-at", options.vanishAt,
                   "N[:MS]: leave the bus at vendor exchange N without answering it; back MS\n"
                   "milliseconds later (at a new address) if MS is given");
    app.add_option("--configuration-byte", options.configurationBytes,
                   "OFFSET:VALUE: byte OFFSET (0-24) of the configuration descriptor set is VALUE (0-255)");
    app.add_option("--reenumerate-on-reset", options.reenumerateOnReset,
                   "MS: once configured, leave the bus on a port reset and come back MS milliseconds later;\n"
                   "the kernel's reset outlasts an absence of a few hundred, and keeps the device, so a new\n"
                   "address needs some 2000");
    app.add_option("--log", options.logFile, "write one line per attach, reset, control transfer and unlink");
    app.add_flag("--descriptors", options.descriptors,
                 "print the device and configuration descriptors (hex) and the three texts, then exit");
    CLI11_PARSE(app, argc, argv);

    try {
        // Declared before the Device, which keeps a pointer to it, so that it is destroyed after
        // it.
        std::ofstream logFile;
        if (options.logFile)
            logFile.open(*options.logFile, std::ios::app);
        Device device(options, options.logFile ? &logFile : nullptr);
        Firmware& firmware = device.firmware();
        firmware.setSpeed(options.speed == "low" ? "1.5" : "12");
        // Several --fault options for one exchange add up, whereas among --fault-from options the
        // last one that covers an exchange applies.
        for (const auto& text : options.faults) {
            const auto [exchange, fault] = testdevice::parseFault(text);
            firmware.faultAt(exchange, fault);
        }
        for (const auto& text : options.faultsFrom) {
            const auto [exchange, fault] = testdevice::parseFault(text);
            firmware.faultFrom(exchange, fault);
        }
        if (options.hangFrom)
            firmware.hangFrom(*options.hangFrom);
        for (const auto& text : options.configurationBytes) {
            unsigned offset = 0, value = 0;
            char end = 0;
            // The extra %c catches trailing text: "3:25" converts two items and passes, "3:25x"
            // converts three and "3" only one. Offset 24 is the last byte of the set: 9 for the
            // configuration, 9 for the interface and 7 for the endpoint make 25.
            if (std::sscanf(text.c_str(), "%u:%u%c", &offset, &value, &end) != 2 || offset > 24 || value > 255)
                throw testdevice::UsageError("--configuration-byte takes OFFSET:VALUE, 0-24:0-255, not \"" + text +
                                             "\"");
            firmware.setConfigurationByte(offset, static_cast<std::uint8_t>(value));
        }
        bool comesBack = false;
        std::chrono::milliseconds comesBackAfter{0};
        if (options.vanishAt) {
            const auto colon = options.vanishAt->find(':');
            // Without a colon find() gives npos and substr() takes the whole text. "3:2000" drops
            // off at exchange 3 and returns after 2000 ms; "3:0" returns at once, "3" never.
            firmware.dropOffAt(static_cast<unsigned>(std::stoul(options.vanishAt->substr(0, colon))));
            if (colon != std::string::npos) {
                comesBack = true;
                comesBackAfter = std::chrono::milliseconds(std::stoul(options.vanishAt->substr(colon + 1)));
            }
        }
        // Comes after the options are applied and before attach(), so printing needs neither root
        // nor vhci-hcd.
        if (options.descriptors) {
            printDescriptors(firmware);
            return 0;
        }
        device.attach();
        // serve() returns false when the kernel detached the device, and the program ends
        // normally.
        while (device.serve()) {
            // Tested first, so a reset does not use up the single return of --vanish-at.
            // leftOnReset() is true only if the option was given, so the optional holds a value
            // here.
            if (device.leftOnReset()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(*options.reenumerateOnReset));
            } else if (comesBack) {
                std::this_thread::sleep_for(comesBackAfter);
                // The drop-off happens once, so its return does too.
                comesBack = false;
            } else {
                break;
            }
            device.attach();
        }
    } catch (const testdevice::UsageError& error) {
        std::cerr << "usbip-device: " << error.what() << '\n';
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "usbip-device: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
