// SPDX-License-Identifier: MIT
#include "vusbdevice.h"

#include <cstring>
#include <utility>

#include "vusbdevice_walk.h"

using vusbdevice_walk::is_initialized;
using vusbdevice_walk::next_with_ids;
using vusbdevice_walk::rescan;
using vusbdevice_walk::TEXT_BUFFER_LENGTH;

namespace {

// Opens a USB device chosen by its IDs and optional texts, and makes control transfers on open
// handles through libusb-0.1. usbOpenDevice rescans, walks the candidates with next_with_ids and
// has check_texts compare their texts; those reads pass through usbGetStringAscii down to
// vusbdevice_control_transfer, which numbers each transfer and tells the observer, if one is set.
// vusbdevice_initialize has to come first, as the string reads and the search refuse to run while
// its count is zero. That count is shared by the whole process, while observer and transfer number
// belong to a thread.
int initialize_count = 0;

// Per thread: a program that runs boards on threads of its own has one observer a board.
thread_local vusbdevice_transfer_observer* transfer_observer = nullptr;
// Numbers are unique within one thread only: each thread's first transfer is number 1.
thread_local std::uint64_t transfers_made = 0;

constexpr int STRING_TIMEOUT_MS = 1000;

// Reads one of the device's texts and compares it with `expected`; VUSBDEVICE_OK on a match. A
// null `expected` matches any text, which is then not read.
int check_text(usb_dev_handle* handle, int index, const char* expected)
{
    if (expected == nullptr)
        return VUSBDEVICE_OK;
    // The extra byte takes the terminating zero when the text fills all TEXT_BUFFER_LENGTH
    // characters.
    char text[TEXT_BUFFER_LENGTH + 1];
    if (vusbdevice_walk::read_text(handle, index, text) < 0)
        return VUSBDEVICE_STRING_FAILED;
    return std::strcmp(text, expected) == 0 ? VUSBDEVICE_OK : VUSBDEVICE_NO_MATCH;
}

// Manufacturer, product and serial number in turn; a text is read only if the one before matched.
int check_texts(usb_dev_handle* handle, const usb_device_descriptor& descriptor, const char* vendorName,
                const char* productName, const char* serial)
{
    int result = check_text(handle, descriptor.iManufacturer, vendorName);
    if (result == VUSBDEVICE_OK)
        result = check_text(handle, descriptor.iProduct, productName);
    if (result == VUSBDEVICE_OK)
        result = check_text(handle, descriptor.iSerialNumber, serial);
    return result;
}

} // namespace

namespace vusbdevice_walk {

bool is_initialized()
{
    return initialize_count > 0;
}

int read_text(usb_dev_handle* handle, int index, char (&text)[TEXT_BUFFER_LENGTH + 1])
{
    return usbGetStringAscii(handle, index, VUSBDEVICE_LANGID, text, TEXT_BUFFER_LENGTH);
}

void rescan()
{
    usb_find_busses();
    usb_find_devices();
}

// The device after `dev` (the first one for null) with the IDs, in the buses' list order.
struct usb_device* next_with_ids(struct usb_device* dev, int vendorId, int productId)
{
    // The walk resumes from the links inside `dev`, so `dev` must still be in libusb's lists: no
    // rescan may come between two steps of one walk.
    struct usb_bus* bus = dev ? dev->bus : usb_get_busses();
    dev = dev ? dev->next : (bus ? bus->devices : nullptr);
    while (bus != nullptr) {
        for (; dev != nullptr; dev = dev->next) {
            if (dev->descriptor.idVendor == vendorId && dev->descriptor.idProduct == productId)
                return dev;
        }
        bus = bus->next;
        dev = bus ? bus->devices : nullptr;
    }
    return nullptr;
}

} // namespace vusbdevice_walk

int vusbdevice_initialize()
{
    // The test is on the current count, so usb_init runs again if finalize calls have brought it
    // back to zero.
    if (initialize_count == 0)
        usb_init();
    ++initialize_count;
    return VUSBDEVICE_OK;
}

int vusbdevice_finalize()
{
    if (!is_initialized())
        return VUSBDEVICE_NOT_INITIALIZED;
    // Only the count drops; handles still open are not closed here.
    --initialize_count;
    return VUSBDEVICE_OK;
}

vusbdevice_transfer_observer* vusbdevice_observe_transfers(vusbdevice_transfer_observer* observer)
{
    return std::exchange(transfer_observer, observer);
}

std::uint64_t vusbdevice_transfers_made()
{
    return transfers_made;
}

namespace {

// The transfer just counted, told to this thread's observer. Kept apart, with the same parameters,
// so that an unobserved transfer (every exchange of a run without a capture) goes straight on to
// libusb.
[[gnu::noinline]] int observed_control_transfer(usb_dev_handle* handle, int requestType, int request, int value,
                                                int index, unsigned char* data, int length, int timeoutMs)
{
    // Observer and number are copied before the first callback, so both callbacks reach the same
    // observer with the same number even if `submitted` sets another observer or makes a transfer
    // itself.
    vusbdevice_transfer_observer* const observer = transfer_observer;
    const std::uint64_t number = transfers_made;
    const vusbdevice_setup setup{static_cast<std::uint8_t>(requestType), static_cast<std::uint8_t>(request),
                                 static_cast<std::uint16_t>(value), static_cast<std::uint16_t>(index),
                                 static_cast<std::uint16_t>(length)};
    const bool toHost = (requestType & USB_ENDPOINT_IN) != 0;
    observer->submitted(handle, number, setup, toHost ? nullptr : data);
    const int result =
        usb_control_msg(handle, requestType, request, value, index, reinterpret_cast<char*>(data), length, timeoutMs);
    // Failed transfers are reported too: `result` is then negative and a device-to-host `data`
    // holds no count of valid bytes, so an observer must look at `result` first.
    observer->completed(handle, number, setup, result, toHost ? data : nullptr);
    return result;
}

} // namespace

int vusbdevice_control_transfer(usb_dev_handle* handle, int requestType, int request, int value, int index,
                                unsigned char* data, int length, int timeoutMs)
{
    // Counted before the transfer starts, so that the observer is told this transfer's own number;
    // a failed transfer keeps its number.
    ++transfers_made;
    if (transfer_observer)
        return observed_control_transfer(handle, requestType, request, value, index, data, length, timeoutMs);
    return usb_control_msg(handle, requestType, request, value, index, reinterpret_cast<char*>(data), length,
                           timeoutMs);
}

int vusbdevice_read_string_descriptor(usb_dev_handle* handle, int index, int langid,
                                      unsigned char (&descriptor)[VUSBDEVICE_STRING_DESCRIPTOR_SIZE])
{
    if (!is_initialized())
        return VUSBDEVICE_NOT_INITIALIZED;
    // wValue carries the descriptor type in its high byte and the index in its low byte: string 2
    // is asked for as 0x0302.
    return vusbdevice_control_transfer(handle, USB_ENDPOINT_IN, USB_REQ_GET_DESCRIPTOR, (USB_DT_STRING << 8) + index,
                                       langid, descriptor, sizeof descriptor, STRING_TIMEOUT_MS);
}

int usbGetStringAscii(usb_dev_handle* handle, int index, int langid, char* buf, int buflen)
{
    if (!is_initialized())
        return VUSBDEVICE_NOT_INITIALIZED;

    unsigned char descriptor[VUSBDEVICE_STRING_DESCRIPTOR_SIZE];
    int n = vusbdevice_read_string_descriptor(handle, index, langid, descriptor);
    if (n < 0)
        return n;
    // A reply without a full header or of another type counts as no text, not as an error. The
    // length test comes first because byte 1 is set only when two bytes arrived.
    if (n < 2 || descriptor[1] != USB_DT_STRING) {
        buf[0] = '\0';
        return 0;
    }
    // The shorter of announced and received length wins: bytes beyond bLength are ignored, and a
    // bLength larger than the reply cannot lead into unfilled bytes.
    if (descriptor[0] < n)
        n = descriptor[0];

    // The 2-byte header counts as unit 0; units 0x0001-0x00FF become their low byte.
    const int units = n / 2;
    int stored = 0;
    // With 8 bytes there are 4 units, so i runs from 1 to 3 and three characters are stored.
    // Stopping at `buflen` leaves buf[buflen] for the terminating zero.
    for (int i = 1; i < units && i <= buflen; ++i) {
        // Units are sent low byte first: E9 00 becomes the byte 0xE9, while AC 20 has a non-zero
        // high byte and becomes '?'.
        buf[i - 1] = descriptor[2 * i + 1] == 0 ? static_cast<char>(descriptor[2 * i]) : '?';
        stored = i;
    }
    buf[stored] = '\0';
    return stored;
}

int usbOpenDevice(usb_dev_handle** handleOut, int vendorId, int productId, const char* vendorName,
                  const char* productName, const char* serial)
{
    if (!is_initialized())
        return VUSBDEVICE_NOT_INITIALIZED;

    rescan();

    // Stays as it is when no device has the IDs; otherwise each candidate overwrites it. If the
    // first cannot be opened and the second has a differing text, the caller gets
    // VUSBDEVICE_NO_MATCH.
    int result = VUSBDEVICE_NO_MATCH;
    for (struct usb_device* dev = next_with_ids(nullptr, vendorId, productId); dev != nullptr;
         dev = next_with_ids(dev, vendorId, productId)) {
        const usb_device_descriptor& descriptor = dev->descriptor;
        usb_dev_handle* handle = usb_open(dev);
        if (handle == nullptr) {
            result = VUSBDEVICE_OPEN_FAILED;
            // A device that cannot be opened does not end the search, as a later one with the same
            // IDs may still fit.
            continue;
        }
        if (vendorName == nullptr && productName == nullptr) {
            *handleOut = handle;
            return VUSBDEVICE_OK;
        }

        result = check_texts(handle, descriptor, vendorName, productName, serial);
        if (result == VUSBDEVICE_OK) {
            *handleOut = handle;
            return VUSBDEVICE_OK;
        }
        // Only a rejected candidate is closed; on a match the open handle passes to the caller.
        // The walk goes on from `dev`, which does not depend on the handle.
        usb_close(handle);
    }
    return result;
}
