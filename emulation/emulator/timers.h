// SPDX-License-Identifier: MIT
// Timers on a GLib main context, for answers that come late and for changes of the testbed.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace testdevice {

// A source that fires once at `readyTime` on the monotonic clock, in microseconds. GLib's own
// timeouts wake the loop in whole milliseconds, rounded up, which would add up to 1 ms to every
// answer; a timerfd in the poll wakes it on time.
GSource* timerSource(gint64 readyTime);

// Runs `change` once, `delay` from now, on the thread that iterates `context`.
void runLater(GMainContext* context, std::chrono::milliseconds delay, std::function<void()> change);

} // namespace testdevice
