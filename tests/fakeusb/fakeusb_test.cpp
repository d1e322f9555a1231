// SPDX-License-Identifier: MIT
// The stand-in itself: lists, transfers and error texts the way the module and front ends rely on.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "fakeusb.h"
#include "vusbdevice.h"

namespace {

class FakeUsb : public ::testing::Test {
protected:
    void SetUp() override { fakeusb::reset(); }
};

TEST_F(FakeUsb, ListsScriptedBusesAndDevicesInOrderAfterARescan)
{
    fakeusb::addBus();
    fakeusb::addBus();
    // Both devices go on bus 2, which leaves bus 1 empty and shows that an empty bus is still
    // listed, with a null device list.
    fakeusb::Device& first = fakeusb::addDevice(2, testdevice::Firmware({0x1111, 0x0001, "m", "p", "s"}));
    fakeusb::Device& second = fakeusb::addDevice(2);
    EXPECT_EQ(usb_get_busses(), nullptr) << "nothing is listed before usb_find_busses";

    usb_find_busses();
    usb_find_devices();
    usb_bus* bus = usb_get_busses();
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->devices, nullptr);
    ASSERT_NE(bus->next, nullptr);
    usb_bus* busTwo = bus->next;
    EXPECT_EQ(busTwo->next, nullptr);
    EXPECT_EQ(busTwo->devices, first.record());
    EXPECT_EQ(first.record()->next, second.record());
    EXPECT_EQ(second.record()->next, nullptr);
    // addDevice leaves the descriptor zeroed, so these values prove that usb_find_devices read it
    // from each device's firmware.
    EXPECT_EQ(first.record()->descriptor.idVendor, 0x1111);
    EXPECT_EQ(second.record()->descriptor.idProduct, VUSBDEVICE_PRODUCT_ID);
    EXPECT_EQ(second.record()->descriptor.iSerialNumber, testdevice::SERIAL_INDEX);

    // Bus 1 is published already, so usb_find_devices alone is enough to bring the device in.
    fakeusb::Device& late = fakeusb::addDevice(1);
    EXPECT_EQ(bus->devices, nullptr) << "a new device waits for usb_find_devices";
    usb_find_devices();
    EXPECT_EQ(bus->devices, late.record());
}

TEST_F(FakeUsb, TransfersReachTheFirmwareAndFailuresReadLikeLibusb)
{
    fakeusb::addBus();
    fakeusb::Device& device = fakeusb::addDevice(1);
    // Exchanges count from 0: the first echo below passes and the second times out.
    device.firmware.faultAt(1, {testdevice::Fault::Kind::TransferError, ETIMEDOUT});
    // No rescan is needed, since usb_open finds a device by its record whether or not it has been
    // listed.
    usb_dev_handle* handle = usb_open(device.record());
    ASSERT_NE(handle, nullptr);

    unsigned char reply[34];
    EXPECT_EQ(usb_control_msg(handle, VUSBDEVICE_REQUEST_TYPE, CMD_ECHO, 0x1234, 0, reinterpret_cast<char*>(reply),
                              sizeof reply, VUSBDEVICE_TIMEOUT_MS),
              VUSBDEVICE_ECHO_REPLY_MIN);
    EXPECT_EQ(vusbdevice_echo_value(reply), 0x1234u);
    EXPECT_EQ(usb_control_msg(handle, VUSBDEVICE_REQUEST_TYPE, CMD_ECHO, 0x1234, 0, reinterpret_cast<char*>(reply),
                              sizeof reply, VUSBDEVICE_TIMEOUT_MS),
              -ETIMEDOUT);
    EXPECT_EQ(std::string(usb_strerror()), "error sending control message: Connection timed out");
    // The failed exchange is recorded as well, because it reached the firmware.
    EXPECT_EQ(device.firmware.requests().size(), 2u);
    EXPECT_EQ(usb_close(handle), 0);
}

TEST_F(FakeUsb, CountsOpensClosesAndMisuseOfHandles)
{
    fakeusb::addBus();
    fakeusb::Device& locked = fakeusb::addDevice(1);
    fakeusb::Device& device = fakeusb::addDevice(1);
    // Only the first device refuses to open; the second shows that the error belongs to one device
    // and not to the bus.
    locked.openError = EACCES;

    EXPECT_EQ(usb_open(locked.record()), nullptr);
    EXPECT_EQ(std::string(usb_strerror()), "failed to open /dev/bus/usb/001/001: Permission denied");
    usb_dev_handle* handle = usb_open(device.record());
    EXPECT_EQ(fakeusb::deviceOf(handle), &device);
    // The refused open created no handle, so just the second device's counts.
    EXPECT_EQ(fakeusb::openHandles(), 1);

    EXPECT_EQ(usb_close(handle), 0);
    EXPECT_EQ(fakeusb::deviceOf(handle), nullptr);
    EXPECT_LT(usb_close(handle), 0);
    char buf[8];
    EXPECT_LT(usb_control_msg(handle, VUSBDEVICE_REQUEST_TYPE, CMD_STATUS, 0, 0, buf, sizeof buf, VUSBDEVICE_TIMEOUT_MS), 0);

    EXPECT_EQ(locked.openCalls(), 1);
    EXPECT_EQ(device.openCalls(), 1);
    // Still 1 after two usb_close calls, as only the one that found the handle open counts for the
    // device.
    EXPECT_EQ(device.closes(), 1);
    EXPECT_EQ(fakeusb::openHandles(), 0);
    EXPECT_EQ(fakeusb::badCloses(), 1);
    EXPECT_EQ(fakeusb::transfersWithoutOpenHandle(), 1);
    // The library-wide counts include failures: one refused and one successful open, then one good
    // and one bad close.
    EXPECT_EQ(fakeusb::calls().open, 2);
    EXPECT_EQ(fakeusb::calls().close, 2);
}

} // namespace
