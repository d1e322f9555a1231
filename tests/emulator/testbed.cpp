// SPDX-License-Identifier: MIT
// The emulated devices as the kernel and udev show them: sysfs entries and nodes in /dev.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "emulator_impl.h"

namespace testdevice {

namespace {

// Major number of Linux's usb_device nodes.
constexpr int USB_DEVICE_MAJOR = 189;

std::string hex4(unsigned n)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", n);
    return text;
}

} // namespace

std::string threeDigits(int n)
{
    char text[8];
    std::snprintf(text, sizeof text, "%03d", n);
    return text;
}

void Emulator::Impl::createNode(const Device& device)
{
    // umockdev makes the node a character device for the preloaded client, but libusb finds
    // devices by listing the directory: the file must exist in the testbed.
    const std::string directory = root + "/dev/bus/usb/" + threeDigits(device.bus);
    if (g_mkdir_with_parents(directory.c_str(), 0755) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot create " + directory);
    const std::string file = root + device.node;
    std::ofstream create(file);
    if (!create)
        throw std::runtime_error("cannot create " + file);
}

// The device in sysfs and its node in /dev, as the kernel and udev make them.
void Emulator::Impl::addToTestbed(Device& device)
{
    const std::string minor =
        std::to_string(USB_DEVICE_MAJOR) + ":" + std::to_string((device.bus - 1) * 128 + device.address - 1);
    const Identity& identity = device.firmware.identity();
    gchar* syspath = umockdev_testbed_add_device(
        testbed, "usb", device.sysfsName.c_str(), nullptr,
        "busnum", std::to_string(device.bus).c_str(), "devnum", std::to_string(device.address).c_str(),
        "dev", minor.c_str(),
        "idVendor", hex4(identity.vendorId).c_str(), "idProduct", hex4(identity.productId).c_str(), nullptr,
        "DEVNAME", device.node.c_str(), "DEVTYPE", "usb_device", nullptr);
    if (!syspath)
        throw std::runtime_error("cannot add " + device.node + " to the testbed");
    device.syspath = syspath;
    g_free(syspath);
    createNode(device);
    if (device.mode || shared)
        chmodNode(device, device.mode.value_or(0666));
}

void Emulator::Impl::chmodNode(const Device& device, unsigned mode)
{
    const std::string file = root + device.node;
    if (chmod(file.c_str(), mode) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot change the mode of " + file);
}

// Takes the device out of sysfs and /dev, as when it is unplugged. Removing it takes its emptied
// directories along; libusb needs the buses there.
void Emulator::Impl::removeFromTestbed(Device& device)
{
    umockdev_testbed_remove_device(testbed, device.syspath.c_str());
    device.syspath.clear();
    std::remove((root + device.node).c_str());
    const std::string bus = root + "/dev/bus/usb/" + threeDigits(device.bus);
    if (g_mkdir_with_parents(bus.c_str(), 0755) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot create " + bus);
}

} // namespace testdevice
