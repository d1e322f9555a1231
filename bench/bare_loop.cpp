// SPDX-License-Identifier: MIT
// bare-loop COUNT [K]: the least an echo run can do, the yardstick of the benchmarks. Per exchange:
// a random value, one usb_control_msg, the four echo checks and two monotonic clock reads. It opens
// device K (default 0) of those with the test device's IDs, in libusb's order, and stops at the
// first bad exchange.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "vusbdevice.h"

static usb_dev_handle* openDevice(long k)
{
    usb_init();
    usb_find_busses();
    usb_find_devices();
    for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
        for (struct usb_device* device = bus->devices; device; device = device->next) {
            if (device->descriptor.idVendor == VUSBDEVICE_VENDOR_ID &&
                device->descriptor.idProduct == VUSBDEVICE_PRODUCT_ID && k-- == 0)
                return usb_open(device);
        }
    }
    return nullptr;
}

int main(int argc, char** argv)
{
    const long count = argc >= 2 ? std::strtol(argv[1], nullptr, 10) : 0;
    const long k = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (count <= 0 || k < 0 || argc > 3) {
        std::fprintf(stderr, "usage: bare-loop COUNT [K]\n");
        return 2;
    }
    usb_dev_handle* handle = openDevice(k);
    if (!handle) {
        std::fprintf(stderr, "bare-loop: no device %ld with the IDs %04x:%04x\n", k, VUSBDEVICE_VENDOR_ID,
                     VUSBDEVICE_PRODUCT_ID);
        return 3;
    }
    std::srand(1);
    long long nanoseconds = 0;
    for (long i = 0; i < count; ++i) {
        const unsigned value = static_cast<unsigned>(std::rand()) & 0xFFFF;
        unsigned char reply[34];
        timespec before, after;
        clock_gettime(CLOCK_MONOTONIC, &before);
        const int received = usb_control_msg(handle, VUSBDEVICE_REQUEST_TYPE, CMD_ECHO, static_cast<int>(value), 0,
                                             reinterpret_cast<char*>(reply), sizeof reply, VUSBDEVICE_TIMEOUT_MS);
        clock_gettime(CLOCK_MONOTONIC, &after);
        if (vusbdevice_check_echo(received, reply, value) != VUSBDEVICE_ECHO_OK) {
            std::fprintf(stderr, "bare-loop: exchange %ld failed\n", i);
            usb_close(handle);
            return 1;
        }
        nanoseconds += (after.tv_sec - before.tv_sec) * 1'000'000'000LL + (after.tv_nsec - before.tv_nsec);
    }
    usb_close(handle);
    std::printf("%ld exchanges, %.1f us each\n", count, static_cast<double>(nanoseconds) / count / 1000.0);
    return 0;
}
