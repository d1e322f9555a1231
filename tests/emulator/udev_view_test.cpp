// SPDX-License-Identifier: MIT
// The emulated devices as libudev shows them, under umockdev's preload: what udev-based tools
// (lab frameworks, the device module's discovery) read of a real device must be there.
#include <gtest/gtest.h>

#include <libudev.h>
#include <poll.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emulator.h"

namespace {

using testdevice::Emulator;
using testdevice::Firmware;
using testdevice::Identity;

// Starts emulated devices and compares what libudev reports about them with fixed expectations,
// first by listing the devices and then by listening to a monitor. Both tests reach libudev
// through owning handles, and turn null strings into "(none)" so that a missing value fails as a
// readable mismatch. Emulated devices are recognised by the node the emulator reports for them,
// which is the link between its device numbers and libudev's objects.
struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
// One deleter with an overload per handle type serves all three, and the handles are released even
// when a failed ASSERT leaves the test early.
template <typename T>
using Owned = std::unique_ptr<T, UdevDeleter>;

// Every usb_device that libudev lists, by syspath.
std::map<std::string, Owned<udev_device>> usbDevices(udev* context)
{
    Owned<udev_enumerate> enumerate(udev_enumerate_new(context));
    udev_enumerate_add_match_subsystem(enumerate.get(), "usb");
    udev_enumerate_add_match_property(enumerate.get(), "DEVTYPE", "usb_device");
    udev_enumerate_scan_devices(enumerate.get());
    std::map<std::string, Owned<udev_device>> devices;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get()))
    {
        const char* syspath = udev_list_entry_get_name(entry);
        // The map owns each device handle, so pointers taken from it stay valid as long as the map
        // does.
        devices.emplace(syspath, udev_device_new_from_syspath(context, syspath));
    }
    return devices;
}

std::string text(const char* value)
{
    // A std::string must not be built from a null pointer, which libudev returns for a property or
    // attribute that is absent.
    return value ? value : "(none)";
}

// Gives the first line without its newline, so "0\n" reads as "0". A file that is missing or empty
// makes getline fail and gives "(none)", which tells it apart from a file whose first line is
// blank.
std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return in ? line : "(none)";
}

// Lists the devices once, then checks each case in the table against that list: first the node,
// then the numbers derived from the address, the fixed properties and attributes, and last the hub
// and port above the device.
TEST(UdevView, EmulatedDevicesCarryWhatUdevGivesARealOne)
{
    Emulator emulator;
    // The test device on bus 1, and a board with blanks and a backslash in its texts on bus 2
    // (udev's names replace them, its encoded names keep them as \xNN).
    const int testDevice = emulator.addDevice(Firmware{});
    Identity board{0x1234, 0xabcd, " Lab  Maker ", "Board\\2", "SN 7"};
    const int otherBoard = emulator.addDevice(Firmware(board), 2);
    emulator.start();

    Owned<udev> context(udev_new());
    ASSERT_TRUE(context);
    auto devices = usbDevices(context.get());

    // The sysname is bus and port, so "2-1" is port 1 of bus 2. Values that depend on the address
    // are left out of the table and computed in the loop, from the node.
    const struct {
        int device;
        const char* sysname;
        std::map<std::string, std::string> properties;
        std::map<std::string, std::string> attributes;
    } cases[] = {
        {testDevice,
         "1-1",
         {{"SUBSYSTEM", "usb"},
          {"DEVTYPE", "usb_device"},
          {"DEVNAME", emulator.node(testDevice)},
          {"BUSNUM", "001"},
          {"MAJOR", "189"},
          {"ID_BUS", "usb"},
          {"ID_VENDOR_ID", "16c0"},
          {"ID_MODEL_ID", "05dc"},
          {"ID_VENDOR", testdevice::utf8FromDeviceText(Identity::expected().manufacturer)},
          {"ID_MODEL", "Trevanko"},
          {"ID_SERIAL_SHORT", "Ostrelin"},
          {"ID_SERIAL", testdevice::utf8FromDeviceText(Identity::expected().manufacturer) + "_Trevanko_Ostrelin"},
          {"ID_PATH", "usb-0:1"},
          {"ID_PATH_TAG", "usb-0_1"},
          {"ID_USB_INTERFACES", ":ff0000:"}},
         {{"busnum", "1"},
          {"devpath", "1"},
          {"idVendor", "16c0"},
          {"idProduct", "05dc"},
          {"speed", "12"},
          {"version", " 1.10"},
          {"bDeviceClass", "ff"},
          {"manufacturer", testdevice::utf8FromDeviceText(Identity::expected().manufacturer)},
          {"product", "Trevanko"},
          {"serial", "Ostrelin"}}},
        {otherBoard,
         "2-1",
         {{"BUSNUM", "002"},
          {"ID_VENDOR_ID", "1234"},
          {"ID_MODEL_ID", "abcd"},
          {"ID_VENDOR", "Lab_Maker"},
          {"ID_VENDOR_ENC", "\\x20Lab\\x20\\x20Maker\\x20"},
          {"ID_MODEL", "Board_2"},
          {"ID_MODEL_ENC", "Board\\x5c2"},
          {"ID_SERIAL", "Lab_Maker_Board_2_SN_7"},
          {"ID_SERIAL_SHORT", "SN_7"},
          {"ID_PATH", "usb-0:1"}},
         {{"busnum", "2"}, {"devpath", "1"}, {"manufacturer", " Lab  Maker "}, {"serial", "SN 7"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sysname);
        const udev_device* found = nullptr;
        for (const auto& [syspath, device] : devices) {
            // Matching by node rather than by sysname leaves the sysname free to be checked on its
            // own below.
            if (text(udev_device_get_devnode(device.get())) == emulator.node(c.device))
                found = device.get();
        }
        ASSERT_NE(found, nullptr) << "libudev does not list " << emulator.node(c.device);
        // libudev's getters take a non-const pointer even where they only read.
        auto* device = const_cast<udev_device*>(found);
        EXPECT_EQ(text(udev_device_get_sysname(device)), c.sysname);

        // The node ends in the three-digit address: "/dev/bus/usb/001/002" gives "002". The DEVNUM
        // property keeps the zeros, while the devnum attribute is the plain number, "2".
        const std::string address = emulator.node(c.device).substr(emulator.node(c.device).size() - 3);
        EXPECT_EQ(text(udev_device_get_property_value(device, "DEVNUM")), address);
        EXPECT_EQ(text(udev_device_get_sysattr_value(device, "devnum")), std::to_string(std::stoi(address)));
        // Each bus has 128 minors and addresses start at 1, so address 2 is minor 1 on bus 1 and
        // 129 on bus 2.
        EXPECT_EQ(text(udev_device_get_property_value(device, "MINOR")),
                  std::to_string((c.device == otherBoard ? 128 : 0) + std::stoi(address) - 1));
        for (const auto& [name, value] : c.properties)
            EXPECT_EQ(text(udev_device_get_property_value(device, name.c_str())), value) << name;
        for (const auto& [name, value] : c.attributes)
            EXPECT_EQ(text(udev_device_get_sysattr_value(device, name.c_str())), value) << name;

        // The hub it is plugged into is the bus's root hub, device 1 of the bus, and the port's
        // directory under the hub's interface holds the switch a power cycle uses.
        udev_device* hub = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
        // The parent belongs to the child's handle, so it is not wrapped in Owned: a second unref
        // would release it twice.
        ASSERT_NE(hub, nullptr);
        const std::string bus = text(udev_device_get_sysattr_value(device, "busnum"));
        EXPECT_EQ(text(udev_device_get_sysname(hub)), "usb" + bus);
        EXPECT_EQ(text(udev_device_get_sysattr_value(hub, "devnum")), "1");
        EXPECT_EQ(text(udev_device_get_sysattr_value(hub, "busnum")), bus);
        EXPECT_EQ(text(udev_device_get_property_value(hub, "DEVTYPE")), "usb_device");

        const std::string port = std::string(udev_device_get_syspath(device)) + "/port";
        char resolved[PATH_MAX];
        // The port entry is a relative link. For 1-1 it leads out of the device's directory to
        // usb1/1-0:1.0/usb1-port1, beside the device under the same hub.
        ASSERT_NE(realpath(port.c_str(), resolved), nullptr) << port;
        EXPECT_EQ(std::string(resolved),
                  std::string(udev_device_get_syspath(hub)) + "/" + bus + "-0:1.0/usb" + bus + "-port1");
        EXPECT_EQ(fileText(port + "/disable"), "0");
    }
}

// Kept apart from UdevDeleter because just the monitor test needs it.
struct MonitorDeleter {
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};

// A udev monitor hears a re-enumerated device leave and come back, as a lab framework that
// follows hot-plugging does.
TEST(UdevView, AReenumerationIsAnnouncedToUdevMonitors)
{
    Emulator emulator;
    const int device = emulator.addDevice(Firmware{});
    emulator.start();
    Owned<udev> context(udev_new());
    std::unique_ptr<udev_monitor, MonitorDeleter> monitor(udev_monitor_new_from_netlink(context.get(), "udev"));
    ASSERT_TRUE(monitor);
    udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "usb", "usb_device");
    // Receiving has to be on before the device is re-enumerated, or the remove event could pass
    // unheard. The filter is set first so that it applies from the start and interface events stay
    // out.
    ASSERT_EQ(udev_monitor_enable_receiving(monitor.get()), 0);

    // Saved now, because the emulator reports a different node once the device is back.
    const std::string oldNode = emulator.node(device);
    emulator.reenumerate(device, std::chrono::milliseconds(20));
    std::vector<std::pair<std::string, std::string>> heard;  // action, node
    pollfd watched{udev_monitor_get_fd(monitor.get()), POLLIN, 0};
    // Waits up to 5 s for each event, not for both together. A timeout or a poll error ends the
    // loop, and the size check below then reports the missing event.
    while (heard.size() < 2 && poll(&watched, 1, 5000) > 0) {
        Owned<udev_device> event(udev_monitor_receive_device(monitor.get()));
        // A wake-up may bring no device, for instance when the filter drops the message; the loop
        // then just polls again.
        if (event)
            heard.emplace_back(text(udev_device_get_action(event.get())), text(udev_device_get_devnode(event.get())));
    }
    // Stops the test here if an event is missing, since the lines below index both entries.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].first, "remove");
    EXPECT_EQ(heard[0].second, oldNode);
    EXPECT_EQ(heard[1].first, "add");
    // Asked for after the add event has been heard, so this is the new node, and the last check
    // makes sure it is not the old one reused.
    EXPECT_EQ(heard[1].second, emulator.node(device));
    EXPECT_NE(emulator.node(device), oldNode);
}

} // namespace
