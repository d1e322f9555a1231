// SPDX-License-Identifier: MIT
// usbGetStringAscii against any reply a device could send. Input: a little-endian 16-bit signed
// buflen, then the bytes the device sends for the string descriptor.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fakeusb.h"
#include "firmware.h"
#include "vusbdevice.h"

namespace {

constexpr std::uint8_t STRING_INDEX = 1;
constexpr int LONGEST_TEXT = 126;  // a descriptor's length byte is at most 255

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "usbGetStringAscii: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vusbdevice_initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return -1;
    const int buflen = static_cast<std::int16_t>(data[0] | data[1] << 8);

    fakeusb::reset();
    fakeusb::addBus();
    fakeusb::Device& device = fakeusb::addDevice(1);
    device.firmware.setStringDescriptor(STRING_INDEX, std::vector<unsigned char>(data + 2, data + size));
    usb_dev_handle* handle = usb_open(device.record());

    // Exactly the bytes the caller owes: AddressSanitizer reports any write past them.
    const std::size_t owned = static_cast<std::size_t>(std::max(buflen, 0)) + 1;
    const auto buf = std::make_unique<char[]>(owned);
    std::fill_n(buf.get(), owned, 'X');

    const int count = usbGetStringAscii(handle, STRING_INDEX, VUSBDEVICE_LANGID, buf.get(), buflen);

    check(count >= 0, "negative count for a transfer that succeeded");
    check(count <= std::max(buflen, 0), "count beyond buflen");
    check(count <= LONGEST_TEXT, "count beyond the longest descriptor text");
    check(buf[count] == '\0', "text not terminated after the last character");
    usb_close(handle);
    return 0;
}
