// SPDX-License-Identifier: MIT
// bare-scan: the least a listing of the test devices can ask of udev, the yardstick of the list
// benchmark. One enumeration of USB devices with the test device's IDs, each device's bus and
// address read; it prints how many it found.
#include <libudev.h>

#include <cstdio>
#include <cstdlib>

#include "vusbdevice.h"

int main()
{
    udev* context = udev_new();
    udev_enumerate* enumerate = udev_enumerate_new(context);
    char vendor[8], product[8];
    std::snprintf(vendor, sizeof vendor, "%04x", VUSBDEVICE_VENDOR_ID);
    std::snprintf(product, sizeof product, "%04x", VUSBDEVICE_PRODUCT_ID);
    udev_enumerate_add_match_subsystem(enumerate, "usb");
    udev_enumerate_add_match_sysattr(enumerate, "idVendor", vendor);
    udev_enumerate_add_match_sysattr(enumerate, "idProduct", product);
    udev_enumerate_scan_devices(enumerate);
    int found = 0;
    for (udev_list_entry* item = udev_enumerate_get_list_entry(enumerate); item;
         item = udev_list_entry_get_next(item)) {
        udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(item));
        if (device == nullptr)
            continue;
        const char* bus = udev_device_get_sysattr_value(device, "busnum");
        const char* address = udev_device_get_sysattr_value(device, "devnum");
        if (bus != nullptr && address != nullptr && std::atoi(bus) > 0 && std::atoi(address) > 0)
            ++found;
        udev_device_unref(device);
    }
    udev_enumerate_unref(enumerate);
    udev_unref(context);
    std::printf("%d\n", found);
    return 0;
}
