// SPDX-License-Identifier: MIT
// The status query: CMD_STATUS's state byte and tick counter.
#include "checks/runner_status.h"

#include "texts.h"

namespace vusbprobe {

// Neither kind of failure throws: a transfer error and a short reply both come back as a result
// with its error text filled in. The state and the ticks are taken from the reply only once its
// length has been checked.
StatusResult readStatus(usb_dev_handle* handle)
{
    StatusResult result;
    unsigned char reply[VUSBDEVICE_REPLY_BUFFER_SIZE] = {};
    result.received = vusbdevice_vendor_request(handle, CMD_STATUS, 0, reply, sizeof reply);
    // Taken right after the request, before another transfer can move the count on.
    result.transfer = vusbdevice_transfers_made();
    if (result.received < 0) {
        result.error = "USB error: " + transferErrorText(result.received);
    } else if (result.received < VUSBDEVICE_STATUS_REPLY_MIN) {
        result.error = format("too short return: %d bytes instead of at least %d", result.received,
                              VUSBDEVICE_STATUS_REPLY_MIN);
    } else {
        result.passed = true;
        result.state = reply[2];
        result.jiffies = vusbdevice_status_jiffies(reply);
    }
    return result;
}

} // namespace vusbprobe
