// SPDX-License-Identifier: MIT
// A device's speed, which some of the check's rules depend on.
#pragma once

namespace vusbprobe {

// The device's speed as sysfs gives it (see speedFromSysfs).
enum class Speed { Low, Full, High, Super };

} // namespace vusbprobe
