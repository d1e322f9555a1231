// SPDX-License-Identifier: MIT
// Devices that leave the bus and come back at a new address: port resets, hub ports switched
// off and on, devices that drop off by themselves.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib-unix.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "emulator_impl.h"
#include "timers.h"

namespace testdevice {

// With the mutex held: the handler is the newest of a device that is on the bus.
bool Emulator::Impl::isLive(const Device& device, UMockdevIoctlBase* handler) const
{
    return device.live && !device.handlers.empty() && device.handlers.back().second == handler;
}

// On the device's thread: umockdev serves a node from the context that is thread-default where
// its handler was attached. A device whose port is switched off stays away. The node is served
// before it appears in /dev: libusb keeps whatever its scan read from a node, and a scan that
// came between the two would never see the device.
void Emulator::Impl::plugIn(Device& device, bool newAddress)
{
    {
        std::lock_guard lock(mutex);
        if (device.live || device.portOff)
            return;
        if (newAddress) {
            device.address = nextAddress(device.bus);
            device.node = nodeName(device.bus, device.address);
            if (device.modeAfterReturn)
                device.mode = device.modeAfterReturn;
        }
        device.firmware.powerOn(std::chrono::steady_clock::now());
    }
    attach(device);
    std::lock_guard lock(mutex);
    device.live = true;
    if (device.syspath.empty())
        addToTestbed(device);
}

// The device leaves sysfs and /dev; its old node's handler answers ENODEV from now on.
void Emulator::Impl::unplug(Device& device)
{
    std::lock_guard lock(mutex);
    if (!device.live)
        return;
    device.live = false;
    // The kernel's claims of its interfaces go with the device.
    device.claims.clear();
    // umockdev announces a device it adds, not one it removes; it can build the message only in
    // a process that sees the testbed's /sys through the preload.
    if (umockdev_in_mock_environment())
        umockdev_testbed_uevent(testbed, device.syspath.c_str(), "remove");
    removeFromTestbed(device);
}

void Emulator::Impl::comeBackAfter(Device& device, std::chrono::milliseconds delay)
{
    runLater(device.context, delay, [this, &device] { plugIn(device, true); });
}

// The hub ports' `disable` attributes, watched for what programs write there.
void Emulator::Impl::watchPorts()
{
    portWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (portWatch < 0)
        throw std::system_error(errno, std::generic_category(), "cannot watch the hub ports");
    for (auto& device : devices) {
        if (device->portSwitch != PortSwitch::Works)
            continue;
        const std::string disable = root + device->portPath + "/disable";
        // Programs that run as other users may switch the port, as they may open the node.
        if (shared && chmod(disable.c_str(), 0666) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot share " + disable);
        const int watch = inotify_add_watch(portWatch, disable.c_str(), IN_CLOSE_WRITE | IN_MODIFY);
        if (watch < 0)
            throw std::system_error(errno, std::generic_category(), "cannot watch " + disable);
        watchedPorts[watch] = device.get();
    }
    portWatchSource = g_unix_fd_source_new(portWatch, G_IO_IN);
    g_source_set_callback(portWatchSource, G_SOURCE_FUNC(onPortWritten), this, nullptr);
    g_source_attach(portWatchSource, context);
}

void Emulator::Impl::unwatchPorts()
{
    if (portWatchSource) {
        g_source_destroy(portWatchSource);
        g_source_unref(portWatchSource);
        portWatchSource = nullptr;
    }
    if (portWatch >= 0)
        close(portWatch);
    portWatch = -1;
    watchedPorts.clear();
}

// 1 switches the port off: the device is unplugged and stays away. 0 switches it on again: the
// device comes back, powered on anew, after its enumeration delay.
gboolean Emulator::Impl::onPortWritten(gint fd, GIOCondition, gpointer data)
{
    auto& impl = *static_cast<Impl*>(data);
    alignas(inotify_event) char buffer[4096];
    ssize_t length = 0;
    while ((length = read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const auto watched = impl.watchedPorts.find(event->wd);
            if (watched == impl.watchedPorts.end())
                continue;
            Device& device = *watched->second;
            std::string value;
            std::ifstream(impl.root + device.portPath + "/disable") >> value;
            bool switchedOff = false;
            bool switchedOn = false;
            {
                std::lock_guard lock(impl.mutex);
                switchedOff = value == "1" && !device.portOff;
                switchedOn = value == "0" && device.portOff;
                if (switchedOff || switchedOn)
                    device.portOff = switchedOff;
            }
            Device* d = &device;
            if (switchedOff)
                g_main_context_invoke(
                    device.context,
                    [](gpointer p) -> gboolean {
                        auto* switchedOffDevice = static_cast<Device*>(p);
                        switchedOffDevice->impl->unplug(*switchedOffDevice);
                        return G_SOURCE_REMOVE;
                    },
                    d);
            if (switchedOn)
                impl.comeBackAfter(device, device.enumerationDelay);
        }
    }
    return G_SOURCE_CONTINUE;
}

} // namespace testdevice
