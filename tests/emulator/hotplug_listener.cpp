// SPDX-License-Identifier: MIT
// Run under usb-emulator: switches the hub port of the first device off and on, as a power cycle
// does, and prints what a udev monitor hears meanwhile, one "ACTION NODE" a line.
#include <libudev.h>
#include <poll.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

int main()
{
    udev* context = udev_new();
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device");
    if (udev_monitor_enable_receiving(monitor) != 0)
        return 1;
    const char* const disable = "/sys/bus/usb/devices/1-0:1.0/usb1-port1/disable";
    std::ofstream(disable) << "1\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ofstream(disable) << "0\n";
    int heard = 0;
    pollfd watched{udev_monitor_get_fd(monitor), POLLIN, 0};
    while (heard < 2 && poll(&watched, 1, 5000) > 0) {
        if (udev_device* device = udev_monitor_receive_device(monitor)) {
            std::cout << udev_device_get_action(device) << ' ' << udev_device_get_devnode(device) << '\n';
            udev_device_unref(device);
            ++heard;
        }
    }
    udev_monitor_unref(monitor);
    udev_unref(context);
    return heard == 2 ? 0 : 1;
}
