// SPDX-License-Identifier: MIT
#include "board/instance.h"

namespace vusbprobe {

// Names an enumeration as node@moment and matches a device against such a name, by node alone when
// either side lacks the moment.
std::string instanceOf(const vusbdevice_found& device)
{
    const std::string& moment = device.usec_initialized;
    return moment.empty() ? device.node : device.node + "@" + moment;
}

bool isInstance(const vusbdevice_found& device, const std::string& instance)
{
    // Without '@', npos makes the substr below the whole string.
    const std::size_t at = instance.find('@');
    if (device.node != instance.substr(0, at))
        return false;
    const std::string& moment = device.usec_initialized;
    return at == std::string::npos || moment.empty() || moment == instance.substr(at + 1);
}

} // namespace vusbprobe
