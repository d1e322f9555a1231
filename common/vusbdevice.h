// SPDX-License-Identifier: MIT
// Access to the vendor-class USB test device through the libusb-0.1 API:
// its identity, its two vendor requests and the search that opens it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <usb.h>

#include "vusbdevice_identity.h"

// Result codes of the module's own failures; libusb's negative codes pass through.
enum {
    VUSBDEVICE_OK = 0,
    VUSBDEVICE_NO_MATCH = 1,
    VUSBDEVICE_OPEN_FAILED = 2,
    VUSBDEVICE_STRING_FAILED = 3,
    VUSBDEVICE_NOT_INITIALIZED = 251,
};

// The identity of the test device (VUSBDEVICE_VENDOR_ID, _PRODUCT_ID, _MANUFACTURER, _PRODUCT,
// _SERIAL) comes from vusbdevice_identity.h, generated at build time.

// Language of the string descriptors the search reads.
inline constexpr int VUSBDEVICE_LANGID = 0x0409;

// Vendor requests: device-to-host, vendor type, device recipient, wIndex 0.
enum {
    CMD_ECHO = 0,
    CMD_STATUS = 1,
};
inline constexpr int VUSBDEVICE_REQUEST_TYPE = USB_ENDPOINT_IN | USB_TYPE_VENDOR | USB_RECIP_DEVICE;
inline constexpr int VUSBDEVICE_TIMEOUT_MS = 5000;

// The setup packet of a control transfer, as the host sends it.
struct vusbdevice_setup {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
};

// Sees every control transfer that vusbdevice_control_transfer makes on the thread it watches:
// `number` is the transfer's (see vusbdevice_transfers_made), `data` the bytes sent (only
// host-to-device, null otherwise) and then the bytes received (`result` of them, device-to-host).
class vusbdevice_transfer_observer {
public:
    virtual void submitted(usb_dev_handle* handle, std::uint64_t number, const vusbdevice_setup& setup,
                           const unsigned char* data) = 0;
    virtual void completed(usb_dev_handle* handle, std::uint64_t number, const vusbdevice_setup& setup, int result,
                           const unsigned char* data) = 0;

protected:
    ~vusbdevice_transfer_observer() = default;
};

// Sets the observer of this thread's control transfers; null for none. Returns the one before.
vusbdevice_transfer_observer* vusbdevice_observe_transfers(vusbdevice_transfer_observer* observer);

// The control transfers this thread has made so far through vusbdevice_control_transfer: the last
// one's number, as its observer was told.
std::uint64_t vusbdevice_transfers_made();

// The one way every control transfer of the module and of the programs is made: usb_control_msg,
// with the thread's observer told before and after. The result is the byte count transferred or
// libusb's negative code.
int vusbdevice_control_transfer(usb_dev_handle* handle, int requestType, int request, int value, int index,
                                unsigned char* data, int length, int timeoutMs);

// Sends vendor request `request` with wValue `value`; `length` is the reply buffer's size. The
// result is the byte count received or libusb's negative code.
inline int vusbdevice_vendor_request(usb_dev_handle* handle, int request, unsigned value, unsigned char* reply,
                                     int length)
{
    return vusbdevice_control_transfer(handle, VUSBDEVICE_REQUEST_TYPE, request, static_cast<int>(value), 0, reply,
                                       length, VUSBDEVICE_TIMEOUT_MS);
}

// The host's buffer for a vendor request's reply: larger than every reply layout, so that a device
// that sends more than the layout is seen doing so.
inline constexpr int VUSBDEVICE_REPLY_BUFFER_SIZE = 34;

// Shortest replies the host accepts.
inline constexpr int VUSBDEVICE_ECHO_REPLY_MIN = 4;
inline constexpr int VUSBDEVICE_STATUS_REPLY_MIN = 8;

// CMD_ECHO reply: byte 0 command answered, byte 1 return code, bytes 2-3 the value, low byte first.
inline unsigned vusbdevice_echo_value(const unsigned char* reply)
{
    return reply[2] + 256u * reply[3];
}

// What is wrong with a CMD_ECHO reply of `received` bytes to `value`, in the order the host checks.
enum {
    VUSBDEVICE_ECHO_OK = 0,
    VUSBDEVICE_ECHO_SHORT_REPLY,    // fewer than 4 bytes, or the transfer failed
    VUSBDEVICE_ECHO_WRONG_COMMAND,  // byte 0 is not CMD_ECHO
    VUSBDEVICE_ECHO_WRONG_RETURN,   // byte 1 is not 0
    VUSBDEVICE_ECHO_WRONG_VALUE,    // bytes 2-3 are not the value sent
};
inline int vusbdevice_check_echo(int received, const unsigned char* reply, unsigned value)
{
    if (received < VUSBDEVICE_ECHO_REPLY_MIN)
        return VUSBDEVICE_ECHO_SHORT_REPLY;
    if (reply[0] != CMD_ECHO)
        return VUSBDEVICE_ECHO_WRONG_COMMAND;
    if (reply[1] != 0)
        return VUSBDEVICE_ECHO_WRONG_RETURN;
    if (vusbdevice_echo_value(reply) != value)
        return VUSBDEVICE_ECHO_WRONG_VALUE;
    return VUSBDEVICE_ECHO_OK;
}

// CMD_STATUS reply: byte 2 internal state, bytes 3-7 the 40-bit tick counter, low byte first.
inline std::uint64_t vusbdevice_status_jiffies(const unsigned char* reply)
{
    std::uint64_t jiffies = 0;
    for (int i = 7; i >= 3; --i)
        jiffies = (jiffies << 8) | reply[i];
    return jiffies;
}

// Counted initialisation of libusb: usb_init runs on the first call only.
int vusbdevice_initialize();
// Balances one vusbdevice_initialize; 251 if there is none to balance.
int vusbdevice_finalize();

// Bytes asked for in every read of a string descriptor: one more than its one-byte bLength can
// announce, so that a device that sends more than it announces is seen doing so.
inline constexpr int VUSBDEVICE_STRING_DESCRIPTOR_SIZE = 256;

// Reads string descriptor `index` in language `langid` as the device sends it. Returns the byte
// count received, libusb's negative code of a failed transfer, or 251 before initialisation.
int vusbdevice_read_string_descriptor(usb_dev_handle* handle, int index, int langid,
                                      unsigned char (&descriptor)[VUSBDEVICE_STRING_DESCRIPTOR_SIZE]);

// Reads string descriptor `index` in language `langid` as 8-bit text into `buf`, which must hold
// `buflen` + 1 bytes. Returns the number of characters stored (0 for no text), libusb's negative
// code of a failed transfer, or 251 before initialisation.
int usbGetStringAscii(usb_dev_handle* handle, int index, int langid, char* buf, int buflen);

// Finds the first device with the IDs and, unless `vendorName` and `productName` are both null,
// the three texts, and stores its open handle through `handleOut`. Callers pass either both of
// those null (then `serial` is not used) or all three names; in a mixed call each null name
// matches any text and its descriptor is not read. On any result but
// VUSBDEVICE_OK the caller's handle is left as it was; the result tells what happened at the
// last device whose IDs matched.
int usbOpenDevice(usb_dev_handle** handleOut, int vendorId, int productId, const char* vendorName,
                  const char* productName, const char* serial);

// One device with the IDs, as a walk over the buses and udev met it: where it is, what opening it
// and reading its texts gave. `result` is what the enumeration makes of this device alone.
struct vusbdevice_found {
    std::string node;  // "/dev/bus/usb/BBB/DDD"
    int bus = 0;
    int address = 0;
    // Where udev has the device: its port path such as "1-1.2", the parent hub's ("1-1"; "usb1"
    // for a port of bus 1's root hub) and the port's number on that hub (2). Empty or 0 where
    // udev does not know.
    std::string port;
    std::string hub;
    int hub_port = 0;
    std::string speed;  // in Mbit/s as sysfs gives it: "1.5", "12", "480", "5000"; empty when unknown
    // udev's USEC_INITIALIZED, when udev set the device up (microseconds since boot); empty when unknown.
    std::string usec_initialized;
    // The texts' bytes as read, a zero unit included; empty when not read.
    std::string manufacturer, product, serial;
    int result = VUSBDEVICE_NO_MATCH;  // VUSBDEVICE_OK, _NO_MATCH (a text differs), _OPEN_FAILED, _STRING_FAILED
    int error = 0;        // _OPEN_FAILED: the errno of the open; _STRING_FAILED: libusb's negative code
    int failed_text = -1;  // _NO_MATCH, _STRING_FAILED: 0 manufacturer, 1 product, 2 serial
    // False for a device that udev shows but libusb does not list: libusb skips a node it cannot
    // open even for reading.
    bool listed = true;
    struct usb_device* device = nullptr;  // libusb's record, valid until the next bus scan
};

// Every device with the IDs, in the walk's order (devices only udev shows last), each opened, its
// three texts read and compared with the names by length and bytes, and closed again: a text with
// a zero unit never matches. A node that opens but may not be written counts as _OPEN_FAILED with
// EACCES: libusb would open it read-only and every request would fail. With `port`, only the
// device udev has at that port path is opened and listed: the others get no request (libusb's
// scan, made only when udev has a device at the port, reads the descriptors the kernel keeps of
// each). Returns VUSBDEVICE_OK or 251 before initialisation.
int vusbdevice_enumerate(std::vector<vusbdevice_found>& found, int vendorId, int productId, const char* vendorName,
                         const char* productName, const char* serial, const char* port = nullptr);

// Opens a device vusbdevice_enumerate listed, without reading anything. On VUSBDEVICE_OPEN_FAILED
// `error` is the errno of the open; the caller's handle is written only on VUSBDEVICE_OK.
int vusbdevice_open_found(const vusbdevice_found& found, usb_dev_handle** handleOut, int& error);
