// SPDX-License-Identifier: MIT
// The enumeration of every device with the IDs. A file of its own, so that programs that only
// open the test device do not link it.
#include "vusbdevice.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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
// decides the result, as in check_texts.
void read_texts(usb_dev_handle* handle, const usb_device_descriptor& descriptor, const char* const (&expected)[3],
                vusbdevice_found& entry)
{
    const int indexes[3] = {descriptor.iManufacturer, descriptor.iProduct, descriptor.iSerialNumber};
    std::string* texts[3] = {&entry.manufacturer, &entry.product, &entry.serial};
    entry.result = VUSBDEVICE_OK;
    for (int i = 0; i < 3; ++i) {
        char text[TEXT_BUFFER_LENGTH + 1];
        int received = 0;
        const int result = read_text(handle, indexes[i], expected[i], text, received);
        if (received >= 0)
            texts[i]->assign(text, static_cast<std::size_t>(received));
        if (entry.result != VUSBDEVICE_OK || result == VUSBDEVICE_OK)
            continue;
        entry.result = result;
        entry.failed_text = i;
        if (result == VUSBDEVICE_STRING_FAILED)
            entry.error = received;
    }
}

// The first line of a sysfs attribute, empty if there is none.
std::string read_line(const std::string& path)
{
    char line[64] = "";
    if (FILE* file = std::fopen(path.c_str(), "re")) {
        if (!std::fgets(line, sizeof line, file))
            line[0] = '\0';
        std::fclose(file);
    }
    return line;
}

// sysfs knows every device, including those libusb skipped because their node cannot be
// opened; it also knows their port paths.
void add_sysfs_devices(std::vector<vusbdevice_found>& found, int vendorId, int productId)
{
    const std::string root = "/sys/bus/usb/devices/";
    DIR* directory = opendir(root.c_str());
    if (directory == nullptr)
        return;
    const std::size_t listed = found.size();
    while (const dirent* item = readdir(directory)) {
        const std::string name = item->d_name;
        const std::string device = root + name + "/";
        const long vendor = std::strtol(read_line(device + "idVendor").c_str(), nullptr, 16);
        const long product = std::strtol(read_line(device + "idProduct").c_str(), nullptr, 16);
        if (name[0] == '.' || vendor != vendorId || product != productId)
            continue;
        const int bus = std::atoi(read_line(device + "busnum").c_str());
        const int address = std::atoi(read_line(device + "devnum").c_str());
        bool known = false;
        for (std::size_t i = 0; i < listed; ++i) {
            if (found[i].bus == bus && found[i].address == address) {
                found[i].port = name;
                known = true;
            }
        }
        if (known || bus <= 0 || address <= 0)
            continue;
        vusbdevice_found entry;
        entry.bus = bus;
        entry.address = address;
        entry.node = node_path(bus, address);
        entry.port = name;
        entry.listed = false;
        entry.result = VUSBDEVICE_OPEN_FAILED;
        // A node that opens was only missed by the scan: it appeared a moment ago.
        const int fd = open(entry.node.c_str(), O_RDONLY | O_CLOEXEC);
        entry.error = fd < 0 ? errno : EAGAIN;
        if (fd >= 0)
            close(fd);
        found.push_back(std::move(entry));
    }
    closedir(directory);
}

} // namespace

int vusbdevice_enumerate(std::vector<vusbdevice_found>& found, int vendorId, int productId, const char* vendorName,
                         const char* productName, const char* serial)
{
    if (!is_initialized())
        return VUSBDEVICE_NOT_INITIALIZED;

    rescan();
    found.clear();
    for (struct usb_device* dev = next_with_ids(nullptr, vendorId, productId); dev != nullptr;
         dev = next_with_ids(dev, vendorId, productId)) {
        vusbdevice_found entry;
        entry.bus = std::atoi(dev->bus->dirname);
        entry.address = std::atoi(dev->filename);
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
    add_sysfs_devices(found, vendorId, productId);
    return VUSBDEVICE_OK;
}

int vusbdevice_open_found(const vusbdevice_found& found, usb_dev_handle** handleOut)
{
    if (!is_initialized())
        return VUSBDEVICE_NOT_INITIALIZED;
    if (found.device == nullptr) {
        errno = found.error;
        return VUSBDEVICE_OPEN_FAILED;
    }
    usb_dev_handle* handle = usb_open(found.device);
    if (handle == nullptr)
        return VUSBDEVICE_OPEN_FAILED;
    *handleOut = handle;
    return VUSBDEVICE_OK;
}
