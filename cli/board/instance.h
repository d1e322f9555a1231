// SPDX-License-Identifier: MIT
// Which enumeration of a board is which: a board that re-enumerates keeps its port but gets a new
// node, and the kernel may give an old node to another device.
#pragma once

#include <string>

#include "vusbdevice.h"

namespace vusbprobe {

// One enumeration of a board: its node, and when udev has it, the moment udev first saw it
// (USEC_INITIALIZED, microseconds since boot), as "/dev/bus/usb/001/005@8123456789". The kernel
// reuses a node once the bus's address counter wraps; the moment tells the two apart.
std::string instanceOf(const vusbdevice_found& device);
// Whether `device` is `instance`, which is instanceOf's form or a bare node; a bare node (or a
// device without the moment) compares by node alone.
bool isInstance(const vusbdevice_found& device, const std::string& instance);

} // namespace vusbprobe
