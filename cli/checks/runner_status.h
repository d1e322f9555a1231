// SPDX-License-Identifier: MIT
// The status query: CMD_STATUS.
#pragma once

#include "results.h"
#include "vusbdevice.h"

namespace vusbprobe {

StatusResult readStatus(usb_dev_handle* handle);

} // namespace vusbprobe
