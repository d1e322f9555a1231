// SPDX-License-Identifier: MIT
#include "board/restart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "board/board_wait.h"
#include "board/instance.h"
#include "checks/runner_status.h"
#include "interruption.h"
#include "reports/report_json.h"
#include "texts.h"

namespace vusbprobe {

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration seconds(double s)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The kernel's directory of the hub port the board is plugged into, by the names the hub
// driver gives: the port "HUB-portN" under the hub's interface "HUB:1.0", the root hub "usbB"
// having the interface "B-0:1.0".
std::string hubPortDirectory(const vusbdevice_found& device)
{
    const std::string& hub = device.hub;
    const std::string interface = hub.rfind("usb", 0) == 0 ? hub.substr(3) + "-0:1.0" : hub + ":1.0";
    return "/sys/bus/usb/devices/" + interface + "/" + hub + "-port" + std::to_string(device.hub_port);
}

// Writes "1" (off) or "0" (on) to the port's `disable` attribute; empty on success, else why
// not and what to check.
std::string switchPort(const vusbdevice_found& device, bool off)
{
    const std::string path = hubPortDirectory(device) + "/disable";
    const std::string where = "hub " + printable(device.hub) + " port " + std::to_string(device.hub_port);
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        const char* value = off ? "1" : "0";
        if (write(fd, value, 1) != 1)
            error = errno;
        if (close(fd) != 0 && error == 0)
            error = errno;
    }
    if (error == 0)
        return "";
    const std::string cause = std::strerror(error);
    if (error == ENOENT)
        return "cannot switch " + where + ": " + path + " does not exist (" + cause +
               "); the kernel offers no per-port switching for this hub. Check that the hub is at " +
               hubPortDirectory(device) + " and that the kernel has the port attribute 'disable'";
    if (error == EACCES || error == EPERM || error == EROFS)
        return "not allowed to switch " + where + ": writing " + path + " failed (" + cause +
               "). Run as root, or give the lab's user write access to that attribute with a udev rule";
    return "the hub cannot switch " + where + ": writing " + std::string(off ? "1" : "0") + " to " + path +
           " failed (" + cause + ")" + (off ? "" : "; the port may still be off") +
           ". Check that the hub switches its ports one by one ('lsusb -v' shows its wHubCharacteristics)";
}

// A hub port switched off, switched on again whatever ends the power cycle: its end, an error,
// an exception, and (through interruption.h) the second signal.
class PortOff {
public:
    explicit PortOff(const vusbdevice_found& device) : device_(device), path_(hubPortDirectory(device) + "/disable") {}
    ~PortOff() { switchOn(); }
    PortOff(const PortOff&) = delete;
    PortOff& operator=(const PortOff&) = delete;

    // Empty on success, else why not.
    std::string switchOff()
    {
        switchOnAtExit(path_.c_str());
        off_ = true;
        std::string why = switchPort(device_, true);
        if (!why.empty())
            switchOn();
        return why;
    }
    std::string switchOn()
    {
        if (!off_)
            return "";
        off_ = false;
        std::string why = switchPort(device_, false);
        portSwitchedOn(path_.c_str());
        return why;
    }

private:
    const vusbdevice_found& device_;
    std::string path_;
    bool off_ = false;
};

Restart interrupted(Restart outcome, Clock::time_point start)
{
    outcome.signal = stopSignal();
    outcome.status = EXIT_ABSENT;
    outcome.seconds = since(start);
    outcome.message = "interrupted by " + signalName(outcome.signal) + " while waiting for the board";
    return outcome;
}

// Waits until a test device that is not `excluded` (when given) is at `port`, opens and answers
// CMD_STATUS, at most until `deadline`; the seconds count from `start`. Only the board at the port
// is looked at, when `watch` hears of it or its fallback interval passed.
Restart waitForReturn(Restart outcome, const std::string& excluded, BoardWatch& watch, Clock::time_point start,
                      Clock::time_point deadline)
{
    Selector selector;
    selector.port = outcome.port;
    selector.heldLock = outcome.lock;
    if (!excluded.empty())
        selector.replacing = excluded;
    for (;;) {
        Selection selection = selectDevice(selector);
        if (selection.status == EXIT_PASSED) {
            OpenDevice& device = selection.devices.front();
            const StatusResult status = readStatus(device.handle());
            if (status.passed) {
                outcome.status = EXIT_PASSED;
                outcome.message.clear();
                outcome.newNode = device.found().node;
                outcome.seconds = since(start);
                outcome.device.emplace(std::move(device));
                return outcome;
            }
            outcome.status = EXIT_ABSENT;
            outcome.message = device.found().node + " at port " + printable(outcome.port) +
                              " does not answer: " + status.error;
        } else {
            outcome.status = selection.status == EXIT_NOT_ALLOWED ? EXIT_NOT_ALLOWED : EXIT_ABSENT;
            outcome.message = selection.message;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            outcome.seconds = since(start);
            outcome.message = "the board did not come back within the wait: " + outcome.message;
            return outcome;
        }
        if (!watch.wait(deadline))
            return interrupted(std::move(outcome), start);
    }
}

// Closes the board and lets go of it: the parameter goes at the end of the call.
void giveUp(OpenDevice) {}

// Waits until the instance `device` is no longer at its port, at most until `deadline`; false
// when it still is, or a stop signal came.
bool waitUntilGone(const vusbdevice_found& device, BoardWatch& watch, Clock::time_point deadline)
{
    const std::string instance = instanceOf(device);
    for (;;) {
        const std::vector<vusbdevice_found> found = findDevices(device.port);
        if (std::none_of(found.begin(), found.end(), [&](const vusbdevice_found& d) { return isInstance(d, instance); }))
            return true;
        if (Clock::now() >= deadline || !watch.wait(deadline))
            return false;
    }
}

Restart failed(Restart outcome, ExitStatus status, std::string message)
{
    outcome.status = status;
    outcome.message = std::move(message);
    return outcome;
}

// What --json prints of the outcome.
std::string outcomeJson(const Restart& r, RestartMethod method)
{
    return restartJson({.command = methodName(method),
                        .status = r.signal ? 128 + r.signal : r.status,
                        .port = r.port,
                        .oldNode = r.oldNode,
                        .newNode = r.newNode,
                        .seconds = r.seconds,
                        .error = r.message});
}

} // namespace

const char* methodName(RestartMethod method)
{
    return method == RestartMethod::Reset ? "reset" : "power-cycle";
}

Restart restart(OpenDevice board, const RestartSettings& settings)
{
    const vusbdevice_found found = board.found();
    Restart outcome;
    outcome.port = found.port;
    outcome.oldNode = found.node;
    outcome.lock = board.portLock();
    if (found.port.empty())
        return failed(std::move(outcome), EXIT_NOT_ALLOWED,
                      "udev shows no port for " + found.node + ", so the board cannot be followed through a " +
                          methodName(settings.method));
    // Listening before the board goes, so that its return is heard however soon it comes.
    BoardWatch watch(found.port);
    std::string excluded;
    Clock::time_point start = Clock::now();
    std::optional<PortOff> off;
    if (settings.method == RestartMethod::Reset) {
        const int result = usb_reset(board.handle());
        // A board that left the bus meanwhile comes back all the same.
        if (result < 0 && result != -ENODEV)
            return failed(std::move(outcome), EXIT_NOT_ALLOWED,
                          "cannot reset " + found.node + ": " + std::strerror(-result));
        giveUp(std::move(board));
    } else {
        if (found.hub.empty() || found.hub_port == 0)
            return failed(std::move(outcome), EXIT_NOT_ALLOWED,
                          "udev shows no parent hub for " + found.node + ", so its port cannot be switched");
        // The board goes with the port: it is given up first.
        giveUp(std::move(board));
        off.emplace(found);
        if (std::string why = off->switchOff(); !why.empty())
            return failed(std::move(outcome), EXIT_NOT_ALLOWED, why);
        // The time off counts from when the board is gone; a hub that takes the write but keeps
        // the port on cannot switch it.
        if (!waitUntilGone(found, watch, Clock::now() + seconds(settings.waitSeconds))) {
            if (stopSignal())
                return interrupted(std::move(outcome), start);
            off->switchOn();
            return failed(std::move(outcome), EXIT_NOT_ALLOWED,
                          "the hub cannot switch hub " + printable(found.hub) + " port " +
                              std::to_string(found.hub_port) + ": " + found.node +
                              " is still there after 1 was written to " + hubPortDirectory(found) +
                              "/disable. Check that the hub switches its ports one by one ('lsusb -v' shows its "
                              "wHubCharacteristics)");
        }
        if (!sleepUnlessStopped(Clock::now() + seconds(settings.offSeconds)))
            return interrupted(std::move(outcome), start);
        if (std::string why = off->switchOn(); !why.empty())
            return failed(std::move(outcome), EXIT_NOT_ALLOWED, why);
        start = Clock::now();
        excluded = instanceOf(found);
    }
    return waitForReturn(std::move(outcome), excluded, watch, start, start + seconds(settings.waitSeconds));
}

int restartCommand(const Selector& selector, const RestartSettings& settings, bool json, std::ostream& out)
{
    Selection selection = selectDevice(selector);
    if (const int signal = stopSignal(); signal && selection.status != EXIT_PASSED) {
        selection.status = EXIT_ABSENT;
        selection.message = "interrupted by " + signalName(signal) + " while waiting for the board";
    }
    if (selection.status != EXIT_PASSED) {
        Restart none = failed({}, selection.status, selection.message);
        none.signal = stopSignal();
        if (json)
            out << outcomeJson(none, settings.method) << '\n';
        std::cerr << "vusbprobe: " << selection.message << '\n';
        return stopSignal() ? 128 + stopSignal() : selection.status;
    }
    const Restart r = restart(std::move(selection.devices.front()), settings);
    if (json) {
        out << outcomeJson(r, settings.method) << '\n';
    } else if (r.status == EXIT_PASSED) {
        out << methodName(settings.method) << " " << r.oldNode << " port " << printable(r.port) << ": back as "
            << r.newNode << format(", answered after %.3f s\n", r.seconds);
    } else {
        out << methodName(settings.method) << " " << r.oldNode << " port " << printable(r.port)
            << (r.status == EXIT_ABSENT ? ": not back\n" : ": failed\n");
    }
    if (r.status != EXIT_PASSED)
        std::cerr << "vusbprobe: " << r.message << '\n';
    // A signal that came after the board was back ends the command all the same.
    if (const int signal = stopSignal())
        return 128 + signal;
    return r.status;
}

RestartMethod recoverMethod(const std::string& name)
{
    return name == "power-cycle" ? RestartMethod::PowerCycle : RestartMethod::Reset;
}

namespace {

// What EchoSettings::recover calls: the board of the run until the first recovery, then the one
// that came back. The port's lock is kept to the end of the run, also when the board is not back.
class EchoRecovery {
public:
    EchoRecovery(OpenDevice& first, const RestartSettings& settings, unsigned maxRecoveries)
        : first_(&first), settings_(settings), maxRecoveries_(maxRecoveries)
    {
    }
    usb_dev_handle* operator()(Recovery& recovery);

private:
    OpenDevice* first_;
    std::optional<OpenDevice> board_;
    std::shared_ptr<BoardLock> lock_;
    RestartSettings settings_;
    unsigned maxRecoveries_;
    unsigned done_ = 0;
};

usb_dev_handle* EchoRecovery::operator()(Recovery& recovery)
{
    recovery.method = methodName(settings_.method);
    OpenDevice& board = board_ ? *board_ : *first_;
    recovery.oldNode = board.found().node;
    if (done_ >= maxRecoveries_) {
        recovery.error = format("the board stopped answering once more after %u recover%s, the most allowed "
                                "(--max-recoveries %u)",
                                done_, done_ == 1 ? "y" : "ies", maxRecoveries_);
        return nullptr;
    }
    ++done_;
    Restart r = restart(std::move(board), settings_);
    board_.reset();
    lock_ = r.lock;
    recovery.seconds = r.seconds;
    if (r.status != EXIT_PASSED) {
        recovery.error = r.message;
        recovery.cannotBeDone = r.status == EXIT_NOT_ALLOWED && r.signal == 0;
        return nullptr;
    }
    recovery.newNode = r.newNode;
    board_.emplace(std::move(*r.device));
    return board_->handle();
}

} // namespace

void recoverBoard(EchoSettings& echo, OpenDevice& board, const RestartSettings& settings, unsigned maxRecoveries)
{
    echo.recover = [recovery = std::make_shared<EchoRecovery>(board, settings, maxRecoveries)](Recovery& r) {
        return (*recovery)(r);
    };
}

} // namespace vusbprobe
