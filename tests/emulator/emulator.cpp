// SPDX-License-Identifier: MIT
#include "emulator.h"

// <sys/ioctl.h> must come before the usbfs header.
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <umockdev.h>

// glibc 2.36's header declares pidfd_open without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

// libusb-0.1 frees a bus that has gone away without the device records on it. Only a test process
// sees buses go (each emulator brings its own), so LeakSanitizer is told to expect this.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libusb-0.1.so.4\n";
}

namespace {
// umockdev's preload comes before the sanitizer runtime, in-process and in the programs started.
constexpr const char* PRELOAD_ASAN_OPTIONS = "verify_asan_link_order=0";
} // namespace

extern "C" const char* __asan_default_options()
{
    return PRELOAD_ASAN_OPTIONS;
}

namespace testdevice {

namespace {

constexpr const char* CLIENT_KEY = "testdevice-client";
// How soon a closed node shows in the log.
constexpr guint CLOSE_POLL_MS = 5;
// Major number of Linux's usb_device nodes.
constexpr int USB_DEVICE_MAJOR = 189;

std::string threeDigits(int n)
{
    char text[8];
    std::snprintf(text, sizeof text, "%03d", n);
    return text;
}

std::string hex4(unsigned n)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", n);
    return text;
}

// Devices get addresses 2 to 127, which makes 126 on each bus.
constexpr int MAX_DEVICES_PER_BUS = 126;

// Like the kernel, every new device gets the next address on its bus, 2 to 127 (1 is the root
// hub). libusb keeps its records of device files it already knows, so a device of a later
// emulator in the same process must not reuse the file name of an earlier one.
int nextAddress(int bus)
{
    // Both statics outlive the Emulator objects, so counting goes on from one emulator to the
    // next; the lock lets several threads ask for addresses.
    static std::mutex mutex;
    static std::map<int, int> next;
    std::lock_guard lock(mutex);
    int& address = next[bus];
    // A bus asked for the first time has the map's 0 and starts at 2. Once 127 is handed out the
    // stored value is 128, so the next call wraps round to 2.
    if (address < 2 || address > 127)
        address = 2;
    return address++;
}

// What the emulator knows about one open() of a node.
struct ClientState {
    unsigned number;
    std::size_t readOffset = 0;
};

void complete(UMockdevIoctlClient* client, int result)
{
    if (result >= 0)
        umockdev_ioctl_client_complete(client, result, 0);
    else
        umockdev_ioctl_client_complete(client, -1, -result);
}

// A transfer whose outcome the caller sees only when its time-out has passed.
struct DelayedCompletion {
    UMockdevIoctlClient* client;
    UMockdevIoctlData* transfer;
    UMockdevIoctlData* buffer;  // null without a data stage
    int result;                 // bytes, or -errno
};

gboolean completeDelayed(gpointer data)
{
    auto* delayed = static_cast<DelayedCompletion*>(data);
    complete(delayed->client, delayed->result);
    return G_SOURCE_REMOVE;
}

// A source that fires once at `readyTime` on the monotonic clock, in microseconds. GLib's own
// timeouts wake the loop in whole milliseconds, rounded up, which would add up to 1 ms to every
// answer; a timerfd in the poll wakes it on time.
struct TimerSource {
    GSource source;
    int timer;
};

GSource* timerSource(gint64 readyTime)
{
    static GSourceFuncs funcs = {
        nullptr, nullptr, [](GSource*, GSourceFunc callback, gpointer data) { return callback(data); },
        [](GSource* source) { close(reinterpret_cast<TimerSource*>(source)->timer); }, nullptr, nullptr};
    GSource* source = g_source_new(&funcs, sizeof(TimerSource));
    auto* timer = reinterpret_cast<TimerSource*>(source);
    timer->timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (timer->timer >= 0) {
        const itimerspec at{{0, 0}, {readyTime / G_USEC_PER_SEC, readyTime % G_USEC_PER_SEC * 1000}};
        timerfd_settime(timer->timer, TFD_TIMER_ABSTIME, &at, nullptr);
        g_source_add_unix_fd(source, timer->timer, G_IO_IN);
    }
    // Without a timerfd the ready time alone still fires it, only later.
    g_source_set_ready_time(source, readyTime);
    return source;
}

void freeDelayed(gpointer data)
{
    auto* delayed = static_cast<DelayedCompletion*>(data);
    if (delayed->buffer)
        g_object_unref(delayed->buffer);
    g_object_unref(delayed->transfer);
    g_object_unref(delayed->client);
    delete delayed;
}

void writeEvent(std::ostream& out, const Event& event);

std::string glibMessage(GError* error)
{
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

} // namespace

struct Emulator::Impl {
    struct Device {
        Impl* impl;
        int number;
        Firmware firmware;
        int bus;
        int address;
        std::string node;
        unsigned clients = 0;
        std::chrono::microseconds latency{0};
        UMockdevIoctlBase* handler = nullptr;
        std::string sysfsName = {};  // under /sys/devices, e.g. "usb1/1-1"
        std::string syspath = {};    // while the testbed has it
        std::optional<std::chrono::milliseconds> appearAfter = {};
        std::optional<unsigned> mode = {};  // of the node from the start
        std::vector<std::pair<std::chrono::milliseconds, unsigned>> laterModes = {};
        // Serves this device's clients only, so that devices answer in parallel.
        GMainContext* context = nullptr;
        std::thread server{};
    };

    UMockdevTestbed* testbed = nullptr;
    std::string root;
    std::vector<std::unique_ptr<Device>> devices;

    // Guards everything below and every Firmware: clients are served on the devices' threads
    // while the test's thread reads the log.
    mutable std::mutex mutex;
    mutable std::condition_variable clientsChanged;
    std::vector<Event> events;
    std::ostream* liveLog = nullptr;
    struct OpenClient {
        Device* device;
        UMockdevIoctlClient* client;
    };
    std::vector<OpenClient> openClients;

    std::thread server;
    std::atomic<bool> stopping = false;
    GMainContext* context = nullptr;
    bool shared = false;  // with programs running as other users

    void createNode(const Device& device);
    void addToTestbed(Device& device);
    void chmodNode(const Device& device, unsigned mode);
    void scheduleChanges();
    void record(const Event& event);
    void serve(std::promise<void> ready);
    void serveDevice(Device& device, std::promise<void> attached);
    void attach(Device& device);

    static void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data);
    static gboolean pollClosedClients(gpointer data);
    void logClosedClients();
    static gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data);
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data);
    static void control(Device& device, UMockdevIoctlClient* client);
};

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

namespace {

// A change of the testbed that a timeout source makes once.
gboolean runChange(gpointer data)
{
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void freeChange(gpointer data)
{
    delete static_cast<std::function<void()>*>(data);
}

} // namespace

// Devices that appear late and nodes whose mode changes, on the serving thread's clock.
void Emulator::Impl::scheduleChanges()
{
    auto schedule = [](GMainContext* where, std::chrono::milliseconds delay, std::function<void()> change) {
        GSource* timeout = g_timeout_source_new(static_cast<guint>(delay.count()));
        g_source_set_callback(timeout, runChange, new std::function<void()>(std::move(change)), freeChange);
        g_source_attach(timeout, where);
        g_source_unref(timeout);
    };
    for (auto& device : devices) {
        Device* d = device.get();
        if (d->appearAfter) {
            // umockdev serves a node only if it existed when the handler was attached, and from
            // the context that is thread-default then: the device's, on its own thread.
            schedule(d->context, *d->appearAfter, [this, d] {
                {
                    std::lock_guard lock(mutex);
                    addToTestbed(*d);
                }
                attach(*d);
            });
        }
        for (const auto& [delay, mode] : d->laterModes)
            schedule(context, delay, [this, d, mode = mode] { chmodNode(*d, mode); });
    }
}

// With the mutex held. The live log gets each line at once, so it is complete however the
// process ends.
void Emulator::Impl::record(const Event& event)
{
    events.push_back(event);
    if (liveLog) {
        writeEvent(*liveLog, event);
        liveLog->flush();
    }
}

void Emulator::Impl::onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    auto& device = *static_cast<Device*>(data);
    Impl& impl = *device.impl;
    std::lock_guard lock(impl.mutex);
    impl.logClosedClients();
    auto* state = new ClientState{device.clients++};
    g_object_set_data_full(G_OBJECT(client), CLIENT_KEY, state, [](gpointer p) { delete static_cast<ClientState*>(p); });
    impl.openClients.push_back({&device, static_cast<UMockdevIoctlClient*>(g_object_ref(client))});
    impl.record({device.number, state->number, Event::Kind::Open, {}});
    impl.clientsChanged.notify_all();
}

// umockdev 0.17 never emits "client-vanished" (it waits for a notification GIO does not send),
// but a client whose node was closed reports itself as no longer connected.
void Emulator::Impl::logClosedClients()
{
    auto closed = std::stable_partition(openClients.begin(), openClients.end(), [](const OpenClient& open) {
        return umockdev_ioctl_client_get_connected(open.client);
    });
    for (auto it = closed; it != openClients.end(); ++it) {
        const auto* state = static_cast<ClientState*>(g_object_get_data(G_OBJECT(it->client), CLIENT_KEY));
        record({it->device->number, state->number, Event::Kind::Close, {}});
        g_object_unref(it->client);
    }
    if (closed != openClients.end()) {
        openClients.erase(closed, openClients.end());
        clientsChanged.notify_all();
    }
}

gboolean Emulator::Impl::pollClosedClients(gpointer data)
{
    auto& impl = *static_cast<Impl*>(data);
    std::lock_guard lock(impl.mutex);
    impl.logClosedClients();
    return G_SOURCE_CONTINUE;
}

// A read of the node gives the device descriptor followed by the configuration descriptors, as
// usbfs does; each open reads from the start.
gboolean Emulator::Impl::onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    auto& device = *static_cast<Device*>(data);
    std::lock_guard lock(device.impl->mutex);
    device.impl->logClosedClients();
    auto* state = static_cast<ClientState*>(g_object_get_data(G_OBJECT(client), CLIENT_KEY));
    if (!state) {
        umockdev_ioctl_client_complete(client, -1, EBADF);
        return TRUE;
    }
    std::vector<unsigned char> descriptors = device.firmware.deviceDescriptor();
    const std::vector<unsigned char> configuration = device.firmware.configurationDescriptor();
    descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());

    UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(client);
    const std::size_t offset = std::min(state->readOffset, descriptors.size());
    const std::size_t count = std::min<std::size_t>(descriptors.size() - offset, std::max(buffer->data_len, 0));
    std::copy_n(descriptors.begin() + static_cast<std::ptrdiff_t>(offset), count, buffer->data);
    state->readOffset = offset + count;
    device.impl->record({device.number, state->number, Event::Kind::Read, {}, static_cast<unsigned>(count)});
    umockdev_ioctl_client_complete(client, static_cast<glong>(count), 0);
    return TRUE;
}

gboolean Emulator::Impl::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    if (umockdev_ioctl_client_get_request(client) != USBDEVFS_CONTROL) {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    // umockdev calls every handler on one worker thread of the testbed, and reading the caller's
    // buffers waits for the caller: the device's own thread does that, so devices work at once.
    auto& device = *static_cast<Device*>(data);
    struct Pending {
        Device* device;
        UMockdevIoctlClient* client;
    };
    auto* pending = new Pending{&device, static_cast<UMockdevIoctlClient*>(g_object_ref(client))};
    g_main_context_invoke_full(
        device.context, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto* pending = static_cast<Pending*>(p);
            control(*pending->device, pending->client);
            return G_SOURCE_REMOVE;
        },
        pending,
        [](gpointer p) {
            auto* pending = static_cast<Pending*>(p);
            g_object_unref(pending->client);
            delete pending;
        });
    return TRUE;
}

// USBDEVFS_CONTROL: the firmware model answers; the answer reaches the caller after the device's
// latency, or once the caller's time-out has passed for a transfer that takes all of it on a real
// bus. A timer completes it, so the other devices are served meanwhile.
void Emulator::Impl::control(Device& device, UMockdevIoctlClient* client)
{
    // Reading the caller's buffers below takes round trips to it: the delay counts from here.
    const gint64 arrived = g_get_monotonic_time();
    GError* error = nullptr;
    UMockdevIoctlData* transferData =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_ctrltransfer), &error);
    if (!transferData) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    const auto& transfer = *reinterpret_cast<const usbdevfs_ctrltransfer*>(transferData->data);
    UMockdevIoctlData* bufferData = nullptr;
    if (transfer.wLength > 0) {
        bufferData = umockdev_ioctl_data_resolve(transferData, G_STRUCT_OFFSET(usbdevfs_ctrltransfer, data),
                                                 transfer.wLength, &error);
        if (!bufferData) {
            g_clear_error(&error);
            g_object_unref(transferData);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
    }

    Answer answer{};
    {
        std::lock_guard lock(device.impl->mutex);
        device.impl->logClosedClients();
        auto* state = static_cast<ClientState*>(g_object_get_data(G_OBJECT(client), CLIENT_KEY));
        answer = device.firmware.control(transfer.bRequestType, transfer.bRequest, transfer.wValue, transfer.wIndex,
                                         bufferData ? bufferData->data : nullptr, transfer.wLength, transfer.timeout);
        device.impl->record({device.number, state ? state->number : 0u, Event::Kind::Control,
                                 device.firmware.requests().back()});
    }

    const gint64 delay = answer.waitsForTimeout ? gint64{transfer.timeout} * 1000 : device.latency.count();
    if (delay > 0) {
        auto* delayed = new DelayedCompletion{static_cast<UMockdevIoctlClient*>(g_object_ref(client)), transferData,
                                              bufferData, answer.result};
        GSource* timer = timerSource(arrived + delay);
        g_source_set_callback(timer, completeDelayed, delayed, freeDelayed);
        g_source_attach(timer, device.context);
        g_source_unref(timer);
        return;
    }
    complete(client, answer.result);
    if (bufferData)
        g_object_unref(bufferData);
    g_object_unref(transferData);
}

void Emulator::Impl::attach(Device& device)
{
    device.handler = umockdev_ioctl_base_new();
    g_signal_connect(device.handler, "client-connected", G_CALLBACK(onConnected), &device);
    g_signal_connect(device.handler, "handle-read", G_CALLBACK(onRead), &device);
    g_signal_connect(device.handler, "handle-ioctl", G_CALLBACK(onIoctl), &device);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, device.node.c_str(), device.handler, &error))
        throw std::runtime_error("cannot emulate " + device.node + ": " + glibMessage(error));
    // A client connects to the node's socket, which needs write access.
    const std::string socket = root + "/ioctl" + device.node;
    if (shared && chmod(socket.c_str(), 0666) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot share " + socket);
}

// A node's clients are served by the main context that is thread-default where its handler is
// attached. Each device has a thread and a context of its own, as boards on a hub work at the same
// time; `server` notes closed clients. Threads of their own keep serving while an in-process
// client blocks in ioctl().
void Emulator::Impl::serveDevice(Device& device, std::promise<void> attached)
{
    g_main_context_push_thread_default(device.context);
    try {
        if (!device.appearAfter)
            attach(device);
        attached.set_value();
    } catch (...) {
        attached.set_exception(std::current_exception());
    }
    while (!stopping)
        g_main_context_iteration(device.context, TRUE);
    g_main_context_pop_thread_default(device.context);
}

void Emulator::Impl::serve(std::promise<void> ready)
{
    g_main_context_push_thread_default(context);
    try {
        for (auto& device : devices) {
            device->context = g_main_context_new();
            std::promise<void> attached;
            auto done = attached.get_future();
            device->server = std::thread(&Impl::serveDevice, this, std::ref(*device), std::move(attached));
            done.get();
        }
        scheduleChanges();
        ready.set_value();
    } catch (...) {
        ready.set_exception(std::current_exception());
        stopping = true;
    }
    GSource* closePoll = g_timeout_source_new(CLOSE_POLL_MS);
    g_source_set_callback(closePoll, pollClosedClients, this, nullptr);
    g_source_attach(closePoll, context);
    while (!stopping)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(closePoll);
    g_source_unref(closePoll);
    for (auto& device : devices) {
        if (!device->server.joinable())
            continue;
        g_main_context_wakeup(device->context);
        device->server.join();
    }
    {
        std::lock_guard lock(mutex);
        logClosedClients();
        for (const OpenClient& open : openClients)
            g_object_unref(open.client);
        openClients.clear();
    }
    for (auto& device : devices) {
        if (!device->handler)
            continue;
        umockdev_testbed_detach_ioctl(testbed, device->node.c_str(), nullptr);
        g_object_unref(device->handler);
        device->handler = nullptr;
    }
    // Pending delayed completions go with the contexts.
    for (auto& device : devices) {
        if (device->context)
            g_main_context_unref(device->context);
        device->context = nullptr;
    }
    g_main_context_pop_thread_default(context);
}

Emulator::Emulator() : impl_(std::make_unique<Impl>())
{
    impl_->testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
    // The returned path belongs to the caller, so it is copied before it is freed.
    impl_->root = root;
    g_free(root);
    // usb_init settles on /dev/bus/usb only if it holds a bus, and libusb may be initialised
    // before any device is there: bus 1 is always present, as on a machine with a USB controller.
    const std::string usbfs = impl_->root + "/dev/bus/usb/001";
    if (g_mkdir_with_parents(usbfs.c_str(), 0755) != 0) {
        // errno is saved first, as releasing the testbed may change it. The release is done here
        // because the destructor does not run when the constructor throws.
        const int error = errno;
        g_object_unref(impl_->testbed);
        throw std::system_error(error, std::generic_category(), "cannot create " + usbfs);
    }
}

Emulator::~Emulator()
{
    // The serving thread has to be joined before the testbed is released.
    stop();
    g_object_unref(impl_->testbed);
}

int Emulator::addDevice(Firmware firmware, int bus)
{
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

    const int number = static_cast<int>(impl_->devices.size());
    auto device = std::make_unique<Impl::Device>(Impl::Device{
        impl_.get(), number, std::move(firmware), bus, address,
        "/dev/bus/usb/" + threeDigits(bus) + "/" + threeDigits(address)});

    device->sysfsName = "usb" + std::to_string(bus) + "/" + std::to_string(bus) + "-" + std::to_string(onBus + 1);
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
    // at() throws std::out_of_range for an unknown number; a negative one turns into a huge index
    // through the cast and is refused too.
    impl_->devices.at(static_cast<std::size_t>(device))->latency = latency;
}

void Emulator::appearAfter(int device, std::chrono::milliseconds delay)
{
    if (impl_->server.joinable())
        throw std::logic_error("a device's appearance is set before the emulator serves it");
    auto& d = *impl_->devices.at(static_cast<std::size_t>(device));
    if (!d.appearAfter) {
        // Removing the device takes its emptied directories along; libusb needs the buses there.
        umockdev_testbed_remove_device(impl_->testbed, d.syspath.c_str());
        std::remove((impl_->root + d.node).c_str());
        const std::string bus = impl_->root + "/dev/bus/usb/" + threeDigits(d.bus);
        if (g_mkdir_with_parents(bus.c_str(), 0755) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot create " + bus);
    }
    d.appearAfter = delay;
}

void Emulator::setNodeMode(int device, unsigned mode, std::chrono::milliseconds delay)
{
    if (impl_->server.joinable())
        throw std::logic_error("node modes are set before the emulator serves the node");
    auto& d = *impl_->devices.at(static_cast<std::size_t>(device));
    // Delayed modes add up, one entry per call, while a mode without delay replaces the earlier
    // one.
    if (delay.count() > 0) {
        d.laterModes.emplace_back(delay, mode);
        return;
    }
    d.mode = mode;
    // A device that appears later has no node to change yet; its mode stays in the record.
    if (!d.appearAfter)
        impl_->chmodNode(d, mode);
}

void Emulator::shareWithOtherUsers()
{
    impl_->shared = true;
    if (chmod(impl_->root.c_str(), 0755) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot share " + impl_->root);
    for (const auto& device : impl_->devices) {
        // A mode set through setNodeMode wins over 0666, and devices still to appear have no node
        // here.
        if (!device->appearAfter && !device->mode)
            impl_->chmodNode(*device, 0666);
    }
}

std::string Emulator::node(int device) const
{
    return impl_->devices.at(static_cast<std::size_t>(device))->node;
}

void Emulator::start()
{
    if (impl_->server.joinable())
        return;
    impl_->stopping = false;
    impl_->context = g_main_context_new();
    // start() blocks on this promise until the serving thread reports that it is ready, or
    // rethrows here what went wrong there.
    std::promise<void> ready;
    auto attached = ready.get_future();
    impl_->server = std::thread(&Impl::serve, impl_.get(), std::move(ready));
    try {
        attached.get();
    } catch (...) {
        // The thread is still joinable after a failure and has to be joined before the exception
        // leaves.
        stop();
        throw;
    }
}

void Emulator::stop()
{
    if (!impl_->server.joinable())
        return;
    impl_->stopping = true;
    g_main_context_wakeup(impl_->context);
    impl_->server.join();
    g_main_context_unref(impl_->context);
    impl_->context = nullptr;
}

namespace {

std::vector<std::string> childEnvironment(const std::string& testbedRoot)
{
    std::vector<std::string> environment;
    std::string preload = TESTDEVICE_PRELOAD_LIBRARY;
    std::string asanOptions = PRELOAD_ASAN_OPTIONS;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        const std::string name = variable.substr(0, variable.find('='));
        const std::string value = variable.substr(std::min(variable.size(), name.size() + 1));
        if (name == "LD_PRELOAD") {
            if (!value.empty())
                preload += ":" + value;
        } else if (name == "ASAN_OPTIONS") {
            // The preload comes before the sanitizer runtime an instrumented program links.
            if (!value.empty())
                asanOptions = value + ":" + asanOptions;
        } else if (name != "UMOCKDEV_DIR") {
            environment.push_back(variable);
        }
    }
    environment.push_back("LD_PRELOAD=" + preload);
    environment.push_back("ASAN_OPTIONS=" + asanOptions);
    environment.push_back("UMOCKDEV_DIR=" + testbedRoot);
    return environment;
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Waits for `child` to end. Meanwhile every signal of `forwarded`, which the caller blocks, is
// passed on to it.
int waitForChild(pid_t child, const sigset_t& forwarded)
{
    const int signals = signalfd(-1, &forwarded, SFD_CLOEXEC | SFD_NONBLOCK);
    const int ended = pidfd_open(child, 0);
    if (signals >= 0 && ended >= 0) {
        pollfd watched[] = {{ended, POLLIN, 0}, {signals, POLLIN, 0}};
        while (!(watched[0].revents & POLLIN)) {
            if (poll(watched, 2, -1) < 0 && errno != EINTR)
                break;
            signalfd_siginfo received;
            if ((watched[1].revents & POLLIN) && read(signals, &received, sizeof received) == sizeof received)
                kill(child, static_cast<int>(received.ssi_signo));
        }
    }
    if (signals >= 0)
        close(signals);
    if (ended >= 0)
        close(ended);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace

int Emulator::run(const std::vector<std::string>& argv, const std::vector<int>& forwardedSignals)
{
    if (argv.empty())
        throw std::invalid_argument("no program to run");
    const bool wasServing = impl_->server.joinable();
    start();

    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = childEnvironment(impl_->root);
    auto argumentPointers = pointers(arguments);
    auto environmentPointers = pointers(environment);

    // The program gets the default actions for the signals a launcher may ignore or forward
    // while it waits, and none of them blocked.
    sigset_t forwarded;
    sigemptyset(&forwarded);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigset_t childMask;
    pthread_sigmask(SIG_SETMASK, nullptr, &childMask);
    for (const int signal : forwardedSignals) {
        sigaddset(&forwarded, signal);
        sigaddset(&defaults, signal);
        sigdelset(&childMask, signal);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &childMask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t child = 0;
    const int spawnError = posix_spawnp(&child, arguments[0].c_str(), nullptr, &attributes,
                                        argumentPointers.data(), environmentPointers.data());
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) {
        if (!wasServing)
            stop();
        throw std::system_error(spawnError, std::generic_category(), "cannot run " + arguments[0]);
    }

    const int status = waitForChild(child, forwarded);
    // Let the close of every node the program still held arrive in the log.
    waitUntilClosed();
    if (!wasServing)
        stop();
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

void Emulator::writeLogTo(std::ostream* out)
{
    std::lock_guard lock(impl_->mutex);
    impl_->liveLog = out;
}

bool Emulator::waitUntilClosed(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(impl_->mutex);
    return impl_->clientsChanged.wait_for(lock, limit, [this] { return impl_->openClients.empty(); });
}

std::vector<Event> Emulator::events() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->events;
}

std::vector<Request> Emulator::requests(int device) const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->devices.at(static_cast<std::size_t>(device))->firmware.requests();
}

namespace {

std::string hex(unsigned n)
{
    std::ostringstream text;
    text << "0x" << std::hex << n;
    return text.str();
}

void writeEvent(std::ostream& out, const Event& event)
{
    out << event.device << ' ' << event.client << ' ';
    switch (event.kind) {
    case Event::Kind::Open:
        out << "open";
        break;
    case Event::Kind::Read:
        out << "read " << event.readBytes;
        break;
    case Event::Kind::Control: {
        const Request& r = event.request;
        out << "control " << hex(r.requestType) << ' ' << hex(r.request) << ' ' << hex(r.value) << ' '
            << hex(r.index) << ' ' << r.length << ' ' << r.timeout << ' ' << r.result;
        break;
    }
    case Event::Kind::Close:
        out << "close";
        break;
    }
    out << '\n';
}

unsigned long number(const std::string& field, const std::string& line, int base, unsigned long max)
{
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        if (!field.empty() && field[0] != '-' && field[0] != '+')
            value = std::stoul(field, &used, base);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != field.size() || value > max)
        throw std::runtime_error("bad number \"" + field + "\" in log line \"" + line + "\"");
    return value;
}

unsigned long hexNumber(const std::string& field, const std::string& line, unsigned long max)
{
    if (field.rfind("0x", 0) != 0)
        throw std::runtime_error("expected 0x in \"" + field + "\" in log line \"" + line + "\"");
    return number(field.substr(2), line, 16, max);
}

Event parseEvent(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;)
        fields.push_back(field);
    auto malformed = [&] { return std::runtime_error("malformed log line \"" + line + "\""); };
    if (fields.size() < 3)
        throw malformed();

    Event event{};
    event.device = static_cast<int>(number(fields[0], line, 10, 0x7fffffff));
    event.client = static_cast<unsigned>(number(fields[1], line, 10, 0xffffffff));
    const std::string& kind = fields[2];
    if (kind == "open" && fields.size() == 3) {
        event.kind = Event::Kind::Open;
    } else if (kind == "close" && fields.size() == 3) {
        event.kind = Event::Kind::Close;
    } else if (kind == "read" && fields.size() == 4) {
        event.kind = Event::Kind::Read;
        event.readBytes = static_cast<unsigned>(number(fields[3], line, 10, 0xffffffff));
    } else if (kind == "control" && fields.size() == 10) {
        event.kind = Event::Kind::Control;
        Request& r = event.request;
        r.requestType = static_cast<std::uint8_t>(hexNumber(fields[3], line, 0xff));
        r.request = static_cast<std::uint8_t>(hexNumber(fields[4], line, 0xff));
        r.value = static_cast<std::uint16_t>(hexNumber(fields[5], line, 0xffff));
        r.index = static_cast<std::uint16_t>(hexNumber(fields[6], line, 0xffff));
        r.length = static_cast<std::uint16_t>(number(fields[7], line, 10, 0xffff));
        r.timeout = static_cast<unsigned>(number(fields[8], line, 10, 0xffffffff));
        const std::string& result = fields[9];
        const bool negative = !result.empty() && result[0] == '-';
        const auto magnitude = static_cast<int>(number(negative ? result.substr(1) : result, line, 10, 0x7fffffff));
        r.result = negative ? -magnitude : magnitude;
    } else {
        throw malformed();
    }
    return event;
}

} // namespace

std::string Emulator::logText() const
{
    std::ostringstream out;
    for (const Event& event : events())
        writeEvent(out, event);
    return out.str();
}

std::vector<Event> parseLog(const std::string& text)
{
    std::vector<Event> events;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty())
            events.push_back(parseEvent(line));
    }
    return events;
}

std::vector<Event> readLogFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read the log " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return parseLog(text.str());
}

} // namespace testdevice
