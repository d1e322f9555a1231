// SPDX-License-Identifier: MIT
// The emulated devices as the kernel and udev show them: sysfs entries, udev properties and
// nodes in /dev.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "emulator_impl.h"

namespace testdevice {

namespace {

// Major number of Linux's usb_device nodes.
constexpr int USB_DEVICE_MAJOR = 189;
// The vendor and product IDs Linux gives its root hubs.
constexpr unsigned ROOT_HUB_VENDOR = 0x1d6b;
constexpr unsigned ROOT_HUB_PRODUCT = 0x0002;

std::string hex(unsigned n, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", digits, n);
    return text;
}

// A BCD release number as the kernel shows bcdUSB in `version`: " 1.10".
std::string bcdVersion(unsigned bcd)
{
    char text[16];
    std::snprintf(text, sizeof text, "%2x.%02x", bcd >> 8, bcd & 0xff);
    return text;
}

bool keptByUdev(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80 ||
           std::strchr("#+-.:=@_", c) != nullptr;
}

// A device text as udev's ID_VENDOR, ID_MODEL and ID_SERIAL_SHORT hold it: blanks at the ends
// dropped, each inner run of blanks one '_', and every other character a name cannot hold '_'.
std::string udevName(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\n");
    std::string name;
    bool blank = false;
    for (const char c : text.substr(first, last - first + 1)) {
        if (c == ' ' || c == '\t' || c == '\n') {
            blank = true;
            continue;
        }
        if (blank)
            name += '_';
        blank = false;
        name += keptByUdev(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

// A device text as udev's ID_VENDOR_ENC and ID_MODEL_ENC hold it: what a name cannot hold as \xNN.
std::string udevEncoded(const std::string& text)
{
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (keptByUdev(byte) && c != '\\')
            encoded += c;
        else
            encoded += "\\x" + hex(byte, 2);
    }
    return encoded;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr const char* SYS_DEVICES = "/sys/devices/";

// A device at `path` under /sys/devices, e.g. "usb1/1-1", with these sysfs attributes and udev
// properties; returns its syspath. (umockdev would look for a parent given by its syspath outside
// the testbed, unless this process runs under the preload.)
std::string addTestbedDevice(UMockdevTestbed* testbed, const std::string& path, const Pairs& attributes,
                             const Pairs& properties)
{
    auto flatten = [](const Pairs& pairs) {
        std::vector<const gchar*> list;
        for (const auto& [key, value] : pairs) {
            list.push_back(key.c_str());
            list.push_back(value.c_str());
        }
        list.push_back(nullptr);
        return list;
    };
    const auto attributeList = flatten(attributes);
    const auto propertyList = flatten(properties);
    gchar* syspath = umockdev_testbed_add_devicev(testbed, "usb", path.c_str(), nullptr,
                                                  const_cast<gchar**>(attributeList.data()),
                                                  const_cast<gchar**>(propertyList.data()));
    if (!syspath)
        throw std::runtime_error("cannot add " + path + " to the testbed");
    std::string added = syspath;
    g_free(syspath);
    return added;
}

// When udev took the device in, as it records it: microseconds on the monotonic clock. Every
// enumeration gets its own, even one that reuses a node.
std::string usecInitialized()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::to_string(static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::trunc);
    file << text;
    if (!file.flush())
        throw std::runtime_error("cannot write " + path);
}

} // namespace

std::string threeDigits(int n)
{
    char text[8];
    std::snprintf(text, sizeof text, "%03d", n);
    return text;
}

std::string nodeName(int bus, int address)
{
    return "/dev/bus/usb/" + threeDigits(bus) + "/" + threeDigits(address);
}

void Emulator::Impl::createNode(const Device& device)
{
    // umockdev makes the node a character device for the preloaded client, but libusb finds
    // devices by listing the directory: the file must exist in the testbed.
    const std::string directory = root + "/dev/bus/usb/" + threeDigits(device.bus);
    if (g_mkdir_with_parents(directory.c_str(), 0755) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot create " + directory);
    // The bus's directory stays while its last device is away, as the root hub's node keeps it on a
    // host: libusb-0.1 settles on its device directory once, when it starts, and one without a bus
    // then would hide every device for good. Its scan skips names that begin with a dot.
    const std::string keep = directory + "/.root-hub";
    std::ofstream marker(keep);
    const std::string file = root + device.node;
    std::ofstream create(file);
    if (!create)
        throw std::runtime_error("cannot create " + file);
}

// The bus's root hub, as the host controller's driver makes it: device 1 of the bus, and the
// hub's interface that holds its ports. It has no node: libusb is not to open it.
const std::string& Emulator::Impl::rootHub(int bus)
{
    auto& hub = rootHubs[bus];
    if (!hub.empty())
        return hub;
    const std::string number = std::to_string(bus);
    const std::string minor = std::to_string((bus - 1) * 128);
    hub = addTestbedDevice(
        testbed, "usb" + number,
        {{"busnum", number}, {"devnum", "1"}, {"devpath", "0"}, {"dev", std::to_string(USB_DEVICE_MAJOR) + ":" + minor},
         {"idVendor", hex(ROOT_HUB_VENDOR, 4)}, {"idProduct", hex(ROOT_HUB_PRODUCT, 4)}, {"bDeviceClass", "09"},
         {"speed", "480"}, {"version", bcdVersion(0x200)}, {"product", "emulated root hub"}},
        {{"DEVNAME", "/dev/bus/usb/" + threeDigits(bus) + "/001"}, {"DEVTYPE", "usb_device"},
         {"BUSNUM", threeDigits(bus)}, {"DEVNUM", "001"}, {"MAJOR", std::to_string(USB_DEVICE_MAJOR)},
         {"MINOR", minor}, {"ID_VENDOR_ID", hex(ROOT_HUB_VENDOR, 4)}, {"ID_MODEL_ID", hex(ROOT_HUB_PRODUCT, 4)},
         {"ID_BUS", "usb"}});
    addTestbedDevice(testbed, hub.substr(std::strlen(SYS_DEVICES)) + "/" + number + "-0:1.0",
                     {{"bInterfaceNumber", "00"}, {"bInterfaceClass", "09"}, {"bNumEndpoints", "01"}},
                     {{"DEVTYPE", "usb_interface"}, {"INTERFACE", "9/0/0"}});
    return hub;
}

// The syspath of the root hub's port `port`, as the hub driver makes it, with the attribute that
// switches the port off.
std::string Emulator::Impl::hubPort(int bus, int port)
{
    const std::string number = std::to_string(bus);
    const std::string syspath = rootHub(bus) + "/" + number + "-0:1.0/usb" + number + "-port" + std::to_string(port);
    const std::string directory = root + syspath;
    if (g_file_test(directory.c_str(), G_FILE_TEST_IS_DIR))
        return syspath;
    if (g_mkdir_with_parents(directory.c_str(), 0755) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot create " + directory);
    writeFile(directory + "/disable", "0\n");
    writeFile(directory + "/connect_type", "hotplug\n");
    return syspath;
}

// A hub without the attribute, or one whose attribute cannot be opened for writing. File modes
// do not stop root, so the refusing attribute is a link to a kernel setting that is read-only for
// everyone: opening it for writing fails with EACCES.
void Emulator::Impl::setPortSwitch(Device& device)
{
    const std::string disable = root + device.portPath + "/disable";
    std::remove(disable.c_str());
    if (device.portSwitch == PortSwitch::Works)
        writeFile(disable, "0\n");
    else if (device.portSwitch == PortSwitch::Refused && symlink("/proc/sys/kernel/osrelease", disable.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot link " + disable);
}

// The device in sysfs and its node in /dev, as the kernel and udev make them: the attributes of
// its descriptors and texts, and the properties udev's rules add (usb_id and path_id).
void Emulator::Impl::addToTestbed(Device& device)
{
    const std::vector<unsigned char> descriptor = device.firmware.deviceDescriptor();
    const std::vector<unsigned char> configuration = device.firmware.configurationDescriptor();
    auto word = [&](std::size_t at) { return unsigned(descriptor[at]) | unsigned(descriptor[at + 1]) << 8; };
    const Identity& identity = device.firmware.identity();
    const std::string manufacturer = utf8FromDeviceText(identity.manufacturer);
    const std::string product = utf8FromDeviceText(identity.product);
    const std::string serial = utf8FromDeviceText(identity.serial);
    const std::string bus = std::to_string(device.bus);
    const std::string port = std::to_string(device.port);
    const std::string minor = std::to_string((device.bus - 1) * 128 + device.address - 1);
    const std::string vendorId = hex(word(8), 4);
    const std::string productId = hex(word(10), 4);
    const std::string path = "usb-0:" + port;
    std::string interfaces = ":";
    for (std::size_t at = 0; at + 8 < configuration.size(); at += std::max<std::size_t>(configuration[at], 1)) {
        if (configuration[at + 1] == 4)
            interfaces += hex(configuration[at + 5], 2) + hex(configuration[at + 6], 2) + hex(configuration[at + 7], 2) + ":";
    }

    Pairs attributes{{"busnum", bus}, {"devnum", std::to_string(device.address)}, {"devpath", port},
         {"dev", std::to_string(USB_DEVICE_MAJOR) + ":" + minor}, {"idVendor", vendorId}, {"idProduct", productId},
         {"bcdDevice", hex(word(12), 4)}, {"bDeviceClass", hex(descriptor[4], 2)},
         {"bDeviceSubClass", hex(descriptor[5], 2)}, {"bDeviceProtocol", hex(descriptor[6], 2)},
         {"bMaxPacketSize0", std::to_string(descriptor[7])}, {"bNumConfigurations", std::to_string(descriptor[17])},
         {"bConfigurationValue", "1"}, {"version", bcdVersion(word(2))},
         {"manufacturer", manufacturer}, {"product", product}, {"serial", serial}};
    // The kernel always writes the speed; the firmware model can leave it out to show a host that
    // does not.
    if (!device.firmware.speed().empty())
        attributes.emplace_back("speed", device.firmware.speed());
    // The kernel ends each text attribute with a newline, which its readers (libudev, lsusb) take off.
    for (auto& attribute : attributes)
        attribute.second += '\n';
    device.syspath = addTestbedDevice(
        testbed, rootHub(device.bus).substr(std::strlen(SYS_DEVICES)) + "/" + bus + "-" + port, attributes,
        {{"DEVNAME", device.node}, {"DEVTYPE", "usb_device"}, {"SUBSYSTEM", "usb"},
         {"BUSNUM", threeDigits(device.bus)}, {"DEVNUM", threeDigits(device.address)},
         {"MAJOR", std::to_string(USB_DEVICE_MAJOR)}, {"MINOR", minor},
         {"PRODUCT", hex(word(8), 1) + "/" + hex(word(10), 1) + "/" + hex(word(12), 1)},
         {"TYPE", std::to_string(descriptor[4]) + "/" + std::to_string(descriptor[5]) + "/" +
                      std::to_string(descriptor[6])},
         {"ID_BUS", "usb"}, {"ID_VENDOR_ID", vendorId}, {"ID_MODEL_ID", productId},
         {"ID_REVISION", hex(word(12), 4)}, {"ID_VENDOR", udevName(manufacturer)},
         {"ID_VENDOR_ENC", udevEncoded(manufacturer)}, {"ID_MODEL", udevName(product)},
         {"ID_MODEL_ENC", udevEncoded(product)}, {"ID_SERIAL", udevName(manufacturer) + "_" + udevName(product) +
                                                               (serial.empty() ? "" : "_" + udevName(serial))},
         {"ID_SERIAL_SHORT", udevName(serial)}, {"ID_USB_INTERFACES", interfaces}, {"ID_PATH", path},
         {"ID_PATH_TAG", "usb-0_" + port}, {"USEC_INITIALIZED", usecInitialized()}});
    // The descriptors as the kernel read them, device and configuration, which libusb-1.0 (and so
    // lsusb) reads instead of asking the device.
    std::vector<unsigned char> descriptors = descriptor;
    descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());
    umockdev_testbed_set_attribute_binary(testbed, device.syspath.c_str(), "descriptors", descriptors.data(),
                                          static_cast<gint>(descriptors.size()));
    // The kernel links a device to the hub port it is plugged into.
    const std::string link = root + device.syspath + "/port";
    const std::string target = "../" + bus + "-0:1.0/" + device.portPath.substr(device.portPath.rfind('/') + 1);
    if (symlink(target.c_str(), link.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot link " + link);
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
