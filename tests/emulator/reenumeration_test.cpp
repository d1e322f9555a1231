// SPDX-License-Identifier: MIT
// Emulated devices that leave the bus and come back at a new address, seen through the real
// libusb-0.1 in-process under umockdev's preload: port resets, hub ports switched off and on,
// devices that drop off or hang.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <usb.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "emulator.h"
#include "vusbdevice.h"

namespace {

using namespace std::chrono_literals;
using testdevice::Emulator;
using testdevice::Firmware;
using testdevice::PortSwitch;

constexpr int SHORT_TIMEOUT_MS = 50;
constexpr auto ENUMERATION_DELAY = 20ms;

// Polls for half a minute: only a device that never changes takes that long, on a busy machine too.
bool waitFor(const std::function<bool()>& condition)
{
    for (int tries = 0; tries < 3000; ++tries) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The device libusb lists at `node` after a new scan of the buses, or null.
struct usb_device* listed(const std::string& node)
{
    usb_find_busses();
    usb_find_devices();
    for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
        for (struct usb_device* device = bus->devices; device; device = device->next) {
            if (std::string("/dev/bus/usb/") + bus->dirname + "/" + device->filename == node)
                return device;
        }
    }
    return nullptr;
}

int echo(usb_dev_handle* handle, int timeout = VUSBDEVICE_TIMEOUT_MS)
{
    char reply[VUSBDEVICE_REPLY_BUFFER_SIZE];
    return usb_control_msg(handle, VUSBDEVICE_REQUEST_TYPE, CMD_ECHO, 0x1234, 0, reply, sizeof reply, timeout);
}

std::uint64_t jiffies(usb_dev_handle* handle)
{
    unsigned char reply[VUSBDEVICE_REPLY_BUFFER_SIZE] = {};
    EXPECT_EQ(usb_control_msg(handle, VUSBDEVICE_REQUEST_TYPE, CMD_STATUS, 0, 0, reinterpret_cast<char*>(reply),
                              sizeof reply, VUSBDEVICE_TIMEOUT_MS),
              8);
    return vusbdevice_status_jiffies(reply);
}

void writePort(Emulator& emulator, int device, const char* value)
{
    std::ofstream(emulator.portDirectory(device) + "/disable") << value << '\n';
}

std::string firstLine(const std::string& path)
{
    std::string line;
    std::getline(std::ifstream(path), line);
    return line;
}

class Reenumeration : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (usb_dev_handle* handle : handles)
            usb_close(handle);
    }

    usb_dev_handle* open(const std::string& node)
    {
        struct usb_device* device = listed(node);
        if (!device)
            return nullptr;
        usb_dev_handle* handle = usb_open(device);
        if (handle)
            handles.push_back(handle);
        return handle;
    }

    std::vector<usb_dev_handle*> handles;
};

// Each row makes the device leave the bus in its own way; then the old node answers ENODEV, and
// the device is back at a new node whose tick counter counts from its return and whose firmware
// answers again.
TEST_F(Reenumeration, TheDeviceComesBackAtANewAddressWithItsCounterRestarted)
{
    const struct {
        const char* name;
        std::function<void(Emulator&, int device)> setUp;
        std::function<void(Emulator&, int device, usb_dev_handle*)> leave;
    } cases[] = {
        {"port reset", {}, [](Emulator&, int, usb_dev_handle* handle) { EXPECT_EQ(usb_reset(handle), 0); }},
        {"port switched off, then on",
         {},
         [](Emulator& emulator, int device, usb_dev_handle*) {
             const std::string node = emulator.node(device);
             writePort(emulator, device, "1");
             ASSERT_TRUE(waitFor([&] { return !listed(node); })) << "the device stayed";
             // It stays away while the port holds 1, however long that is.
             std::this_thread::sleep_for(ENUMERATION_DELAY * 5);
             EXPECT_EQ(emulator.node(device), node);
             EXPECT_EQ(listed(node), nullptr);
             writePort(emulator, device, "0");
         }},
        {"vanishes at exchange 2",
         [](Emulator& emulator, int device) { emulator.vanishAt(device, 2, ENUMERATION_DELAY); },
         [](Emulator&, int, usb_dev_handle* handle) {
             EXPECT_EQ(echo(handle), 4);
             EXPECT_EQ(echo(handle), -ESHUTDOWN);
         }},
        {"hangs from exchange 1, then a port reset",
         [](Emulator& emulator, int device) { emulator.hangFrom(device, 1); },
         [](Emulator&, int, usb_dev_handle* handle) {
             EXPECT_EQ(echo(handle, SHORT_TIMEOUT_MS), -ETIMEDOUT);
             EXPECT_EQ(echo(handle, SHORT_TIMEOUT_MS), -ETIMEDOUT);
             EXPECT_EQ(usb_reset(handle), 0);
         }},
        {"hangs from exchange 1, then a power cycle",
         [](Emulator& emulator, int device) { emulator.hangFrom(device, 1); },
         [](Emulator& emulator, int device, usb_dev_handle* handle) {
             EXPECT_EQ(echo(handle, SHORT_TIMEOUT_MS), -ETIMEDOUT);
             const std::string node = emulator.node(device);
             writePort(emulator, device, "1");
             ASSERT_TRUE(waitFor([&] { return !listed(node); })) << "the device stayed";
             writePort(emulator, device, "0");
         }},
        {"re-enumerated by the test",
         {},
         [](Emulator& emulator, int device, usb_dev_handle*) { emulator.reenumerate(device, ENUMERATION_DELAY); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto begin = std::chrono::steady_clock::now();
        Emulator emulator;
        const int device = emulator.addDevice(Firmware{});
        emulator.setEnumerationDelay(device, ENUMERATION_DELAY);
        if (c.setUp)
            c.setUp(emulator, device);
        emulator.start();
        // libusb settles on the emulator's /dev/bus/usb when it is initialised.
        usb_init();
        const std::string oldNode = emulator.node(device);
        usb_dev_handle* old = open(oldNode);
        ASSERT_NE(old, nullptr);
        EXPECT_EQ(echo(old), 4);  // exchange 0
        // The device has been up for this long when it leaves.
        constexpr auto UP = 200ms;
        std::this_thread::sleep_for(UP);

        c.leave(emulator, device, old);
        ASSERT_TRUE(waitFor([&] { return emulator.node(device) != oldNode && listed(emulator.node(device)); }))
            << "the device never came back";
        EXPECT_EQ(echo(old), -ENODEV);
        EXPECT_EQ(listed(oldNode), nullptr);

        const std::string newNode = emulator.node(device);
        usb_dev_handle* back = open(newNode);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(echo(back), 4);
        const auto upFor = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        EXPECT_LE(jiffies(back) + std::uint64_t(UP.count()), std::uint64_t(upFor.count()))
            << "the tick counter did not start again";
        EXPECT_EQ(firstLine("/sys/devices/usb1/1-1/devnum"), std::to_string(std::stoi(newNode.substr(newNode.size() - 3))));
        // A reset the old node received is in the log, with its outcome; the new node gets none.
        int resets = 0;
        for (const testdevice::Event& event : emulator.events())
            resets += event.kind == testdevice::Event::Kind::Reset && event.request.result == 0;
        EXPECT_EQ(resets, std::string(c.name).find("reset") != std::string::npos ? 1 : 0);
        for (usb_dev_handle* handle : handles)
            usb_close(handle);
        handles.clear();
    }
}

// As on the kernel, a bus's addresses wrap from 127 to 2: a device that re-enumerates often enough
// comes back at a node an earlier enumeration of it had, and answers there.
TEST_F(Reenumeration, AddressesAreGivenOutAgainAfter127)
{
    Emulator emulator;
    const int device = emulator.addDevice(Firmware{});
    emulator.setEnumerationDelay(device, 0ms);
    emulator.start();
    usb_init();
    const std::string first = emulator.node(device);
    usb_dev_handle* old = open(first);
    ASSERT_NE(old, nullptr);
    std::string node = first;
    bool reused = false;
    for (int enumeration = 0; enumeration < 127 && !reused; ++enumeration) {
        emulator.reenumerate(device, 0ms);
        ASSERT_TRUE(waitFor([&] { return emulator.node(device) != node && listed(emulator.node(device)); }))
            << "the device never came back after " << node;
        node = emulator.node(device);
        reused = node == first;
    }
    ASSERT_TRUE(reused) << "never back at " << first << ", last at " << node;
    usb_dev_handle* handle = open(node);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(echo(handle), 4);
    // What the first enumeration opened is of a device that is gone, at whatever node.
    EXPECT_EQ(echo(old), -ENODEV);
}

// A hub that cannot switch the port: the attribute is missing, or opening it for writing is
// refused; the device stays as it is.
TEST_F(Reenumeration, APortThatCannotBeSwitchedSaysWhy)
{
    const struct {
        PortSwitch how;
        int error;
    } cases[] = {{PortSwitch::Missing, ENOENT}, {PortSwitch::Refused, EACCES}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Emulator emulator;
        const int device = emulator.addDevice(Firmware{});
        emulator.setPortSwitch(device, c.how);
        emulator.start();
        usb_init();
        const std::string disable = emulator.portDirectory(device) + "/disable";
        errno = 0;
        const int fd = ::open(disable.c_str(), O_WRONLY);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, c.error);
        if (fd >= 0)
            close(fd);
        usb_dev_handle* handle = open(emulator.node(device));
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(echo(handle), 4);
        usb_close(handle);
        handles.clear();
    }
}

} // namespace
