// SPDX-License-Identifier: MIT
// The test device's firmware as the tests see it: the one model of how the device answers
// control requests on its default pipe. Every seam of the tests (the libusb stand-in, the
// umockdev emulator) forwards requests here; nothing else in the tests answers for the device.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace testdevice {

struct Identity {
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::string manufacturer;
    std::string product;
    std::string serial;

    // The identity the programs look for.
    static Identity expected();
};

// The device's vendor requests: device-to-host, vendor type, device recipient.
inline constexpr std::uint8_t VENDOR_IN = 0xC0;
inline constexpr std::uint8_t ECHO = 0;
inline constexpr std::uint8_t STATUS = 1;

// The standard requests the device answers, and the bmRequestType of a standard request to each
// recipient, host-to-device and device-to-host.
inline constexpr std::uint8_t GET_STATUS = 0;
inline constexpr std::uint8_t GET_DESCRIPTOR = 6;
inline constexpr std::uint8_t GET_CONFIGURATION = 8;
inline constexpr std::uint8_t GET_INTERFACE = 10;
inline constexpr std::uint8_t CLEAR_FEATURE = 1;
inline constexpr std::uint8_t SET_FEATURE = 3;
inline constexpr std::uint8_t SET_CONFIGURATION = 9;
inline constexpr std::uint8_t SET_INTERFACE = 11;
inline constexpr std::uint16_t ENDPOINT_HALT = 0;
inline constexpr std::uint8_t STANDARD_OUT_DEVICE = 0x00;
inline constexpr std::uint8_t STANDARD_OUT_INTERFACE = 0x01;
inline constexpr std::uint8_t STANDARD_OUT_ENDPOINT = 0x02;
inline constexpr std::uint8_t STANDARD_IN_DEVICE = 0x80;
inline constexpr std::uint8_t STANDARD_IN_INTERFACE = 0x81;
inline constexpr std::uint8_t STANDARD_IN_ENDPOINT = 0x82;
inline constexpr std::uint8_t CONFIGURATION_VALUE = 1;
inline constexpr std::uint8_t INTERRUPT_ENDPOINT = 0x81;

// The requests a correct device refuses with a stall: a vendor request it does not know, and a
// GET_DESCRIPTOR of a type it does not have.
enum class Refusal { VendorRequest, DescriptorType };

// String descriptor indexes the device descriptor names.
inline constexpr std::uint8_t MANUFACTURER_INDEX = 1;
inline constexpr std::uint8_t PRODUCT_INDEX = 2;
inline constexpr std::uint8_t SERIAL_INDEX = 3;
inline constexpr std::uint16_t LANGID_EN_US = 0x0409;

// One control transfer as the device received it, with what it answered.
struct Request {
    std::uint8_t requestType;
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    std::uint16_t length;
    unsigned timeout;
    int result;  // bytes sent back, or -errno
};

// How the device misbehaves in one vendor exchange (ECHO or STATUS).
struct Fault {
    enum class Kind {
        None,
        ShortReply,     // only `value` bytes of the reply (0 for an empty one)
        WrongCommand,   // reply byte 0 is `value`
        WrongReturn,    // reply byte 1 is `value`
        WrongEcho,      // echoes `value` instead of wValue
        SwappedEcho,    // echoes wValue high byte first
        TransferError,  // the transfer fails with errno `value` (EPIPE stall, ENODEV gone, ...)
        Silent,         // no answer: ETIMEDOUT once the caller's time-out has passed
        Late,           // the right answer, `value` milliseconds later than the device's latency
    };
    Kind kind = Kind::None;
    int value = 0;
};

// What the firmware makes of one transfer.
struct Answer {
    int result;             // bytes written to the caller's buffer, or -errno
    bool waitsForTimeout;   // a real bus would take the caller's whole time-out to fail
    bool leavesBus = false; // the device drops off the bus with this transfer
    int lateMilliseconds = 0;  // on top of the device's latency
};

// The ECHO and STATUS requests among `requests`, in order.
std::vector<Request> vendorRequests(const std::vector<Request>& requests);

// An 8-bit device text (Latin-1) in UTF-8, as programs show it to people and in reports.
std::string utf8FromDeviceText(const std::string& text);

class Firmware {
public:
    explicit Firmware(Identity identity = Identity::expected());

    // Answers one control transfer; `data` holds `length` bytes. Records the request.
    Answer control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                   unsigned char* data, std::uint16_t length, unsigned timeout);

    // Vendor exchanges are counted from 0 in the order they arrive. Faults at the same exchange
    // add up (a wrong command and a wrong return code, say), and replace a faultFrom or
    // faultEvery there; of those two, the one set last applies where several would.
    void faultAt(unsigned exchange, Fault fault);
    void faultFrom(unsigned exchange, Fault fault);  // this exchange and every later one
    // Exchanges `first`, first + period, first + 2 * period, ...; std::invalid_argument for period 0.
    void faultEvery(unsigned first, unsigned period, Fault fault);
    // After `exchanges` vendor exchanges the device is gone: every later transfer fails with ENODEV.
    void vanishAfter(unsigned exchanges);

    // The device comes up at `at` (plugged in, powered on, reset): its tick counter counts
    // milliseconds from there, and a hang or a drop-off of its last run is over. Until the first
    // call the counter stands at 0.
    void powerOn(std::chrono::steady_clock::time_point at);
    // The STATUS reply's state byte; the tick counter goes on counting.
    void setState(std::uint8_t state);
    // The STATUS reply's state byte and a tick counter that stands still at `jiffies`.
    void setStatus(std::uint8_t state, std::uint64_t jiffies);
    // From vendor exchange `exchange` on the device answers nothing: every transfer times out,
    // until it is powered on again. Once: the next run does not hang there again.
    void hangFrom(unsigned exchange);
    // Vendor exchange `exchange` fails with ENODEV and its Answer says the device leaves the bus;
    // every later transfer fails so until it is powered on again. Once.
    void dropOffAt(unsigned exchange);
    // Replaces what GET_DESCRIPTOR(STRING, index) sends, any bytes at all.
    void setStringDescriptor(std::uint8_t index, std::vector<unsigned char> bytes);
    // GET_DESCRIPTOR(STRING, index) fails with errno `error`.
    void failStringDescriptor(std::uint8_t index, int error);
    // Moves the three texts to other string indexes; the device descriptor names the new ones.
    void setStringIndexes(std::uint8_t manufacturer, std::uint8_t product, std::uint8_t serial);
    // Byte `offset` (0-17) of the device descriptor is `value`, in GET_DESCRIPTOR and in the node's reads.
    void setDeviceDescriptorByte(std::size_t offset, std::uint8_t value);

    // Byte `offset` of the configuration descriptor set (the configuration, its interface and its
    // endpoint, as GET_DESCRIPTOR(CONFIGURATION) returns them) is `value`.
    void setConfigurationByte(std::size_t offset, std::uint8_t value);
    // Replaces the whole configuration descriptor set, any bytes at all.
    void setConfigurationDescriptor(std::vector<unsigned char> bytes);
    // The device's speed as sysfs gives it, in Mb/s: "1.5", "12" (the default), "480", ...; empty
    // for a device whose sysfs entry has none.
    void setSpeed(std::string speed);
    const std::string& speed() const { return speed_; }
    // Requests of this bmRequestType and bRequest are answered with `bytes`, whatever their
    // wValue and wIndex, instead of what the device would send; more bytes than wLength are
    // babble, which the host's controller reports as EOVERFLOW.
    void setReply(std::uint8_t requestType, std::uint8_t request, std::vector<unsigned char> bytes);
    // Requests of this bmRequestType and bRequest stall.
    void stall(std::uint8_t requestType, std::uint8_t request);
    // Requests of this bmRequestType and bRequest with this wIndex are answered with `bytes`, or
    // stall for none; they win over setReply and stall for that wIndex.
    void setReplyAt(std::uint8_t requestType, std::uint8_t request, std::uint16_t index,
                    std::optional<std::vector<unsigned char>> bytes);
    // GET_DESCRIPTOR(type, index) in any language sends these bytes, or stalls for none.
    void setDescriptor(std::uint8_t type, std::uint8_t index, std::optional<std::vector<unsigned char>> bytes);
    // The device answers the request with no data instead of stalling it.
    void answerInsteadOfStall(Refusal refusal);
    // The device lets the request go unanswered instead of stalling it: the transfer takes the
    // caller's whole time-out and fails. Later requests it answers as before.
    void ignoreInsteadOfStall(Refusal refusal);
    // After it stalled the request, the device never answers again: every later transfer takes
    // the caller's whole time-out and fails, as a wedged control pipe does.
    void wedgeAfterStall(Refusal refusal);
    // After it stalled the request, GET_DESCRIPTOR(DEVICE) sends a descriptor of another release
    // (bcdDevice one more), as a device whose stall handler restarts it into other firmware does.
    // The node's reads keep the descriptor the host read when the device was plugged in.
    void changeAfterStall(Refusal refusal);
    // A GET_DESCRIPTOR of this type with a wLength shorter than the descriptor gets all of it: on
    // the bus that is babble, which the host's controller reports as EOVERFLOW.
    void overlongReply(std::uint8_t descriptorType);
    // A GET_DESCRIPTOR of this type with a wLength longer than the descriptor gets the descriptor
    // padded with zero bytes to wLength.
    void padReply(std::uint8_t descriptorType);
    // A GET_DESCRIPTOR of this type with a wLength shorter than the descriptor gets at most its
    // first `bytes` bytes, as firmware that ends such a data stage early does.
    void cutReply(std::uint8_t descriptorType, std::uint16_t bytes);
    // The firmware keeps only the low byte of the wLength of a GET_DESCRIPTOR of this type, as one
    // with an 8-bit length counter does.
    void keepLowLengthByte(std::uint8_t descriptorType);

    const Identity& identity() const { return identity_; }
    std::vector<unsigned char> deviceDescriptor() const;         // 18 bytes
    // The configuration, one vendor-class interface and its interrupt IN endpoint.
    std::vector<unsigned char> configurationDescriptor() const;
    // What a high-speed device answers about its other speed: the device qualifier and the
    // configuration at full speed; empty at any other speed.
    std::vector<unsigned char> deviceQualifier() const;
    std::vector<unsigned char> otherSpeedConfiguration() const;
    const std::vector<Request>& requests() const { return requests_; }
    std::vector<Request> vendorRequests() const { return testdevice::vendorRequests(requests_); }
    unsigned exchanges() const { return exchanges_; }

    // Encodes `text` as a string descriptor: 8-bit characters as UTF-16LE units.
    static std::vector<unsigned char> stringDescriptor(const std::string& text);

private:
    Answer standardRequest(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                           unsigned char* data, std::uint16_t length);
    Answer standardOutRequest(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                              std::uint16_t length);
    std::uint8_t configurationValue() const;
    // What the configuration descriptor set names: (interface, alternate setting) pairs and endpoint addresses.
    struct Layout {
        std::set<std::pair<std::uint16_t, std::uint16_t>> settings;
        std::set<std::uint16_t> endpoints;
    };
    Layout layout() const;
    Answer vendorRequest(std::uint8_t request, std::uint16_t value, unsigned char* data, std::uint16_t length,
                         const std::vector<Fault>& faults);
    std::vector<Fault> faultsFor(unsigned exchange) const;
    Answer refuse(Refusal refusal);

    Identity identity_;
    std::uint64_t jiffies() const;

    std::uint8_t state_ = 0;
    std::optional<std::uint64_t> fixedJiffies_;
    std::optional<std::chrono::steady_clock::time_point> poweredOnAt_;
    std::optional<unsigned> hangFrom_;
    std::optional<unsigned> dropOffAt_;
    bool hung_ = false;
    bool offBus_ = false;
    std::uint8_t manufacturerIndex_ = MANUFACTURER_INDEX;
    std::uint8_t productIndex_ = PRODUCT_INDEX;
    std::uint8_t serialIndex_ = SERIAL_INDEX;
    std::multimap<unsigned, Fault> faultsAt_;
    struct PeriodicFault {
        unsigned first;
        unsigned period;
        Fault fault;
    };
    std::vector<PeriodicFault> periodicFaults_;
    std::optional<unsigned> vanishAfter_;
    std::map<std::uint8_t, std::vector<unsigned char>> strings_;
    std::map<std::uint8_t, int> stringErrors_;
    std::map<std::size_t, std::uint8_t> deviceDescriptorBytes_;
    std::map<std::size_t, std::uint8_t> configurationBytes_;
    std::optional<std::vector<unsigned char>> configuration_;
    std::string speed_ = "12";
    // By (bmRequestType, bRequest): the bytes sent instead, or empty for a stall.
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::optional<std::vector<unsigned char>>> replies_;
    // How the device gets each request it must stall wrong.
    struct Misrefusal {
        bool answers = false;
        bool ignores = false;
        bool wedges = false;
        bool changes = false;
    };
    std::map<Refusal, Misrefusal> misrefusals_;
    std::map<std::uint8_t, bool> overlongReplies_;
    std::map<std::uint8_t, bool> paddedReplies_;
    std::map<std::uint8_t, std::uint16_t> cutReplies_;
    std::map<std::uint8_t, bool> lowLengthBytes_;
    std::map<std::tuple<std::uint8_t, std::uint8_t, std::uint16_t>, std::optional<std::vector<unsigned char>>>
        repliesAt_;
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::optional<std::vector<unsigned char>>> descriptors_;
    bool wedged_ = false;
    bool changed_ = false; // since a stall: its device descriptor is another release's
    // What the host set: the configuration (the host configured it before any program runs), and
    // whether the interrupt endpoint is halted.
    std::optional<std::uint8_t> configured_;
    std::set<std::uint16_t> halted_;
    std::map<std::uint16_t, std::uint8_t> alternates_; // interface: the alternate setting the host chose
    std::vector<Request> requests_;
    unsigned exchanges_ = 0;
};

} // namespace testdevice
