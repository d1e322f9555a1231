// SPDX-License-Identifier: MIT
#include "fakeusb.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// libusb leaves the handle opaque; here it only remembers its device and whether it is open.
struct usb_dev_handle {
    // Not owned: the Device belongs to its Bus in the Registry, and both go in reset().
    fakeusb::Device* device;
    // Cleared by usb_close while the record itself stays, so its address is not handed out again
    // and a second close is recognised.
    bool open;
};

namespace fakeusb {

struct Registry {
    struct Bus {
        struct usb_bus record {};
        std::vector<std::unique_ptr<Device>> devices;
        std::size_t publishedDevices = 0;  // how many of `devices` usb_find_devices has listed
    };

    std::vector<std::unique_ptr<Bus>> buses;
    std::size_t publishedBuses = 0;  // how many of `buses` usb_find_busses has listed
    std::vector<std::unique_ptr<usb_dev_handle>> handles;  // kept until reset() to catch a second close
    Calls calls;
    int badCloses = 0;
    int transfersWithoutOpenHandle = 0;
    std::string error;

    static Registry& get()
    {
        static Registry registry;
        return registry;
    }

    // Compares addresses and never dereferences the argument, so null, a closed handle and a
    // foreign pointer all yield null.
    usb_dev_handle* openHandle(usb_dev_handle* handle) const
    {
        for (const auto& h : handles)
            if (h.get() == handle && h->open)
                return h.get();
        return nullptr;
    }

    // Also finds a device that no rescan has listed yet, since it goes through the whole registry
    // and not by the published counters.
    Device* deviceOf(struct usb_device* record) const
    {
        for (const auto& bus : buses)
            for (const auto& device : bus->devices)
                if (device->record() == record)
                    return device.get();
        return nullptr;
    }

    // libusb's wording: what failed, then the system's text for the errno.
    void fail(const std::string& what, int errnum) { error = what + ": " + std::strerror(errnum); }

    // The counters are private to Device and Registry is its friend, so the global libusb
    // functions count through these two.
    static void countOpenCall(Device& device) { ++device.openCalls_; }
    static void countClose(Device& device) { ++device.closes_; }
};

namespace {

// The 18-byte device descriptor, little-endian, into libusb's record.
usb_device_descriptor parseDeviceDescriptor(const std::vector<unsigned char>& bytes)
{
    // Low byte first: bytes 0xC0, 0x16 at offset 8 give the vendor 0x16C0. The caller must pass
    // all 18 bytes, as Firmware::deviceDescriptor does.
    auto word = [&](int at) { return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8); };
    usb_device_descriptor d{};
    d.bLength = bytes[0];
    d.bDescriptorType = bytes[1];
    d.bcdUSB = word(2);
    d.bDeviceClass = bytes[4];
    d.bDeviceSubClass = bytes[5];
    d.bDeviceProtocol = bytes[6];
    d.bMaxPacketSize0 = bytes[7];
    d.idVendor = word(8);
    d.idProduct = word(10);
    d.bcdDevice = word(12);
    d.iManufacturer = bytes[14];
    d.iProduct = bytes[15];
    d.iSerialNumber = bytes[16];
    d.bNumConfigurations = bytes[17];
    return d;
}

std::string path(const struct usb_device& record)
{
    // Bus 1, device 2 gives /dev/bus/usb/001/002. addDevice must have set the record's bus
    // pointer.
    return std::string("/dev/bus/usb/") + record.bus->dirname + "/" + record.filename;
}

} // namespace

Device::Device(testdevice::Firmware model) : firmware(std::move(model)) {}

void reset()
{
    // Destroys the Devices and handles, so references from addDevice and pointers from usb_open
    // dangle afterwards.
    Registry::get() = Registry{};
}

int addBus()
{
    auto& buses = Registry::get().buses;
    auto bus = std::make_unique<Registry::Bus>();
    const int number = static_cast<int>(buses.size()) + 1;
    std::snprintf(bus->record.dirname, sizeof bus->record.dirname, "%03d", number);
    bus->record.location = number;
    buses.push_back(std::move(bus));
    return number;
}

Device& addDevice(int bus, testdevice::Firmware firmware)
{
    // Bus numbers start at 1 and positions at 0; at() throws std::out_of_range for a number that
    // has no bus.
    auto& owner = *Registry::get().buses.at(bus - 1);
    auto device = std::make_unique<Device>(std::move(firmware));
    struct usb_device& record = *device->record();
    record.bus = &owner.record;
    // Counted per bus from 1, so two buses can each have a device 001; the filename repeats the
    // number.
    record.devnum = static_cast<std::uint8_t>(owner.devices.size() + 1);
    std::snprintf(record.filename, sizeof record.filename, "%03d", record.devnum);
    owner.devices.push_back(std::move(device));
    return *owner.devices.back();
}

const Calls& calls()
{
    return Registry::get().calls;
}

Device* deviceOf(usb_dev_handle* handle)
{
    usb_dev_handle* open = Registry::get().openHandle(handle);
    return open ? open->device : nullptr;
}

int openHandles()
{
    int open = 0;
    for (const auto& handle : Registry::get().handles)
        open += handle->open;
    return open;
}

int badCloses()
{
    return Registry::get().badCloses;
}

int transfersWithoutOpenHandle()
{
    return Registry::get().transfersWithoutOpenHandle;
}

} // namespace fakeusb

using fakeusb::Registry;

void usb_init(void)
{
    ++Registry::get().calls.init;
}

int usb_find_busses(void)
{
    Registry& registry = Registry::get();
    ++registry.calls.findBusses;
    // Counts what is new since the last call: with two buses scripted and one listed before it
    // returns 1, and a repeated call 0.
    const auto added = static_cast<int>(registry.buses.size() - registry.publishedBuses);
    registry.publishedBuses = registry.buses.size();
    // Links the whole chain again, because the record that used to be last now needs a next
    // pointer.
    for (std::size_t i = 0; i < registry.buses.size(); ++i) {
        usb_bus& record = registry.buses[i]->record;
        record.prev = i > 0 ? &registry.buses[i - 1]->record : nullptr;
        record.next = i + 1 < registry.buses.size() ? &registry.buses[i + 1]->record : nullptr;
    }
    return added;
}

int usb_find_devices(void)
{
    Registry& registry = Registry::get();
    ++registry.calls.findDevices;
    int added = 0;
    // A device on a bus that usb_find_busses has not listed is passed over and waits.
    for (std::size_t b = 0; b < registry.publishedBuses; ++b) {
        Registry::Bus& bus = *registry.buses[b];
        // Like libusb, read a device's descriptor when it is first listed.
        for (std::size_t i = bus.publishedDevices; i < bus.devices.size(); ++i)
            bus.devices[i]->record()->descriptor = fakeusb::parseDeviceDescriptor(bus.devices[i]->firmware.deviceDescriptor());
        added += static_cast<int>(bus.devices.size() - bus.publishedDevices);
        bus.publishedDevices = bus.devices.size();
        const std::size_t count = bus.devices.size();
        for (std::size_t i = 0; i < count; ++i) {
            struct usb_device& record = *bus.devices[i]->record();
            record.prev = i > 0 ? bus.devices[i - 1]->record() : nullptr;
            record.next = i + 1 < count ? bus.devices[i + 1]->record() : nullptr;
        }
        bus.record.devices = count > 0 ? bus.devices.front()->record() : nullptr;
    }
    return added;
}

struct usb_bus* usb_get_busses(void)
{
    Registry& registry = Registry::get();
    ++registry.calls.getBusses;
    return registry.publishedBuses > 0 ? &registry.buses.front()->record : nullptr;
}

usb_dev_handle* usb_open(struct usb_device* dev)
{
    Registry& registry = Registry::get();
    ++registry.calls.open;
    fakeusb::Device* device = registry.deviceOf(dev);
    if (device == nullptr) {
        registry.fail("failed to open an unknown device", ENODEV);
        return nullptr;
    }
    // Counted before the scripted error is looked at, so that openCalls() includes failed opens.
    Registry::countOpenCall(*device);
    if (device->openError != 0) {
        registry.fail("failed to open " + fakeusb::path(*dev), device->openError);
        return nullptr;
    }
    registry.handles.push_back(std::make_unique<usb_dev_handle>(usb_dev_handle{device, true}));
    return registry.handles.back().get();
}

int usb_close(usb_dev_handle* dev)
{
    Registry& registry = Registry::get();
    ++registry.calls.close;
    usb_dev_handle* handle = registry.openHandle(dev);
    if (handle == nullptr) {
        ++registry.badCloses;
        registry.fail("tried to close a handle that is not open", EBADF);
        return -EBADF;
    }
    handle->open = false;
    Registry::countClose(*handle->device);
    return 0;
}

int usb_control_msg(usb_dev_handle* dev, int requesttype, int request, int value, int index, char* bytes, int size,
                    int timeout)
{
    Registry& registry = Registry::get();
    ++registry.calls.controlMsg;
    usb_dev_handle* handle = registry.openHandle(dev);
    // Stays the result when the handle is not open; the firmware is then not asked and records no
    // request.
    int result = -EBADF;
    // The arguments are narrowed to the widths of the USB setup packet. Only the answer's result
    // is passed on, so a late or timed-out answer returns here without any waiting.
    if (handle == nullptr)
        ++registry.transfersWithoutOpenHandle;
    else
        result = handle->device->firmware
                     .control(static_cast<std::uint8_t>(requesttype), static_cast<std::uint8_t>(request),
                              static_cast<std::uint16_t>(value), static_cast<std::uint16_t>(index),
                              reinterpret_cast<unsigned char*>(bytes), static_cast<std::uint16_t>(size),
                              static_cast<unsigned>(timeout))
                     .result;
    // Results below 0 are negated errno values; a success leaves the earlier error text in place.
    if (result < 0)
        registry.fail("error sending control message", -result);
    return result;
}

char* usb_strerror(void)
{
    // Points into the registry's string, so a later failure or reset() can invalidate the text.
    return Registry::get().error.data();
}
