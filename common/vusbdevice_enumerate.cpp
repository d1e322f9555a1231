// SPDX-License-Identifier: MIT
// The enumeration of every device with the IDs: libusb's walk opens them, udev tells where they
// are. A file of its own, so that programs that only open the test device link neither it nor
// libudev.
#include "vusbdevice.h"

#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "vusbdevice_walk.h"

using vusbdevice_walk::is_initialized;
using vusbdevice_walk::next_with_ids;
using vusbdevice_walk::read_text;
using vusbdevice_walk::rescan;
using vusbdevice_walk::TEXT_BUFFER_LENGTH;

namespace {

std::string node_path(int bus, int address)
{
    char node[48];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, address);
    return node;
}

// All three texts are read, for a caller that shows them; the first that fails or differs
// decides the result. Texts compare by length and bytes, so a zero unit is a difference.
void read_texts(usb_dev_handle* handle, const usb_device_descriptor& descriptor, const char* const (&expected)[3],
                vusbdevice_found& entry)
{
    const int indexes[3] = {descriptor.iManufacturer, descriptor.iProduct, descriptor.iSerialNumber};
    std::string* texts[3] = {&entry.manufacturer, &entry.product, &entry.serial};
    entry.result = VUSBDEVICE_OK;
    for (int i = 0; i < 3; ++i) {
        char text[TEXT_BUFFER_LENGTH + 1];
        const int received = read_text(handle, indexes[i], text);
        int result = VUSBDEVICE_OK;
        if (received < 0) {
            result = VUSBDEVICE_STRING_FAILED;
        } else {
            texts[i]->assign(text, static_cast<std::size_t>(received));
            if (expected[i] != nullptr && *texts[i] != std::string_view(expected[i]))
                result = VUSBDEVICE_NO_MATCH;
        }
        if (entry.result != VUSBDEVICE_OK || result == VUSBDEVICE_OK)
            continue;
        entry.result = result;
        entry.failed_text = i;
        if (result == VUSBDEVICE_STRING_FAILED)
            entry.error = received;
    }
}

struct udev_deleter {
    void operator()(udev* context) const { udev_unref(context); }
    void operator()(udev_enumerate* enumerate) const { udev_enumerate_unref(enumerate); }
    void operator()(udev_device* device) const { udev_device_unref(device); }
};
template <typename T> using udev_ptr = std::unique_ptr<T, udev_deleter>;

std::string attribute(udev_device* device, const char* name)
{
    const char* value = udev_device_get_sysattr_value(device, name);
    return value ? value : "";
}

// A USB device's port number is the last number of its kernel name: 2 for "1-1.2", 1 for "1-1".
int port_number(const std::string& port)
{
    const std::size_t separator = port.find_last_of("-.");
    if (separator == std::string::npos || separator + 1 == port.size())
        return 0;
    return std::atoi(port.c_str() + separator + 1);
}

// The device's place and udev's view of it.
void describe_place(udev_device* device, vusbdevice_found& entry)
{
    entry.port = udev_device_get_sysname(device);
    entry.hub_port = port_number(entry.port);
    // Not owned: a parent lives as long as its child.
    if (udev_device* hub = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device"))
        entry.hub = udev_device_get_sysname(hub);
    entry.speed = attribute(device, "speed");
    const char* initialized = udev_device_get_property_value(device, "USEC_INITIALIZED");
    entry.usec_initialized = initialized ? initialized : "";
}

// An ID as sysfs writes it (idVendor, idProduct), for udev's match of the attribute.
std::string sysfs_id(int id)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(id) & 0xffffU);
    return text;
}

// udev knows every device, including those libusb skipped because their node cannot be opened,
// and where each one is. A device is libusb's when both its bus and its address are the same:
// addresses repeat across buses. udev matches the IDs itself, so that no other device is read.
void add_udev_devices(std::vector<vusbdevice_found>& found, int vendorId, int productId, const char* port)
{
    const udev_ptr<udev> context(udev_new());
    if (!context)
        return;
    const udev_ptr<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "usb") < 0 ||
        udev_enumerate_add_match_sysattr(enumerate.get(), "idVendor", sysfs_id(vendorId).c_str()) < 0 ||
        udev_enumerate_add_match_sysattr(enumerate.get(), "idProduct", sysfs_id(productId).c_str()) < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0)
        return;
    const std::size_t listed = found.size();
    for (udev_list_entry* item = udev_enumerate_get_list_entry(enumerate.get()); item;
         item = udev_list_entry_get_next(item)) {
        const udev_ptr<udev_device> device(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(item)));
        if (!device)
            continue;
        const char* type = udev_device_get_devtype(device.get());
        if (type == nullptr || std::string_view(type) != "usb_device")
            continue;
        if (port != nullptr && std::string_view(udev_device_get_sysname(device.get())) != port)
            continue;
        const int bus = std::atoi(attribute(device.get(), "busnum").c_str());
        const int address = std::atoi(attribute(device.get(), "devnum").c_str());
        if (bus <= 0 || address <= 0)
            continue;
        bool known = false;
        for (std::size_t i = 0; i < listed; ++i) {
            if (found[i].bus == bus && found[i].address == address) {
                describe_place(device.get(), found[i]);
                known = true;
            }
        }
        if (known)
            continue;
        vusbdevice_found entry;
        entry.bus = bus;
        entry.address = address;
        const char* node = udev_device_get_devnode(device.get());
        entry.node = node ? node : node_path(bus, address);
        describe_place(device.get(), entry);
        entry.listed = false;
        entry.result = VUSBDEVICE_OPEN_FAILED;
        // A node that opens was only missed by the scan: it appeared a moment ago.
        const int fd = open(entry.node.c_str(), O_RDONLY | O_CLOEXEC);
        entry.error = fd < 0 ? errno : EAGAIN;
        if (fd >= 0)
            close(fd);
        found.push_back(std::move(entry));
    }
}

// The bus and address of the device udev has at `port`; 0, 0 when there is none. Found by a scan
// of the subsystem, as add_udev_devices finds it: the bus's link of that name may be missing for
// a moment while the device re-enumerates.
std::pair<int, int> place_of_port(const char* port)
{
    const udev_ptr<udev> context(udev_new());
    if (!context)
        return {0, 0};
    const udev_ptr<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "usb") < 0 ||
        udev_enumerate_add_match_sysname(enumerate.get(), port) < 0 || udev_enumerate_scan_devices(enumerate.get()) < 0)
        return {0, 0};
    for (udev_list_entry* item = udev_enumerate_get_list_entry(enumerate.get()); item;
         item = udev_list_entry_get_next(item)) {
        const udev_ptr<udev_device> device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(item)));
        const char* type = device ? udev_device_get_devtype(device.get()) : nullptr;
        if (type != nullptr && std::string_view(type) == "usb_device")
            return {std::atoi(attribute(device.get(), "busnum").c_str()),
                    std::atoi(attribute(device.get(), "devnum").c_str())};
    }
    return {0, 0};
}

} // namespace

int vusbdevice_enumerate(std::vector<vusbdevice_found>& found, int vendorId, int productId, const char* vendorName,
                         const char* productName, const char* serial, const char* port)
{
    if (!is_initialized())
        return VUSBDEVICE_NOT_INITIALIZED;

    found.clear();
    const std::pair<int, int> at = port ? place_of_port(port) : std::pair(0, 0);
    // Nothing at the port: libusb's scan, which opens every node on the bus, is not needed.
    if (port != nullptr && at == std::pair(0, 0))
        return VUSBDEVICE_OK;
    rescan();
    for (struct usb_device* dev = next_with_ids(nullptr, vendorId, productId); dev != nullptr;
         dev = next_with_ids(dev, vendorId, productId)) {
        vusbdevice_found entry;
        entry.bus = std::atoi(dev->bus->dirname);
        entry.address = std::atoi(dev->filename);
        if (port != nullptr && std::pair(entry.bus, entry.address) != at)
            continue;
        entry.node = node_path(entry.bus, entry.address);
        entry.device = dev;
        usb_dev_handle* handle = usb_open(dev);
        if (handle == nullptr) {
            entry.result = VUSBDEVICE_OPEN_FAILED;
            entry.error = errno;
        } else if (access(entry.node.c_str(), W_OK) != 0) {
            entry.result = VUSBDEVICE_OPEN_FAILED;
            entry.error = errno;
            usb_close(handle);
        } else {
            read_texts(handle, dev->descriptor, {vendorName, productName, serial}, entry);
            usb_close(handle);
        }
        found.push_back(std::move(entry));
    }
    add_udev_devices(found, vendorId, productId, port);
    return VUSBDEVICE_OK;
}

int vusbdevice_open_found(const vusbdevice_found& found, usb_dev_handle** handleOut, int& error)
{
    if (!is_initialized())
        return VUSBDEVICE_NOT_INITIALIZED;
    if (found.device == nullptr) {
        error = found.error;
        return VUSBDEVICE_OPEN_FAILED;
    }
    usb_dev_handle* handle = usb_open(found.device);
    if (handle == nullptr) {
        error = errno;
        return VUSBDEVICE_OPEN_FAILED;
    }
    *handleOut = handle;
    return VUSBDEVICE_OK;
}
