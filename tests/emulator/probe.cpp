// usb-probe: opens the test device through the device module and shows what it answers: its
// texts, an echo run and its status. Exit status 0 when all went well, 1 when no device could be
// opened, 2 for a bad command line, 3 when a request failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "vusbdevice.h"

namespace {

// Room for one reply; both requests pass this size as the most the device may send back.
constexpr int REPLY_BUFFER_SIZE = 34;

// The results of the string reads are not checked, so they have no say in the exit status. Each
// buffer starts zeroed and is offered as 255 of its 256 bytes, which keeps the last one as a
// terminator.
void printTexts(usb_dev_handle* handle)
{
    const struct usb_device* device = usb_device(handle);
    const usb_device_descriptor& descriptor = device->descriptor;
    char manufacturer[256] = "", product[256] = "", serial[256] = "";
    usbGetStringAscii(handle, descriptor.iManufacturer, VUSBDEVICE_LANGID, manufacturer, 255);
    usbGetStringAscii(handle, descriptor.iProduct, VUSBDEVICE_LANGID, product, 255);
    usbGetStringAscii(handle, descriptor.iSerialNumber, VUSBDEVICE_LANGID, serial, 255);
    std::printf("found %04x:%04x at bus %s device %s: manufacturer \"%s\", product \"%s\", serial \"%s\"\n",
                descriptor.idVendor, descriptor.idProduct, device->bus->dirname, device->filename, manufacturer,
                product, serial);
}

// Stops at the first exchange that fails, and passes without sending anything when the count is 0.
bool echoRun(usb_dev_handle* handle, int exchanges)
{
    std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> values(0, 0xFFFF);
    for (int i = 0; i < exchanges; ++i) {
        const int value = values(generator);
        // Zeroed anew for each exchange, so bytes that a short reply leaves unfilled print as 0
        // and not as the previous answer.
        unsigned char reply[REPLY_BUFFER_SIZE] = {};
        const int n = usb_control_msg(handle, VUSBDEVICE_REQUEST_TYPE, CMD_ECHO, value, 0,
                                      reinterpret_cast<char*>(reply), sizeof reply, VUSBDEVICE_TIMEOUT_MS);
        if (n < 0) {
            std::printf("echo test: exchange %d failed: %s\n", i, usb_strerror());
            return false;
        }
        // A count of 0 or more only says that the transfer went through; the reply may still be
        // short or carry another value.
        if (vusbdevice_check_echo(n, reply, static_cast<unsigned>(value)) != VUSBDEVICE_ECHO_OK) {
            std::printf("echo test: exchange %d: sent 0x%04x, got %d bytes: command %u, return %u, value 0x%04x\n", i,
                        value, n, reply[0], reply[1], vusbdevice_echo_value(reply));
            return false;
        }
    }
    std::printf("echo test: %d exchanges passed\n", exchanges);
    return true;
}

bool status(usb_dev_handle* handle)
{
    unsigned char reply[REPLY_BUFFER_SIZE] = {};
    const int n = usb_control_msg(handle, VUSBDEVICE_REQUEST_TYPE, CMD_STATUS, 0, 0, reinterpret_cast<char*>(reply),
                                  sizeof reply, VUSBDEVICE_TIMEOUT_MS);
    if (n < 0) {
        std::printf("status: failed: %s\n", usb_strerror());
        return false;
    }
    // Without this check, a short reply would have its missing bytes read as zeros and shown as a
    // real state and counter.
    if (n < VUSBDEVICE_STATUS_REPLY_MIN) {
        std::printf("status: only %d bytes\n", n);
        return false;
    }
    std::printf("status: state %u, jiffies %llu\n", reply[2],
                static_cast<unsigned long long>(vusbdevice_status_jiffies(reply)));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int exchanges = 1000;
    if (argc == 3 && std::strcmp(argv[1], "--echo") == 0) {
        char* end = nullptr;
        const long n = std::strtol(argv[2], &end, 10);
        // The empty argument needs its own test: strtol gives 0 for it and leaves end at the
        // terminator, as for a valid number. "12x" stops at the x, and a number too big for long
        // comes back as the nearest limit, which the range refuses.
        if (*argv[2] == '\0' || *end != '\0' || n < 0 || n > 1000000) {
            std::fprintf(stderr, "usb-probe: --echo needs a count from 0 to 1000000\n");
            return 2;
        }
        exchanges = static_cast<int>(n);
    } else if (argc != 1) {
        std::fprintf(stderr, "Usage: usb-probe [--echo COUNT]\n");
        return 2;
    }

    vusbdevice_initialize();
    usb_dev_handle* handle = nullptr;
    const int result = usbOpenDevice(&handle, VUSBDEVICE_VENDOR_ID, VUSBDEVICE_PRODUCT_ID, VUSBDEVICE_MANUFACTURER,
                                     VUSBDEVICE_PRODUCT, VUSBDEVICE_SERIAL);
    if (result != VUSBDEVICE_OK) {
        std::printf("no test device %04x:%04x \"%s\" \"%s\" \"%s\" could be opened (usbOpenDevice: %d)\n",
                    VUSBDEVICE_VENDOR_ID, VUSBDEVICE_PRODUCT_ID, VUSBDEVICE_MANUFACTURER, VUSBDEVICE_PRODUCT,
                    VUSBDEVICE_SERIAL, result);
        vusbdevice_finalize();
        return 1;
    }
    printTexts(handle);
    const bool echoed = echoRun(handle, exchanges);
    // Called before the results are combined, so the status is requested and printed even when the
    // echo run failed.
    const bool answered = status(handle);
    // The handle is closed while the device module is still initialised.
    usb_close(handle);
    vusbdevice_finalize();
    return echoed && answered ? 0 : 3;
}
