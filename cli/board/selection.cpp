// SPDX-License-Identifier: MIT
#include "board/selection.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "board/board_wait.h"
#include "board/instance.h"
#include "checks/runner.h"
#include "interruption.h"
#include "progress.h"
#include "texts.h"

namespace vusbprobe {

namespace {

// A node that is missing or was only just created: the device is not there yet.
bool meansAbsent(int error)
{
    return error == ENOENT || error == ENODEV || error == EAGAIN || error == ENXIO;
}

std::string ownerOf(const struct stat& status)
{
    const passwd* user = getpwuid(status.st_uid);
    const group* group = getgrgid(status.st_gid);
    return (user ? std::string(user->pw_name) : std::to_string(status.st_uid)) + ":" +
           (group ? std::string(group->gr_name) : std::to_string(status.st_gid));
}

std::string describe(const vusbdevice_found& device)
{
    std::string text = device.node;
    if (!device.port.empty())
        text += " (port " + printable(device.port) + ")";
    return text;
}

Selection failure(ExitStatus status, std::string message)
{
    Selection selection;
    selection.status = status;
    selection.message = std::move(message);
    return selection;
}

// Why a device with the IDs cannot be used now; EXIT_PASSED if it can. A device that a selector
// named is taken even when one of its texts cannot be read: that is the firmware's fault, which
// its run then reports.
Selection blocked(const vusbdevice_found& device, bool acceptOtherTexts, bool named)
{
    switch (device.result) {
    case VUSBDEVICE_OK:
        return {};
    case VUSBDEVICE_STRING_FAILED:
        if (named)
            return {};
        return failure(EXIT_NOT_ALLOWED, describe(device) + " cannot be used: " + whyNotTestDevice(device));
    case VUSBDEVICE_NO_MATCH:
        if (acceptOtherTexts)
            return {};
        return failure(EXIT_ABSENT, describe(device) + " is not the test device: " + whyNotTestDevice(device));
    case VUSBDEVICE_OPEN_FAILED:
        return failure(meansAbsent(device.error) ? EXIT_ABSENT : EXIT_NOT_ALLOWED, openFailure(device));
    default:
        return failure(EXIT_NOT_ALLOWED, describe(device) + " cannot be used: " + whyNotTestDevice(device));
    }
}

std::string listOf(const std::vector<const vusbdevice_found*>& devices)
{
    std::string text;
    for (const vusbdevice_found* device : devices)
        text += "\n  " + describe(*device);
    return text;
}

bool byPlace(const vusbdevice_found& a, const vusbdevice_found& b)
{
    return std::pair(a.bus, a.address) < std::pair(b.bus, b.address);
}

// An exclusive lock on the device's node, for programs that lock nodes; -1 with errno EBUSY when
// another program holds it.
int lockNode(const std::string& node)
{
    const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    const int error = errno == EWOULDBLOCK ? EBUSY : errno;
    close(fd);
    errno = error;
    return -1;
}

// The device's one interface, claimed through usbfs for the whole run: a program that is no runner
// and holds it (the kernel answers EBUSY) keeps the runner off the board as the lock does. A board
// whose descriptors name no interface 0 has nothing to claim, and is still checked.
int claimInterface(usb_dev_handle* handle)
{
    constexpr int INTERFACE = 0;
    return usb_claim_interface(handle, INTERFACE) == -EBUSY ? EBUSY : 0;
}

} // namespace

std::optional<OpenDevice> openBoard(vusbdevice_found& device, std::shared_ptr<BoardLock> heldLock)
{
    int error = 0;
    // The port first: a board another job holds is not even opened.
    if (!heldLock) {
        std::string holder;
        if (std::optional<BoardLock> lock = BoardLock::take(lockPlace(device.port, device.node), error, holder))
            heldLock = std::make_shared<BoardLock>(std::move(*lock));
    }
    if (heldLock) {
        usb_dev_handle* handle = nullptr;
        if (vusbdevice_open_found(device, &handle, error) == VUSBDEVICE_OK) {
            const int nodeLock = lockNode(device.node);
            error = nodeLock >= 0 ? claimInterface(handle) : errno;
            if (error == 0)
                return OpenDevice(device, handle, nodeLock, std::move(heldLock));
            if (nodeLock >= 0)
                close(nodeLock);
            usb_close(handle);
        }
    }
    device.result = VUSBDEVICE_OPEN_FAILED;
    device.error = error;
    return std::nullopt;
}

namespace {

// Every test device, listed; a device with the IDs that is not there any more or is another
// device is left out, one that cannot be opened is kept as unusable. A board whose texts cannot
// be read is run as a named one is, so that its firmware's fault gets the same verdict.
Selection attemptAll()
{
    std::vector<vusbdevice_found> found = findDevices();
    std::sort(found.begin(), found.end(), byPlace);
    Selection selection;
    for (vusbdevice_found& device : found) {
        const bool gone = device.result == VUSBDEVICE_OPEN_FAILED && meansAbsent(device.error);
        if (device.result == VUSBDEVICE_NO_MATCH || gone)
            continue;
        if (blocked(device, false, true).status == EXIT_PASSED)
            selection.listed.push_back(device);
        else
            selection.unusable.push_back(device);
    }
    if (selection.listed.empty() && selection.unusable.empty())
        return failure(EXIT_ABSENT, "no test device with the IDs " + deviceIds() + " is attached");
    return selection;
}

Selection attempt(const Selector& selector)
{
    if (selector.all)
        return attemptAll();
    // A port another job holds is in use even while its board is away, being reset or recovered.
    if (selector.port && !selector.heldLock) {
        if (const std::string holder = lockHolder(*selector.port); !holder.empty())
            return failure(EXIT_NOT_ALLOWED,
                           "the board at port " + printable(*selector.port) + " is in use by " + holder);
    }
    std::vector<vusbdevice_found> found = findDevices(selector.port.value_or(""));
    if (selector.replacing)
        std::erase_if(found, [&](const vusbdevice_found& device) { return isInstance(device, *selector.replacing); });
    const vusbdevice_found* chosen = nullptr;
    if (selector.chooses()) {
        for (const vusbdevice_found& device : found) {
            if (selector.matches(device))
                chosen = &device;
        }
        if (!chosen)
            return failure(EXIT_ABSENT, "no device with the IDs " + deviceIds() + " at " + selector.describe());
    } else {
        std::vector<const vusbdevice_found*> testDevices;
        for (const vusbdevice_found& device : found) {
            if (device.result == VUSBDEVICE_OK)
                testDevices.push_back(&device);
        }
        if (testDevices.size() > 1)
            return failure(EXIT_USAGE,
                           "several test devices are attached; choose one with --device NODE or --port PATH:" +
                               listOf(testDevices));
        if (testDevices.empty()) {
            // The most telling reason: a device that may not be opened before one that differs.
            Selection best = failure(EXIT_ABSENT, "no device with the IDs " + deviceIds() + " is attached");
            for (std::size_t i = 0; i < found.size(); ++i) {
                Selection why = blocked(found[i], false, false);
                if (i == 0 || why.status > best.status)
                    best = std::move(why);
            }
            return best;
        }
        chosen = testDevices.front();
    }

    const bool named = selector.chooses();
    Selection why = blocked(*chosen, selector.acceptOtherTexts, named);
    if (why.status != EXIT_PASSED)
        return why;
    vusbdevice_found target = *chosen;
    std::optional<OpenDevice> open = openBoard(target, selector.port ? selector.heldLock : nullptr);
    if (!open)
        return blocked(target, false, named);
    Selection selection;
    selection.devices.push_back(std::move(*open));
    return selection;
}

} // namespace

ExitStatus usability(const vusbdevice_found& device)
{
    return blocked(device, false, false).status;
}

bool Selector::matches(const vusbdevice_found& device) const
{
    if (node)
        return device.node == *node;
    if (busAddress)
        return device.bus == busAddress->first && device.address == busAddress->second;
    if (port)
        return device.port == *port;
    return true;
}

std::string Selector::describe() const
{
    // As typed: printable, as device texts are.
    if (node)
        return printable(*node);
    if (busAddress)
        return "bus " + std::to_string(busAddress->first) + " address " + std::to_string(busAddress->second);
    const std::string other = replacing ? " other than " + printable(*replacing) : "";
    if (port)
        return "port " + printable(*port) + other;
    return "any place" + other;
}

OpenDevice::~OpenDevice()
{
    if (handle_)
        usb_close(handle_);
    if (nodeLock_ >= 0)
        close(nodeLock_);
}

OpenDevice::OpenDevice(OpenDevice&& other) noexcept
    : found_(std::move(other.found_)), handle_(other.handle_), nodeLock_(other.nodeLock_),
      portLock_(std::move(other.portLock_))
{
    other.handle_ = nullptr;
    other.nodeLock_ = -1;
}

std::vector<vusbdevice_found> findDevices(const std::string& port)
{
    std::vector<vusbdevice_found> found;
    vusbdevice_enumerate(found, VUSBDEVICE_VENDOR_ID, VUSBDEVICE_PRODUCT_ID, VUSBDEVICE_MANUFACTURER,
                         VUSBDEVICE_PRODUCT, VUSBDEVICE_SERIAL, port.empty() ? nullptr : port.c_str());
    return found;
}

std::string whyNotTestDevice(const vusbdevice_found& device)
{
    return device.result == VUSBDEVICE_OPEN_FAILED ? openFailure(device) : identityProblem(device);
}

std::string openFailure(const vusbdevice_found& device)
{
    const int error = device.error;
    if (error == EBUSY) {
        const std::string holder = lockHolder(lockPlace(device.port, device.node));
        return "cannot open " + describe(device) + ": in use by " + (holder.empty() ? "another program" : holder);
    }
    std::string text = "cannot open " + describe(device) + ": " + std::strerror(error);
    if (error != EACCES && error != EPERM)
        return text;
    struct stat status {};
    if (stat(device.node.c_str(), &status) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", status.st_mode & 07777);
        text += std::string(device.listed ? " for writing" : "") + " (mode " + mode + ", owner " + ownerOf(status) +
                ")";
    }
    return text + ". The udev rule of the vusbprobe package gives the device to the user at the seat and to the "
                  "group plugdev: install it and re-plug the device (or run 'udevadm control --reload-rules && "
                  "udevadm trigger'), or join plugdev with 'sudo adduser $USER plugdev' and log in again";
}

namespace {

// With --all: the boards that came, and that fewer than `expect` did.
Selection tooFew(Selection selection, unsigned expect)
{
    std::vector<const vusbdevice_found*> found;
    for (const vusbdevice_found& device : selection.listed)
        found.push_back(&device);
    for (const vusbdevice_found& device : selection.unusable)
        found.push_back(&device);
    std::string message = format("%zu of the %u test devices expected are usable", selection.listed.size(), expect);
    message += found.empty() ? std::string(", none is attached") : ":" + listOf(found);
    return failure(EXIT_ABSENT, message);
}

// Whether another attempt may select more or better.
bool mayComeRight(const Selector& selector, const Selection& selection)
{
    if (!selector.all)
        return selection.status == EXIT_ABSENT || selection.status == EXIT_NOT_ALLOWED;
    return selector.expect == 0 || selection.listed.size() < selector.expect;
}

} // namespace

Selection selectDevice(const Selector& selector)
{
    // Found before any board is looked at: no board could be taken.
    if (const std::string why = lockDirectoryProblem(); !why.empty())
        return failure(EXIT_NOT_ALLOWED, why);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(selector.waitSeconds));
    // Listening before the first look, so that a board that comes meanwhile is heard.
    std::optional<BoardWatch> watch;
    if (selector.waitSeconds > 0)
        watch.emplace(selector.port.value_or(""));
    Progress progress;
    for (;;) {
        Selection selection = attempt(selector);
        const auto now = std::chrono::steady_clock::now();
        if (stopSignal())
            return selection;
        if (!mayComeRight(selector, selection) || now >= deadline) {
            if (selector.all && selection.listed.size() < selector.expect)
                return tooFew(std::move(selection), selector.expect);
            return selection;
        }
        progress.waiting(selector.all ? "test devices" : "a test device",
                         std::chrono::duration<double>(deadline - now).count());
        if (!watch->wait(deadline))
            return selection;
    }
}

} // namespace vusbprobe
