// SPDX-License-Identifier: MIT
// The emulator's set-up: the testbed, its devices and their settings, and its serving threads.
#include "emulator_impl.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <system_error>

// libusb-0.1 frees a bus that has gone away without the device records on it. Only a test process
// sees buses go (each emulator brings its own), so LeakSanitizer is told to expect this.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer ignores a leak when this text matches a function, source file or module in its
    // allocation stack, so leaks that do not pass through libusb-0.1 are still reported.
    return "leak:libusb-0.1.so.4\n";
}

// umockdev's preload comes before the sanitizer runtime.
extern "C" const char* __asan_default_options()
{
    return testdevice::PRELOAD_ASAN_OPTIONS;
}

namespace testdevice {

namespace {

// The usable addresses run from 2 to 127, which makes 127 - 2 + 1 = 126.
constexpr int MAX_DEVICES_PER_BUS = 126;

} // namespace

// libusb keeps its records of device files it already knows, so a device of a later emulator in
// the same process must not reuse the file name of an earlier one.
int nextAddress(int bus)
{
    // The counters belong to the process, not to one emulator, so they need a lock of their own:
    // an emulator's mutex would not cover them.
    static std::mutex mutex;
    static std::map<int, int> next;
    std::lock_guard lock(mutex);
    int& address = next[bus];
    // A bus asked for the first time starts as 0 in the map and so gets 2. After 127 has been
    // handed out the counter stands at 128, and the next call wraps to 2.
    if (address < 2 || address > 127)
        address = 2;
    return address++;
}

Emulator::Emulator() : impl_(std::make_unique<Impl>())
{
    impl_->testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
    impl_->root = root;
    g_free(root);
    // usb_init settles on /dev/bus/usb only if it holds a bus, and libusb may be initialised
    // before any device is there: bus 1 is always present, as on a machine with a USB controller.
    const std::string usbfs = impl_->root + "/dev/bus/usb/001";
    if (g_mkdir_with_parents(usbfs.c_str(), 0755) != 0) {
        // Kept at once, because releasing the testbed may overwrite errno.
        const int error = errno;
        // The destructor does not run for a constructor that throws, so the testbed must be
        // released here; impl_ is a finished member and frees itself.
        g_object_unref(impl_->testbed);
        throw std::system_error(error, std::generic_category(), "cannot create " + usbfs);
    }
}

Emulator::~Emulator()
{
    // The serving threads use the testbed, so they must have ended before it is released.
    stop();
    g_object_unref(impl_->testbed);
}

int Emulator::addDevice(Firmware firmware, int bus)
{
    // A joinable server thread marks the emulator as serving, from start() until stop() has joined
    // it; the setters below test the same thing.
    if (impl_->server.joinable())
        throw std::logic_error("devices can only be added before the emulator serves them");
    if (bus < 1 || bus > 255)
        throw std::invalid_argument("bus numbers run from 1 to 255");
    int onBus = 0;
    for (const auto& device : impl_->devices)
        onBus += device->bus == bus;
    if (onBus >= MAX_DEVICES_PER_BUS)
        throw std::invalid_argument("a bus holds at most 126 devices");
    const int address = nextAddress(bus);

    // The number is the device's index in the list, so the other methods look it up with at(),
    // which throws std::out_of_range for an unknown number. A negative one becomes a huge index
    // and fails the same way.
    const int number = static_cast<int>(impl_->devices.size());
    // Each device is allocated on its own, so pointers to it stay valid when the list grows.
    auto device = std::make_unique<Impl::Device>(Impl::Device{
        impl_.get(), number, std::move(firmware), bus, address,
        nodeName(bus, address)});

    // Ports count from 1 within this emulator, while addresses go on across emulators: the first
    // device of a second emulator can have port 1 and address 3.
    device->port = onBus + 1;
    device->portPath = impl_->hubPort(bus, device->port);
    impl_->addToTestbed(*device);
    impl_->devices.push_back(std::move(device));
    return number;
}

void Emulator::setLatency(int device, std::chrono::microseconds latency)
{
    if (impl_->server.joinable())
        throw std::logic_error("a latency can only be set before the emulator serves the device");
    if (latency.count() < 0)
        throw std::invalid_argument("a latency cannot be negative");
    impl_->devices.at(static_cast<std::size_t>(device))->latency = latency;
}

void Emulator::appearAfter(int device, std::chrono::milliseconds delay)
{
    if (impl_->server.joinable())
        throw std::logic_error("a device's appearance is set before the emulator serves it");
    auto& d = *impl_->devices.at(static_cast<std::size_t>(device));
    // addDevice has already put the device into the testbed, so the first call takes it out again;
    // a further call only changes the delay.
    if (!d.appearAfter)
        impl_->removeFromTestbed(d);
    d.appearAfter = delay;
}

void Emulator::serveAfter(int device, std::chrono::milliseconds delay)
{
    if (impl_->server.joinable())
        throw std::logic_error("when a node is served is set before the emulator serves it");
    impl_->devices.at(static_cast<std::size_t>(device))->servedAfter = delay;
}

void Emulator::setNodeMode(int device, unsigned mode, std::chrono::milliseconds delay)
{
    if (impl_->server.joinable())
        throw std::logic_error("node modes are set before the emulator serves the node");
    auto& d = *impl_->devices.at(static_cast<std::size_t>(device));
    // Delayed modes add up: mode 0600 without a delay and then 0644 with 50 ms gives a node that
    // starts as 0600 and has a change to 0644 queued.
    if (delay.count() > 0) {
        d.laterModes.emplace_back(delay, mode);
        return;
    }
    d.mode = mode;
    // A device that appears later has no node to change yet.
    if (!d.appearAfter)
        impl_->chmodNode(d, mode);
}

void Emulator::shareWithOtherUsers()
{
    impl_->shared = true;
    if (chmod(impl_->root.c_str(), 0755) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot share " + impl_->root);
    for (const auto& device : impl_->devices) {
        // An explicit mode wins over 0666. A mode that was only set with a delay does not count
        // here, so such a node is opened to all until then.
        if (!device->appearAfter && !device->mode)
            impl_->chmodNode(*device, 0666);
    }
}

std::string Emulator::node(int device) const
{
    // A re-enumeration replaces the node name while the emulator serves, hence the lock.
    std::lock_guard lock(impl_->mutex);
    return impl_->devices.at(static_cast<std::size_t>(device))->node;
}

std::string Emulator::portDirectory(int device) const
{
    return impl_->devices.at(static_cast<std::size_t>(device))->portPath;
}

void Emulator::setEnumerationDelay(int device, std::chrono::milliseconds delay)
{
    if (impl_->server.joinable())
        throw std::logic_error("an enumeration delay is set before the emulator serves the device");
    impl_->devices.at(static_cast<std::size_t>(device))->enumerationDelay = delay;
}

void Emulator::setPortSwitch(int device, PortSwitch how)
{
    if (impl_->server.joinable())
        throw std::logic_error("a port's switch is set before the emulator serves the device");
    auto& d = *impl_->devices.at(static_cast<std::size_t>(device));
    // Stored first, since the call below is given nothing but the device.
    d.portSwitch = how;
    impl_->setPortSwitch(d);
}

void Emulator::setModeAfterReturn(int device, unsigned mode)
{
    if (impl_->server.joinable())
        throw std::logic_error("node modes are set before the emulator serves the node");
    impl_->devices.at(static_cast<std::size_t>(device))->modeAfterReturn = mode;
}

void Emulator::vanishAt(int device, unsigned exchange, std::chrono::milliseconds after)
{
    if (impl_->server.joinable())
        throw std::logic_error("a device's vanishing is set before the emulator serves it");
    auto& d = *impl_->devices.at(static_cast<std::size_t>(device));
    d.firmware.dropOffAt(exchange);
    d.backAfterVanishing = after;
}

void Emulator::hangFrom(int device, unsigned exchange)
{
    // Allowed while serving, unlike the setters above, so it takes the mutex that guards every
    // Firmware.
    std::lock_guard lock(impl_->mutex);
    impl_->devices.at(static_cast<std::size_t>(device))->firmware.hangFrom(exchange);
}

void Emulator::reenumerate(int device, std::chrono::milliseconds after)
{
    if (!impl_->server.joinable())
        throw std::logic_error("only a device that is served can re-enumerate");
    auto* d = impl_->devices.at(static_cast<std::size_t>(device)).get();
    struct Reenumeration {
        Impl::Device* device;
        std::chrono::milliseconds after;
    };
    // The unplugging is handed to the device's context, so it runs on the thread that serves the
    // device, and this call may return before it has happened. The request is freed by the last
    // argument, even if the source is destroyed without having run.
    g_main_context_invoke_full(
        d->context, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto* request = static_cast<Reenumeration*>(p);
            request->device->impl->unplug(*request->device);
            request->device->impl->comeBackAfter(*request->device, request->after);
            return G_SOURCE_REMOVE;
        },
        new Reenumeration{d, after}, [](gpointer p) { delete static_cast<Reenumeration*>(p); });
}

void Emulator::start()
{
    if (impl_->server.joinable())
        return;
    // libusb-0.1's scan reads a configuration's first 8 bytes, then wTotalLength - 8 more: below 8,
    // that is a read of nearly 2^64 bytes, which umockdev would allocate and abort on (the kernel
    // clamps it, and libusb-0.1 overruns its buffer there).
    for (const auto& device : impl_->devices) {
        const std::vector<unsigned char> configuration = device->firmware.configurationDescriptor();
        // wTotalLength is little-endian in bytes 2 and 3: 0x20 0x01 gives 0x20 | 0x01 << 8 = 288.
        // A descriptor too short to hold the field counts as 8 and passes.
        const unsigned total = configuration.size() >= 4 ? configuration[2] | configuration[3] << 8 : 8;
        if (total < 8)
            throw std::invalid_argument("device " + std::to_string(device->number) +
                                        ": a configuration of wTotalLength " + std::to_string(total) +
                                        ", below 8, cannot be emulated: libusb-0.1 reads wTotalLength - 8 bytes of it");
    }
    // An earlier stop() leaves this true, so it is cleared before the new thread can look at it.
    impl_->stopping = false;
    impl_->context = g_main_context_new();
    std::promise<void> ready;
    auto attached = ready.get_future();
    impl_->server = std::thread(&Impl::serve, impl_.get(), std::move(ready));
    try {
        // Blocks until the server thread reports through the promise, and rethrows here an
        // exception it stored there.
        attached.get();
    } catch (...) {
        // The thread is still joinable after a failure; stop() joins it and releases the context,
        // so start() can be tried again.
        stop();
        throw;
    }
}

void Emulator::stop()
{
    if (!impl_->server.joinable())
        return;
    // Set before the wake-up, so that the woken thread finds it true instead of going back to
    // sleep.
    impl_->stopping = true;
    g_main_context_wakeup(impl_->context);
    // The context may be released only once the thread that runs it has ended.
    impl_->server.join();
    g_main_context_unref(impl_->context);
    impl_->context = nullptr;
}
bool Emulator::waitUntilClosed(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(impl_->mutex);
    // The wait gives up the mutex, so the serving threads can record the closes. With no client
    // open it returns true at once; at the limit it returns whatever the condition then says.
    return impl_->clientsChanged.wait_for(lock, limit, [this] { return impl_->openClients.empty(); });
}

std::vector<Event> Emulator::events() const
{
    // The caller gets a copy made under the lock, which later events do not change.
    std::lock_guard lock(impl_->mutex);
    return impl_->events;
}

std::vector<Request> Emulator::requests(int device) const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->devices.at(static_cast<std::size_t>(device))->firmware.requests();
}

} // namespace testdevice
