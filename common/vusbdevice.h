// Access to the vendor-class USB test device through the libusb-0.1 API:
// its identity, its two vendor requests and the search that opens it.
#pragma once

#include <cstdint>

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
