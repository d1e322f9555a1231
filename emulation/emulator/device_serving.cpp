// SPDX-License-Identifier: MIT
// Serving the emulated nodes: opens, reads of the descriptors and control transfers on umockdev's
// thread, and each device's delayed answers and re-enumerations on a thread of its own.

// <sys/ioctl.h> must come before the usbfs header.
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <linux/usb/ch9.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "emulator_impl.h"
#include "timers.h"

namespace testdevice {

namespace {

constexpr const char* CLIENT_KEY = "testdevice-client";
// How soon a closed node shows in the log.
constexpr guint CLOSE_POLL_MS = 5;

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

void freeDelayed(gpointer data)
{
    auto* delayed = static_cast<DelayedCompletion*>(data);
    if (delayed->buffer)
        g_object_unref(delayed->buffer);
    g_object_unref(delayed->transfer);
    g_object_unref(delayed->client);
    delete delayed;
}

// Whether the configuration set has an interface descriptor of that number: the kernel goes by
// the descriptors that follow, whatever bNumInterfaces says.
bool hasInterface(const std::vector<unsigned char>& configuration, unsigned number)
{
    for (std::size_t at = 0; at + 2 < configuration.size(); at += std::max<std::size_t>(configuration[at], 1)) {
        if (configuration[at + 1] == USB_DT_INTERFACE && configuration[at + 2] == number)
            return true;
    }
    return false;
}

std::string glibMessage(GError* error)
{
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

// The `size` bytes at `offset` of `data`, read from the caller; null, with the call completed as
// EFAULT, when they cannot be read.
UMockdevIoctlData* resolveOrFail(UMockdevIoctlClient* client, UMockdevIoctlData* data, gsize offset, gsize size)
{
    GError* error = nullptr;
    UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(data, offset, size, &error);
    if (!resolved) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
    }
    return resolved;
}

} // namespace

// Devices that appear late and nodes whose mode changes, on the serving thread's clock.
void Emulator::Impl::scheduleChanges()
{
    for (auto& device : devices) {
        Device* d = device.get();
        if (d->appearAfter) {
            // umockdev serves a node only if it existed when the handler was attached, and from
            // the context that is thread-default then: the device's, on its own thread.
            runLater(d->context, *d->appearAfter, [this, d] { plugIn(*d, false); });
        }
        if (d->servedAfter)
            runLater(d->context, *d->servedAfter, [this, d] { plugIn(*d, false); });
        for (const auto& [delay, mode] : d->laterModes)
            runLater(context, delay, [this, d, mode = mode] { chmodNode(*d, mode); });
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
        std::erase_if(it->device->claims, [state](const auto& claim) { return claim.second == state->number; });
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
gboolean Emulator::Impl::onRead(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer data)
{
    auto& device = *static_cast<Device*>(data);
    std::lock_guard lock(device.impl->mutex);
    device.impl->logClosedClients();
    auto* state = static_cast<ClientState*>(g_object_get_data(G_OBJECT(client), CLIENT_KEY));
    if (!state || !device.impl->isLive(device, handler)) {
        umockdev_ioctl_client_complete(client, -1, state ? ENODEV : EBADF);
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

gboolean Emulator::Impl::onIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer data)
{
    const gulong request = umockdev_ioctl_client_get_request(client);
    if (request != USBDEVFS_CONTROL && request != USBDEVFS_RESET && request != USBDEVFS_CLAIMINTERFACE &&
        request != USBDEVFS_RELEASEINTERFACE) {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    // Served here, on umockdev's thread, where the request arrived: reading the caller's buffers
    // takes round trips to the caller, and a completion from here goes out at once. Handing each
    // transfer to the device's thread and back cost two thread wake-ups, which on an idle machine
    // are most of an exchange's time. Devices still answer in parallel: a latency or a time-out
    // is a timer on the device's own thread.
    auto& device = *static_cast<Device*>(data);
    if (request == USBDEVFS_RESET)
        reset(device, handler, client);
    else if (request == USBDEVFS_CONTROL)
        control(device, handler, client);
    else
        claim(device, handler, client, request == USBDEVFS_CLAIMINTERFACE);
    return TRUE;
}

// USBDEVFS_CONTROL: the firmware model answers; the answer reaches the caller after the device's
// latency, or once the caller's time-out has passed for a transfer that takes all of it on a real
// bus. A timer completes it, so the other devices are served meanwhile.
void Emulator::Impl::control(Device& device, UMockdevIoctlBase* handler, UMockdevIoctlClient* client)
{
    // Reading the caller's buffers below takes round trips to it: the delay counts from here.
    const gint64 arrived = g_get_monotonic_time();
    UMockdevIoctlData* transferData =
        resolveOrFail(client, umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_ctrltransfer));
    if (!transferData)
        return;
    const auto& transfer = *reinterpret_cast<const usbdevfs_ctrltransfer*>(transferData->data);
    UMockdevIoctlData* bufferData = nullptr;
    if (transfer.wLength > 0) {
        bufferData =
            resolveOrFail(client, transferData, G_STRUCT_OFFSET(usbdevfs_ctrltransfer, data), transfer.wLength);
        if (!bufferData) {
            g_object_unref(transferData);
            return;
        }
    }

    Answer answer{};
    {
        std::lock_guard lock(device.impl->mutex);
        device.impl->logClosedClients();
        auto* state = static_cast<ClientState*>(g_object_get_data(G_OBJECT(client), CLIENT_KEY));
        // A node the device has left answers nothing any more; the firmware never sees it.
        Request request{transfer.bRequestType, transfer.bRequest, transfer.wValue, transfer.wIndex,
                        transfer.wLength, transfer.timeout, -ENODEV};
        if (device.impl->isLive(device, handler)) {
            answer = device.firmware.control(transfer.bRequestType, transfer.bRequest, transfer.wValue,
                                             transfer.wIndex, bufferData ? bufferData->data : nullptr,
                                             transfer.wLength, transfer.timeout);
            request = device.firmware.requests().back();
            if (answer.leavesBus)
                request.result = -ESHUTDOWN;
        } else {
            answer = {-ENODEV, false};
        }
        device.impl->record({device.number, state ? state->number : 0u, Event::Kind::Control, request});
    }
    if (answer.leavesBus) {
        // The kernel fails the transfer the device left in with ESHUTDOWN; later ones find no
        // device (ENODEV).
        answer.result = -ESHUTDOWN;
        device.impl->unplug(device);
        device.impl->comeBackAfter(device, device.backAfterVanishing);
    }

    const gint64 delay = answer.waitsForTimeout ? gint64{transfer.timeout} * 1000
                                                : device.latency.count() + gint64{answer.lateMilliseconds} * 1000;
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

// USBDEVFS_RESET: the reset itself succeeds, then the device re-enumerates.
void Emulator::Impl::reset(Device& device, UMockdevIoctlBase* handler, UMockdevIoctlClient* client)
{
    Impl& impl = *device.impl;
    {
        std::lock_guard lock(impl.mutex);
        const bool live = impl.isLive(device, handler);
        const auto* state = static_cast<ClientState*>(g_object_get_data(G_OBJECT(client), CLIENT_KEY));
        Event event{device.number, state ? state->number : 0u, Event::Kind::Reset, {}};
        event.request.result = live ? 0 : -ENODEV;
        impl.record(event);
        if (!live) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return;
        }
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    impl.unplug(device);
    impl.comeBackAfter(device, device.enumerationDelay);
}

// USBDEVFS_CLAIMINTERFACE and USBDEVFS_RELEASEINTERFACE, as usbfs answers them: one open of a
// node at a time holds an interface, until it releases it or closes the node; a second claim
// fails with EBUSY, a claim of an interface the device has not with ENOENT.
void Emulator::Impl::claim(Device& device, UMockdevIoctlBase* handler, UMockdevIoctlClient* client, bool claiming)
{
    UMockdevIoctlData* numberData = resolveOrFail(client, umockdev_ioctl_client_get_arg(client), 0, sizeof(unsigned));
    if (!numberData)
        return;
    const unsigned interface = *reinterpret_cast<const unsigned*>(numberData->data);
    g_object_unref(numberData);

    Impl& impl = *device.impl;
    int result = 0;
    {
        std::lock_guard lock(impl.mutex);
        impl.logClosedClients();
        const auto* state = static_cast<ClientState*>(g_object_get_data(G_OBJECT(client), CLIENT_KEY));
        const auto holder = device.claims.find(interface);
        if (!state || !impl.isLive(device, handler))
            result = ENODEV;
        else if (!hasInterface(device.firmware.configurationDescriptor(), interface))
            result = ENOENT;
        else if (claiming && holder != device.claims.end() && holder->second != state->number)
            result = EBUSY;
        else if (!claiming && (holder == device.claims.end() || holder->second != state->number))
            result = EINVAL;
        else if (claiming)
            device.claims[interface] = state->number;
        else
            device.claims.erase(holder);
    }
    umockdev_ioctl_client_complete(client, result == 0 ? 0 : -1, result);
}

// A node given out again once the bus's addresses wrapped past 127 still has the handler of the
// enumeration that had it before, which umockdev serves one of per node: that one goes first.
void Emulator::Impl::detachEarlierHandler(const std::string& node)
{
    std::lock_guard lock(mutex);
    for (auto& device : devices) {
        auto& handlers = device->handlers;
        const auto earlier =
            std::find_if(handlers.begin(), handlers.end(), [&](const auto& h) { return h.first == node; });
        if (earlier == handlers.end())
            continue;
        umockdev_testbed_detach_ioctl(testbed, node.c_str(), nullptr);
        g_object_unref(earlier->second);
        handlers.erase(earlier);
    }
}

void Emulator::Impl::attach(Device& device)
{
    detachEarlierHandler(device.node);
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "client-connected", G_CALLBACK(onConnected), &device);
    g_signal_connect(handler, "handle-read", G_CALLBACK(onRead), &device);
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), &device);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, device.node.c_str(), handler, &error)) {
        g_object_unref(handler);
        throw std::runtime_error("cannot emulate " + device.node + ": " + glibMessage(error));
    }
    {
        std::lock_guard lock(mutex);
        device.handlers.emplace_back(device.node, handler);
    }
    // A client connects to the node's socket, which needs write access.
    const std::string socket = root + "/ioctl" + device.node;
    if (shared && chmod(socket.c_str(), 0666) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot share " + socket);
}

// A node is served only if its handler was attached with a context thread-default. Each device has
// a thread and a context of its own for its handlers, its delayed answers and its returns to the
// bus, as boards on a hub work at the same time; `server` notes closed clients. Threads of their
// own keep serving while an in-process client blocks in ioctl().
void Emulator::Impl::serveDevice(Device& device, std::promise<void> attached)
{
    g_main_context_push_thread_default(device.context);
    try {
        if (!device.appearAfter && !device.servedAfter)
            plugIn(device, false);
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
        watchPorts();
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
    unwatchPorts();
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
        for (const auto& [node, handler] : device->handlers) {
            umockdev_testbed_detach_ioctl(testbed, node.c_str(), nullptr);
            g_object_unref(handler);
        }
        device->handlers.clear();
        device->live = false;
    }
    // Pending delayed completions go with the contexts.
    for (auto& device : devices) {
        if (device->context)
            g_main_context_unref(device->context);
        device->context = nullptr;
    }
    g_main_context_pop_thread_default(context);
}

} // namespace testdevice
