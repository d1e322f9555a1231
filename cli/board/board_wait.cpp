// SPDX-License-Identifier: MIT
#include "board/board_wait.h"

#include <libudev.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "interruption.h"

namespace vusbprobe {

// Blocks until the board is worth another look. Events queue from construction on; wait() polls
// the monitor beside the stop descriptor and lets drainEvents() pick out the port's. Without a
// monitor the same loop runs on a shorter timer.
BoardWatch::BoardWatch(std::string port) : port_(std::move(port)), context_(udev_new())
{
    if (!context_)
        return;
    monitor_ = udev_monitor_new_from_netlink(context_, "udev");
    if (monitor_ && (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device") < 0 ||
                     udev_monitor_enable_receiving(monitor_) < 0)) {
        udev_monitor_unref(monitor_);
        monitor_ = nullptr;
    }
}

BoardWatch::~BoardWatch()
{
    if (monitor_)
        udev_monitor_unref(monitor_);
    if (context_)
        udev_unref(context_);
}

bool BoardWatch::drainEvents()
{
    bool forPort = false;
    // One event at a time while there are any: the monitor's socket need not be non-blocking.
    pollfd monitor{udev_monitor_get_fd(monitor_), POLLIN, 0};
    while (poll(&monitor, 1, 0) > 0) {
        udev_device* device = udev_monitor_receive_device(monitor_);
        if (!device)
            break;
        const char* name = udev_device_get_sysname(device);
        // Reading goes on after a match, since an event left queued would end the next wait at
        // once.
        forPort = forPort || port_.empty() || (name && port_ == name);
        udev_device_unref(device);
    }
    return forPort;
}

bool BoardWatch::wait(std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    const auto now = steady_clock::now();
    // Fixed once, so other ports' events can't prolong the wait: a deadline 2 s off gives 500 ms
    // with udev.
    const auto until = std::min(deadline, now + (monitor_ ? FALLBACK : FALLBACK_WITHOUT_UDEV));
    for (;;) {
        if (stopSignal())
            return false;
        const auto left = until - steady_clock::now();
        if (left <= steady_clock::duration::zero())
            return true;
        // poll() ignores a descriptor of -1 and leaves its revents 0, so drainEvents() never runs
        // without a monitor.
        pollfd fds[2] = {{stopEventFd(), POLLIN, 0}, {monitor_ ? udev_monitor_get_fd(monitor_) : -1, POLLIN, 0}};
        // Rounded up, as 0.4 ms cut to a timeout of 0 would spin.
        const int ready = poll(fds, 2, static_cast<int>(ceil<milliseconds>(left).count()));
        if (ready < 0 && errno != EINTR)
            return !stopSignal();
        if (fds[1].revents && drainEvents())
            return !stopSignal();
    }
}

} // namespace vusbprobe
