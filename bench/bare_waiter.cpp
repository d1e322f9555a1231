// SPDX-License-Identifier: MIT
// bare-waiter PORT: the least a reset and its wait can do, the yardstick of the return-to-answer
// benchmark. It opens the first device with the test device's IDs, listens to udev's events of
// USB devices, resets the device, and once an event for PORT came looks (at each event, and every
// 5 ms) for a device with the IDs at that port's bus and address, opens it and sends CMD_STATUS;
// it prints the seconds from the reset until a status request was answered.
#include <libudev.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vusbdevice.h"

static usb_dev_handle* openAt(int busNumber, int address)
{
    usb_find_busses();
    usb_find_devices();
    for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
        for (struct usb_device* device = bus->devices; device; device = device->next) {
            if (device->descriptor.idVendor == VUSBDEVICE_VENDOR_ID &&
                device->descriptor.idProduct == VUSBDEVICE_PRODUCT_ID &&
                (busNumber == 0 || (std::atoi(bus->dirname) == busNumber && std::atoi(device->filename) == address)))
                return usb_open(device);
        }
    }
    return nullptr;
}

static double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

static int number(udev_device* device, const char* name)
{
    const char* value = udev_device_get_sysattr_value(device, name);
    return value ? std::atoi(value) : 0;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare-waiter PORT\n");
        return 2;
    }
    const char* port = argv[1];
    usb_init();
    usb_dev_handle* handle = openAt(0, 0);
    udev* context = udev_new();
    udev_monitor* monitor = context ? udev_monitor_new_from_netlink(context, "udev") : nullptr;
    if (!handle || !monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        std::fprintf(stderr, "bare-waiter: no device with the IDs, or no udev monitor\n");
        return 3;
    }
    const double start = now();
    usb_reset(handle);
    usb_close(handle);
    // Where udev last announced a device at the port: its node may appear a moment after the event.
    int busNumber = 0, address = 0;
    for (;;) {
        pollfd events{udev_monitor_get_fd(monitor), POLLIN, 0};
        const int ready = poll(&events, 1, busNumber ? 5 : 30'000);
        if (ready < 0 || (ready == 0 && !busNumber)) {
            std::fprintf(stderr, "bare-waiter: the device did not come back\n");
            return 1;
        }
        if (ready > 0) {
            udev_device* device = udev_monitor_receive_device(monitor);
            if (!device)
                continue;
            const char* name = udev_device_get_sysname(device);
            if (name && std::strcmp(name, port) == 0) {
                busNumber = number(device, "busnum");
                address = number(device, "devnum");
            }
            udev_device_unref(device);
        }
        usb_dev_handle* back = busNumber ? openAt(busNumber, address) : nullptr;
        if (!back)
            continue;
        unsigned char reply[8];
        const int received = usb_control_msg(back, VUSBDEVICE_REQUEST_TYPE, CMD_STATUS, 0, 0,
                                             reinterpret_cast<char*>(reply), sizeof reply, VUSBDEVICE_TIMEOUT_MS);
        usb_close(back);
        if (received > 0) {
            std::printf("%.6f\n", now() - start);
            return 0;
        }
    }
}
