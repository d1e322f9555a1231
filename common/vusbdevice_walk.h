// SPDX-License-Identifier: MIT
// The module's walk over the buses, shared by the search that opens the test device and the
// enumeration; private to common/.
#pragma once

#include <usb.h>

namespace vusbdevice_walk {

// Longest text the module reads from a string descriptor.
inline constexpr int TEXT_BUFFER_LENGTH = 255;

bool is_initialized();
// Reads the text at string descriptor `index` into `text` in English: usbGetStringAscii's result,
// the characters stored or libusb's negative code.
int read_text(usb_dev_handle* handle, int index, char (&text)[TEXT_BUFFER_LENGTH + 1]);
// Every walk looks at the buses afresh.
void rescan();
// The device after `dev` (the first one for null) with the IDs, in the buses' list order.
struct usb_device* next_with_ids(struct usb_device* dev, int vendorId, int productId);

} // namespace vusbdevice_walk
