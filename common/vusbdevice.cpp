#include "vusbdevice.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

int initialize_count = 0;

constexpr int STRING_TIMEOUT_MS = 1000;
constexpr int DESCRIPTOR_BUFFER_SIZE = 256;
constexpr int TEXT_BUFFER_LENGTH = 255;

bool is_initialized()
{
    return initialize_count > 0;
}

// Reads one of the device's texts and compares it with `expected`; VUSBDEVICE_OK on a match. A
// null `expected` matches any text, which is then not read.
int check_text(usb_dev_handle* handle, int index, const char* expected)
{
    if (expected == nullptr)
        return VUSBDEVICE_OK;
    char text[TEXT_BUFFER_LENGTH + 1];
    if (usbGetStringAscii(handle, index, VUSBDEVICE_LANGID, text, TEXT_BUFFER_LENGTH) < 0)
        return VUSBDEVICE_STRING_FAILED;
    return std::strcmp(text, expected) == 0 ? VUSBDEVICE_OK : VUSBDEVICE_NO_MATCH;
}

// Manufacturer, product and serial number in turn; a text is read only if the one before matched.
int check_texts(usb_dev_handle* handle, const usb_device_descriptor& descriptor, const char* vendorName,
                const char* productName, const char* serial)
{
    int result = check_text(handle, descriptor.iManufacturer, vendorName);
    if (result == VUSBDEVICE_OK)
        result = check_text(handle, descriptor.iProduct, productName);
    if (result == VUSBDEVICE_OK)
        result = check_text(handle, descriptor.iSerialNumber, serial);
    return result;
}

// Every call looks at the buses afresh.
void rescan()
{
    usb_find_busses();
    usb_find_devices();
}

// The device after `dev` (the first one for null) with the IDs, in the buses' list order.
struct usb_device* next_with_ids(struct usb_device* dev, int vendorId, int productId)
{
    struct usb_bus* bus = dev ? dev->bus : usb_get_busses();
    dev = dev ? dev->next : (bus ? bus->devices : nullptr);
    while (bus != nullptr) {
        for (; dev != nullptr; dev = dev->next) {
            if (dev->descriptor.idVendor == vendorId && dev->descriptor.idProduct == productId)
                return dev;
        }
        bus = bus->next;
        dev = bus ? bus->devices : nullptr;
    }
    return nullptr;
}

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
        const int n = usbGetStringAscii(handle, indexes[i], VUSBDEVICE_LANGID, text, TEXT_BUFFER_LENGTH);
        if (n >= 0)
            texts[i]->assign(text, static_cast<std::size_t>(n));
        if (entry.result != VUSBDEVICE_OK)
            continue;
        if (n < 0) {
            entry.result = VUSBDEVICE_STRING_FAILED;
            entry.error = n;
            entry.failed_text = i;
        } else if (expected[i] != nullptr && std::strcmp(text, expected[i]) != 0) {
            entry.result = VUSBDEVICE_NO_MATCH;
            entry.failed_text = i;
        }
    }
}

std::string read_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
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
        char* end = nullptr;
        const long vendor = std::strtol(read_line(device + "idVendor").c_str(), &end, 16);
        const long product = std::strtol(read_line(device + "idProduct").c_str(), &end, 16);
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

int vusbdevice_initialize()
{
    if (initialize_count == 0)
        usb_init();
    ++initialize_count;
    return VUSBDEVICE_OK;
}

int vusbdevice_finalize()
{
    if (!is_initialized())
        return VUSBDEVICE_NOT_INITIALIZED;
    --initialize_count;
    return VUSBDEVICE_OK;
}

int usbGetStringAscii(usb_dev_handle* handle, int index, int langid, char* buf, int buflen)
{
    if (!is_initialized())
        return VUSBDEVICE_NOT_INITIALIZED;

    unsigned char descriptor[DESCRIPTOR_BUFFER_SIZE];
    int n = usb_control_msg(handle, USB_ENDPOINT_IN, USB_REQ_GET_DESCRIPTOR, (USB_DT_STRING << 8) + index, langid,
                            reinterpret_cast<char*>(descriptor), sizeof descriptor, STRING_TIMEOUT_MS);
    if (n < 0)
        return n;
    if (n < 2 || descriptor[1] != USB_DT_STRING) {
        buf[0] = '\0';
        return 0;
    }
    if (descriptor[0] < n)
        n = descriptor[0];

    // The 2-byte header counts as unit 0; units 0x0001-0x00FF become their low byte.
    const int units = n / 2;
    int stored = 0;
    for (int i = 1; i < units && i <= buflen; ++i) {
        buf[i - 1] = descriptor[2 * i + 1] == 0 ? static_cast<char>(descriptor[2 * i]) : '?';
        stored = i;
    }
    buf[stored] = '\0';
    return stored;
}

int usbOpenDevice(usb_dev_handle** handleOut, int vendorId, int productId, const char* vendorName,
                  const char* productName, const char* serial)
{
    if (!is_initialized())
        return VUSBDEVICE_NOT_INITIALIZED;

    rescan();

    int result = VUSBDEVICE_NO_MATCH;
    for (struct usb_device* dev = next_with_ids(nullptr, vendorId, productId); dev != nullptr;
         dev = next_with_ids(dev, vendorId, productId)) {
        const usb_device_descriptor& descriptor = dev->descriptor;
        usb_dev_handle* handle = usb_open(dev);
        if (handle == nullptr) {
            result = VUSBDEVICE_OPEN_FAILED;
            continue;
        }
        if (vendorName == nullptr && productName == nullptr) {
            *handleOut = handle;
            return VUSBDEVICE_OK;
        }

        result = check_texts(handle, descriptor, vendorName, productName, serial);
        if (result == VUSBDEVICE_OK) {
            *handleOut = handle;
            return VUSBDEVICE_OK;
        }
        usb_close(handle);
    }
    return result;
}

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
