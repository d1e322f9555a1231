// SPDX-License-Identifier: MIT
#include "reports/capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "reports/report_verdicts.h"
#include "texts.h"

namespace vusbprobe {

namespace {

// A pcapng file is a list of blocks, each of them its type, its total length, its body and the
// total length again, all of them multiples of 4 bytes. A section starts with its header block
// (the byte-order magic tells a reader the byte order of everything in it), then come the
// interfaces' description blocks (the link type of each, with options such as its name), then
// the packets, each an enhanced packet block naming its interface by its place among them.
// Options are a code, a length and a value padded to 4 bytes, ended by code 0.
//
// pcapng's block types and option codes.
constexpr std::uint32_t SECTION_HEADER = 0x0A0D0D0A;
constexpr std::uint32_t INTERFACE_DESCRIPTION = 1;
constexpr std::uint32_t ENHANCED_PACKET = 6;
constexpr std::uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4D;
constexpr std::uint16_t END_OF_OPTIONS = 0;
constexpr std::uint16_t OPTION_COMMENT = 1;
constexpr std::uint16_t SHB_USER_APPLICATION = 4;
constexpr std::uint16_t IF_NAME = 2;
constexpr std::uint16_t IF_DESCRIPTION = 3;

// The head of an enhanced packet block, before its packet: type, length, interface, timestamp
// (2 words, high one first), captured and original length. The length comes again at the end.
constexpr std::size_t PACKET_BLOCK_FIXED = 28;

// usbmon's transfer type of a control transfer, and its direction bit of the endpoint number.
constexpr std::uint8_t USBMON_CONTROL = 2;
constexpr std::uint8_t USBMON_ENDPOINT_IN = 0x80;
constexpr std::size_t USBMON_HEADER = 64;

// How much of a board's file is taken and mapped at a time: some seven thousand echo packets.
constexpr std::size_t WINDOW = 1 << 20;

template <typename T> void put(std::string& out, T value)
{
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

template <typename T> void putAt(std::string& out, std::size_t offset, T value)
{
    std::memcpy(out.data() + offset, &value, sizeof value);
}

template <typename T> T load(std::string_view bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

void padToWord(std::string& out)
{
    out.append((4 - out.size() % 4) % 4, '\0');
}

void putOption(std::string& out, std::uint16_t code, std::string_view value)
{
    put(out, code);
    put(out, static_cast<std::uint16_t>(value.size()));
    out.append(value);
    padToWord(out);
}

// A block of `type` around `body` (a multiple of 4 bytes): its length before and after it.
std::string block(std::uint32_t type, const std::string& body)
{
    const auto length = static_cast<std::uint32_t>(body.size() + 12);
    std::string out;
    out.reserve(length);
    put(out, type);
    put(out, length);
    out += body;
    put(out, length);
    return out;
}

// The options of a block, with their end; none at all when there are none.
void putOptions(std::string& out, const std::vector<std::pair<std::uint16_t, std::string>>& options)
{
    bool any = false;
    for (const auto& [code, value] : options) {
        if (value.empty())
            continue;
        // An option's length is 16 bits.
        putOption(out, code, std::string_view(value).substr(0, 0xFFFC));
        any = true;
    }
    if (any)
        putOption(out, END_OF_OPTIONS, "");
}

std::int64_t nanoseconds(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// What each board's interface says of it.
std::string interfaceName(const vusbdevice_found& device)
{
    return device.port.empty() ? device.node : device.port;
}

std::string interfaceDescription(const vusbdevice_found& device)
{
    std::string text = device.node;
    if (!device.product.empty())
        text += " " + printable(device.product);
    if (!device.serial.empty())
        text += " serial " + printable(device.serial);
    return text;
}

// The comments of a board's failed exchanges: the verdict of its check, by the transfer's number.
std::map<std::uint64_t, std::string> failureComments(const DeviceResult& device)
{
    std::map<std::uint64_t, std::string> comments;
    std::string echoText, statusText;
    for (const Verdict& verdict : verdicts(device)) {
        const std::string name = verdict.name;
        if (name == "echo")
            echoText = verdict.text;
        else if (name == "status")
            statusText = verdict.text;
    }
    if (device.echo && device.echo->firstFailure)
        comments[device.echo->firstFailure->transfer] = "echo: " + echoText;
    if (device.status && !device.status->passed)
        comments[device.status->transfer] = "status: " + statusText;
    return comments;
}

} // namespace

// usbmon's binary event starts with a 64-byte header: the URB's id (8 bytes), the event's type, the
// transfer type, the endpoint with the direction in its top bit and the device's address (a byte
// each), the bus (2 bytes), a flag byte each for the setup packet and the data (0 where they
// follow, else a character that says why not), the time as seconds (8 bytes) and microseconds
// (4), the status (4, signed), the length asked for or transferred and the length of the data that
// follows the header (4 each), the 8 setup bytes of a control submission, then four 4-byte words
// for interrupt and isochronous transfers and the URB's flags, all 0 for a control transfer here.
std::string usbmonPacket(const UsbmonEvent& event)
{
    const bool toHost = (event.setup.requestType & USB_ENDPOINT_IN) != 0;
    const bool submission = event.type == 'S';
    std::string out;
    out.reserve(USBMON_HEADER + event.data.size());
    put(out, event.id);
    put(out, static_cast<std::uint8_t>(event.type));
    put(out, USBMON_CONTROL);
    put(out, static_cast<std::uint8_t>(toHost ? USBMON_ENDPOINT_IN : 0));
    put(out, static_cast<std::uint8_t>(event.address));
    put(out, static_cast<std::uint16_t>(event.bus));
    // 0 where the setup packet or data follow; else '-' for no setup packet, and '<' or '>' for
    // the direction that carries no data: a submission to the host or a completion from it.
    put(out, static_cast<std::int8_t>(submission ? 0 : '-'));
    const char noData = submission ? '<' : '>';
    put(out, static_cast<std::int8_t>(submission == toHost ? noData : 0));
    put(out, static_cast<std::int64_t>(event.microseconds / 1'000'000));
    put(out, static_cast<std::int32_t>(event.microseconds % 1'000'000));
    put(out, static_cast<std::int32_t>(event.status));
    put(out, event.length);
    put(out, static_cast<std::uint32_t>(event.data.size()));
    if (submission) {
        put(out, event.setup.requestType);
        put(out, event.setup.request);
        put(out, event.setup.value);
        put(out, event.setup.index);
        put(out, event.setup.length);
    } else {
        out.append(8, '\0');
    }
    // Interval, start frame, the URB's flags (the host has no URB) and ISO descriptors: none.
    out.append(16, '\0');
    out += event.data;
    return out;
}

std::string sectionHeaderBlock()
{
    std::string body;
    put(body, BYTE_ORDER_MAGIC);
    put(body, static_cast<std::uint16_t>(1));
    put(body, static_cast<std::uint16_t>(0));
    // The section's length is not known while it is written.
    put(body, static_cast<std::int64_t>(-1));
    putOptions(body, {{SHB_USER_APPLICATION, "vusbprobe " VUSBPROBE_VERSION}});
    return block(SECTION_HEADER, body);
}

std::string interfaceDescriptionBlock(const std::string& name, const std::string& description)
{
    std::string body;
    put(body, LINKTYPE_USB_LINUX_MMAPPED);
    put(body, static_cast<std::uint16_t>(0));
    // No limit on a packet's length; timestamps in microseconds, the default.
    put(body, static_cast<std::uint32_t>(0));
    putOptions(body, {{IF_NAME, name}, {IF_DESCRIPTION, description}});
    return block(INTERFACE_DESCRIPTION, body);
}

std::string enhancedPacketBlock(std::uint32_t interface, std::uint64_t microseconds, std::string_view packet,
                                const std::string& comment)
{
    std::string body;
    body.reserve(PACKET_BLOCK_FIXED + packet.size() + comment.size() + 16);
    put(body, interface);
    put(body, static_cast<std::uint32_t>(microseconds >> 32));
    put(body, static_cast<std::uint32_t>(microseconds));
    put(body, static_cast<std::uint32_t>(packet.size()));
    put(body, static_cast<std::uint32_t>(packet.size()));
    body += packet;
    padToWord(body);
    putOptions(body, {{OPTION_COMMENT, comment}});
    return block(ENHANCED_PACKET, body);
}

TransferRecorder::TransferRecorder(int fd)
    : fd_(fd), realtimeOffset_(nanoseconds(CLOCK_REALTIME) - nanoseconds(CLOCK_MONOTONIC)),
      previous_(vusbdevice_observe_transfers(this))
{
}

TransferRecorder::~TransferRecorder()
{
    vusbdevice_observe_transfers(previous_);
    if (window_ != nullptr) {
        munmap(window_, WINDOW);
        // The space taken beyond the last packet is given back.
        if (ftruncate(fd_, static_cast<off_t>(windowStart_ + windowUsed_)) != 0 && error_ == 0)
            error_ = errno;
    }
}

void TransferRecorder::append(std::string_view bytes)
{
    while (!bytes.empty() && error_ == 0) {
        if (window_ == nullptr || windowUsed_ == WINDOW) {
            if (window_ != nullptr) {
                munmap(window_, WINDOW);
                window_ = nullptr;
                windowStart_ += WINDOW;
                windowUsed_ = 0;
            }
            // Taken before it is mapped: a full disk is an error here, not a SIGBUS at the copy.
            const auto start = static_cast<off_t>(windowStart_);
            if (const int error = posix_fallocate(fd_, start, WINDOW)) {
                error_ = error;
                return;
            }
            void* window = mmap(nullptr, WINDOW, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, start);
            if (window == MAP_FAILED) {
                error_ = errno;
                return;
            }
            window_ = static_cast<char*>(window);
        }
        const std::size_t part = std::min(bytes.size(), WINDOW - windowUsed_);
        std::memcpy(window_ + windowUsed_, bytes.data(), part);
        windowUsed_ += part;
        bytes.remove_prefix(part);
    }
}

void TransferRecorder::submitted(usb_dev_handle* handle, std::uint64_t number, const vusbdevice_setup& setup,
                                 const unsigned char* data)
{
    UsbmonEvent event{number, 'S', 0, 0, setup, -EINPROGRESS, setup.length, {}, 0};
    if (data)
        event.data = {reinterpret_cast<const char*>(data), setup.length};
    record(handle, event);
}

void TransferRecorder::completed(usb_dev_handle* handle, std::uint64_t number, const vusbdevice_setup& setup,
                                 int result, const unsigned char* data)
{
    const auto transferred = static_cast<std::uint32_t>(result > 0 ? result : 0);
    UsbmonEvent event{number, 'C', 0, 0, setup, result < 0 ? result : 0, transferred, {}, 0};
    if (data)
        event.data = {reinterpret_cast<const char*>(data), transferred};
    record(handle, event);
}

void TransferRecorder::record(usb_dev_handle* handle, UsbmonEvent event)
{
    if (error_ != 0)
        return;
    event.microseconds = static_cast<std::uint64_t>(nanoseconds(CLOCK_MONOTONIC) + realtimeOffset_) / 1000;
    // Where the board is now: libusb names its node by bus and address, /dev/bus/usb/BBB/DDD.
    if (const struct usb_device* device = usb_device(handle)) {
        event.address = static_cast<int>(std::strtoul(device->filename, nullptr, 10));
        event.bus = device->bus ? static_cast<int>(std::strtoul(device->bus->dirname, nullptr, 10)) : 0;
    }
    append(enhancedPacketBlock(0, event.microseconds, usbmonPacket(event)));
}

DeviceResult runDeviceRecorded(const vusbdevice_found& device, usb_dev_handle* handle, const Plan& plan)
{
    std::optional<TransferRecorder> recorder;
    if (plan.captureFd >= 0)
        recorder.emplace(plan.captureFd);
    DeviceResult result = runDevice(device, handle, plan);
    result.captureError = recorder ? recorder->error() : 0;
    return result;
}

CaptureReport::CaptureReport(ReportFile file) : file_(std::move(file)) {}

CaptureReport::CaptureReport(CaptureReport&& other) noexcept
    : file_(std::move(other.file_)), boards_(std::exchange(other.boards_, {}))
{
}

CaptureReport::~CaptureReport()
{
    for (const Board& board : boards_)
        close(board.fd);
}

int CaptureReport::boardFile(const vusbdevice_found& device)
{
    // Unlinked at once: nothing is left behind, however the run ends.
    std::string path = (std::filesystem::temp_directory_path() / "vusbprobe-capture.XXXXXX").string();
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot make a file for the capture of " + device.node + ": " + errorText(errno));
    unlink(path.c_str());
    boards_.push_back({device.node, fd});
    return fd;
}

bool CaptureReport::copyPackets(int from, std::uint32_t interface, const std::map<std::uint64_t, std::string>& comments,
                                std::string& why)
{
    constexpr std::size_t CHUNK = 1 << 20;
    std::string pending, out;
    off_t offset = 0;
    for (bool ended = false; !ended;) {
        char buffer[65536];
        const ssize_t got = pread(from, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            why = errorText(errno);
            return false;
        }
        if (got == 0)
            break;
        offset += got;
        pending.append(buffer, static_cast<std::size_t>(got));
        // Each whole block, written again for its interface and with its comment. A killed process
        // leaves its last block unfinished and the rest of its window zero: the packets end there.
        std::size_t at = 0;
        while (pending.size() - at >= PACKET_BLOCK_FIXED) {
            const std::string_view rest = std::string_view(pending).substr(at);
            const auto length = load<std::uint32_t>(rest, 4);
            if (length < PACKET_BLOCK_FIXED + 4 || length % 4 != 0) {
                ended = true;
                break;
            }
            if (rest.size() < length)
                break;
            if (load<std::uint32_t>(rest, length - 4) != length) {
                ended = true;
                break;
            }
            const auto high = load<std::uint32_t>(rest, 12), low = load<std::uint32_t>(rest, 16);
            const auto captured = load<std::uint32_t>(rest, 20);
            const std::string_view packet = rest.substr(PACKET_BLOCK_FIXED, captured);
            std::string comment;
            if (packet.size() >= USBMON_HEADER && packet[8] == 'C') {
                const auto found = comments.find(load<std::uint64_t>(packet, 0));
                if (found != comments.end())
                    comment = found->second;
            }
            out += enhancedPacketBlock(interface, std::uint64_t{high} << 32 | low, packet, comment);
            at += length;
        }
        pending.erase(0, at);
        if (out.size() >= CHUNK) {
            if (const int error = file_.write(out)) {
                why = errorText(error);
                return false;
            }
            out.clear();
        }
    }
    if (const int error = file_.write(out)) {
        why = errorText(error);
        return false;
    }
    return true;
}

bool CaptureReport::commit(const RunResult& run, std::string& why)
{
    // The boards in the run's order, each with the file its transfers went to.
    std::vector<std::pair<const DeviceResult*, int>> recorded;
    for (const DeviceResult& device : run.devices) {
        for (const Board& board : boards_) {
            if (board.node == device.device.node)
                recorded.emplace_back(&device, board.fd);
        }
    }
    std::string head = sectionHeaderBlock();
    for (const auto& [device, fd] : recorded)
        head += interfaceDescriptionBlock(interfaceName(device->device), interfaceDescription(device->device));
    if (const int error = file_.write(head)) {
        why = errorText(error);
        return false;
    }
    for (std::size_t k = 0; k < recorded.size(); ++k) {
        const DeviceResult& device = *recorded[k].first;
        if (device.captureError) {
            why = "the transfers of " + device.device.node +
                  " could not all be recorded: " + errorText(device.captureError);
            return false;
        }
        if (!copyPackets(recorded[k].second, static_cast<std::uint32_t>(k), failureComments(device), why))
            return false;
    }
    return file_.commit("", why);
}

} // namespace vusbprobe
