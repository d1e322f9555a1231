// SPDX-License-Identifier: MIT
// The enumeration on the real libusb-0.1 and libudev against emulated devices: where each device
// is, and which of them is the test device. The binary runs under umockdev's preload, so /sys and
// /dev/bus/usb are the emulator's.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "emulator.h"
#include "vusbdevice.h"

namespace {

using testdevice::Emulator;
using testdevice::Firmware;
using testdevice::Identity;

std::vector<vusbdevice_found> enumerate()
{
    std::vector<vusbdevice_found> found;
    EXPECT_EQ(vusbdevice_enumerate(found, VUSBDEVICE_VENDOR_ID, VUSBDEVICE_PRODUCT_ID, VUSBDEVICE_MANUFACTURER,
                                   VUSBDEVICE_PRODUCT, VUSBDEVICE_SERIAL),
              VUSBDEVICE_OK);
    return found;
}

const vusbdevice_found* atNode(const std::vector<vusbdevice_found>& found, const std::string& node)
{
    for (const vusbdevice_found& device : found) {
        if (device.node == node)
            return &device;
    }
    return nullptr;
}

// The emulator comes first: libusb settles on the testbed's device folder only if it exists
// when usb_init runs.
class Enumeration : public ::testing::Test {
protected:
    void SetUp() override { vusbdevice_initialize(); }
    void TearDown() override { vusbdevice_finalize(); }

    Emulator emulator;
};

TEST_F(Enumeration, GivesEachDeviceItsOwnPlaceByBusAndAddress)
{
    // The first device of each bus gets address 2: only the bus tells them apart.
    const int first = emulator.addDevice(Firmware(), 1);
    const int second = emulator.addDevice(Firmware(), 1);
    const int otherBus = emulator.addDevice(Firmware(), 2);
    emulator.start();

    const std::vector<vusbdevice_found> found = enumerate();
    ASSERT_EQ(found.size(), 3u);
    struct Expected {
        int device;
        int bus, address;
        const char* port;
        const char* hub;
        int hubPort;
    };
    for (const Expected& e : {Expected{first, 1, 2, "1-1", "usb1", 1}, Expected{second, 1, 3, "1-2", "usb1", 2},
                              Expected{otherBus, 2, 2, "2-1", "usb2", 1}}) {
        SCOPED_TRACE(emulator.node(e.device));
        const vusbdevice_found* device = atNode(found, emulator.node(e.device));
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->result, VUSBDEVICE_OK);
        EXPECT_TRUE(device->listed);
        EXPECT_EQ(device->bus, e.bus);
        EXPECT_EQ(device->address, e.address);
        EXPECT_EQ(device->port, e.port);
        EXPECT_EQ(device->hub, e.hub);
        EXPECT_EQ(device->hub_port, e.hubPort);
        EXPECT_EQ(device->speed, "12");
        EXPECT_FALSE(device->usec_initialized.empty());
        EXPECT_EQ(device->usec_initialized.find_first_not_of("0123456789"), std::string::npos);
    }
}

TEST_F(Enumeration, TextsAreComparedByLengthAndBytes)
{
    const std::string withNul("Ostrelin\0EVIL", 13);
    Identity nulSerial = Identity::expected();
    nulSerial.serial = withNul;
    Identity nulProduct = Identity::expected();
    nulProduct.product = std::string("Trevanko\0", 9);
    const int serial = emulator.addDevice(Firmware(nulSerial));
    const int product = emulator.addDevice(Firmware(nulProduct));
    emulator.start();

    const std::vector<vusbdevice_found> found = enumerate();
    const vusbdevice_found* bySerial = atNode(found, emulator.node(serial));
    const vusbdevice_found* byProduct = atNode(found, emulator.node(product));
    ASSERT_NE(bySerial, nullptr);
    ASSERT_NE(byProduct, nullptr);
    EXPECT_EQ(bySerial->result, VUSBDEVICE_NO_MATCH);
    EXPECT_EQ(bySerial->failed_text, 2);
    EXPECT_EQ(bySerial->serial, withNul);
    EXPECT_EQ(byProduct->result, VUSBDEVICE_NO_MATCH);
    EXPECT_EQ(byProduct->failed_text, 1);
    EXPECT_EQ(byProduct->product, nulProduct.product);

    // The window programs' search keeps comparing the texts up to the first zero.
    usb_dev_handle* handle = nullptr;
    ASSERT_EQ(usbOpenDevice(&handle, VUSBDEVICE_VENDOR_ID, VUSBDEVICE_PRODUCT_ID, VUSBDEVICE_MANUFACTURER,
                            VUSBDEVICE_PRODUCT, VUSBDEVICE_SERIAL),
              VUSBDEVICE_OK);
    usb_close(handle);
}

TEST_F(Enumeration, OpeningAFoundDeviceReturnsItsError)
{
    emulator.addDevice(Firmware());
    emulator.start();
    std::vector<vusbdevice_found> found = enumerate();
    ASSERT_EQ(found.size(), 1u);

    usb_dev_handle* handle = nullptr;
    int error = -1;
    ASSERT_EQ(vusbdevice_open_found(found[0], &handle, error), VUSBDEVICE_OK);
    ASSERT_NE(handle, nullptr);
    usb_close(handle);

    // A device only udev showed has the error its enumeration met, whatever errno holds.
    vusbdevice_found unlisted = found[0];
    unlisted.device = nullptr;
    unlisted.listed = false;
    unlisted.error = EACCES;
    usb_dev_handle* const untouched = reinterpret_cast<usb_dev_handle*>(0x1);
    handle = untouched;
    errno = EBUSY;
    EXPECT_EQ(vusbdevice_open_found(unlisted, &handle, error), VUSBDEVICE_OPEN_FAILED);
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(handle, untouched);
}

} // namespace
