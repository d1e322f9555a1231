// SPDX-License-Identifier: MIT
#include "recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "json_text.h"
#include "report_verdicts.h"
#include "texts.h"

namespace vusbprobe {

namespace {

using Clock = std::chrono::steady_clock;

// Brings a board back by a USB reset or by switching its hub port off and on, then waits until a
// device at the same port answers again. restart() does the work on a board it owns and reports
// through a Restart, whose status and message say how it ended. restartCommand() wraps it for the
// command line, and recoverBoard() hangs it into an echo run as a callback. Boards are followed by
// port, because the node can change on the way, and told apart by an instance name made of the
// node and udev's time of initialization.
Clock::duration seconds(double s)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Empty when udev gives no such property; instances are then compared by node alone.
std::string usecInitialized(const vusbdevice_found& device)
{
    const auto it = device.properties.find("USEC_INITIALIZED");
    return it == device.properties.end() ? std::string() : it->second;
}

// The kernel's directory of the hub port the board is plugged into, by the names the hub
// driver gives: the port "HUB-portN" under the hub's interface "HUB:1.0", the root hub "usbB"
// having the interface "B-0:1.0".
std::string hubPortDirectory(const vusbdevice_found& device)
{
    const std::string& hub = device.hub;
    // Hub "usb1" port 3 gives "1-0:1.0/usb1-port3"; hub "1-4" port 2 gives "1-4:1.0/1-4-port2".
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
        // An error of the write is kept over one of the close, so the message names the first
        // cause.
        if (close(fd) != 0 && error == 0)
            error = errno;
    }
    if (error == 0)
        return "";
    const std::string cause = std::strerror(error);
    // The error number picks the advice: no such attribute, no permission, or a switch that failed
    // for another reason.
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

// Waits until a test device that is not `excluded` (when given) is at `port`, opens and answers
// CMD_STATUS, at most until `deadline`; the seconds count from `start`.
Restart waitForReturn(Restart outcome, const std::string& excluded, Clock::time_point start,
                      Clock::time_point deadline)
{
    Selector selector;
    selector.port = outcome.port;
    // Left unset after a reset, where the same instance may rightly be the one that returns.
    if (!excluded.empty())
        selector.replacing = excluded;
    // The deadline is checked after a try, so at least one is made even when the time is already
    // up.
    for (;;) {
        Selection selection = selectDevice(selector);
        if (selection.status == EXIT_PASSED) {
            OpenDevice& device = selection.devices.front();
            // Being listed is not enough: a board that is still starting up may not answer yet,
            // and is tried again until the deadline.
            const StatusResult status = readStatus(device.handle());
            if (status.passed) {
                outcome.status = EXIT_PASSED;
                // Drops the reason an earlier try left behind.
                outcome.message.clear();
                outcome.newNode = device.found().node;
                outcome.seconds = since(start);
                // Moved last, since the node is read from the device above. The caller owns the
                // open board from here on.
                outcome.device.emplace(std::move(device));
                return outcome;
            }
            outcome.status = EXIT_ABSENT;
            outcome.message = device.found().node + " at port " + printable(outcome.port) +
                              " does not answer: " + status.error;
        } else {
            // A lack of permission keeps its own status; all other failures to select count as the
            // board being absent.
            outcome.status = selection.status == EXIT_NOT_ALLOWED ? EXIT_NOT_ALLOWED : EXIT_ABSENT;
            outcome.message = selection.message;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            outcome.seconds = since(start);
            // The reason of the last try is kept behind the general message.
            outcome.message = "the board did not come back within the wait: " + outcome.message;
            return outcome;
        }
        pauseBeforeRetry(deadline);
    }
}

// Closes the board and lets go of it: the parameter goes at the end of the call.
void giveUp(OpenDevice) {}

// Waits until the instance `device` is no longer listed, at most until `deadline`.
bool waitUntilGone(const vusbdevice_found& device, Clock::time_point deadline)
{
    const std::string instance = instanceOf(device);
    for (;;) {
        const std::vector<vusbdevice_found> found = findDevices();
        // Compared by instance, not just by node, so another device that took over the node does
        // not pass for the old one.
        if (std::none_of(found.begin(), found.end(), [&](const vusbdevice_found& d) { return isInstance(d, instance); }))
            return true;
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        pauseBeforeRetry(deadline);
    }
}

// Keeps what the outcome already holds, such as port and old node, so a report of the failure can
// still name the board.
Restart failed(Restart outcome, ExitStatus status, std::string message)
{
    outcome.status = status;
    outcome.message = std::move(message);
    return outcome;
}

nlohmann::ordered_json restartJson(const Restart& r, RestartMethod method)
{
    using json = nlohmann::ordered_json;
    // Texts that were never filled in become null, so a reader of the JSON need not tell an empty
    // string from a missing value.
    const auto orNull = [](const std::string& text) { return text.empty() ? json(nullptr) : json(text); };
    return {{"command", methodName(method)},
            {"result", resultWord(r.status)},
            {"port", orNull(utf8FromLatin1(r.port))},
            {"old_node", orNull(r.oldNode)},
            {"new_node", orNull(r.newNode)},
            {"seconds", std::round(r.seconds * 1000) / 1000},
            {"error", orNull(r.message)}};
}

} // namespace

// A node such as "/dev/x" initialized at 5123 becomes "/dev/x@5123". The same node after a new
// enumeration gets another moment and so another name.
std::string instanceOf(const vusbdevice_found& device)
{
    const std::string moment = usecInitialized(device);
    return moment.empty() ? device.node : device.node + "@" + moment;
}

bool isInstance(const vusbdevice_found& device, const std::string& instance)
{
    // Without an '@' the position is npos, and substr() then takes the whole instance as the node.
    const std::size_t at = instance.find('@');
    if (device.node != instance.substr(0, at))
        return false;
    const std::string moment = usecInitialized(device);
    // A moment missing on either side cannot tell two devices apart, so an equal node is taken as
    // the same instance.
    return at == std::string::npos || moment.empty() || moment == instance.substr(at + 1);
}

const char* methodName(RestartMethod method)
{
    return method == RestartMethod::Reset ? "reset" : "power-cycle";
}

// Takes the board by value: on success the caller gets an open one back in the outcome's device,
// and otherwise none.
Restart restart(OpenDevice board, const RestartSettings& settings)
{
    // A copy, because the board itself is given up below while its port, hub and node are still
    // needed.
    const vusbdevice_found found = board.found();
    Restart outcome;
    outcome.port = found.port;
    outcome.oldNode = found.node;
    if (found.port.empty())
        return failed(std::move(outcome), EXIT_NOT_ALLOWED,
                      "udev shows no port for " + found.node + ", so the board cannot be followed through a " +
                          methodName(settings.method));
    // Stays empty for a reset, which can leave the board with the same node and moment; excluding
    // it would then wait in vain.
    std::string excluded;
    Clock::time_point start;
    if (settings.method == RestartMethod::Reset) {
        // Taken before the reset, so the reported seconds include the call itself.
        start = Clock::now();
        const int result = usb_reset(board.handle());
        // A board that left the bus meanwhile comes back all the same.
        if (result < 0 && result != -ENODEV)
            return failed(std::move(outcome), EXIT_NOT_ALLOWED,
                          "cannot reset " + found.node + ": " + std::strerror(-result));
        // Closed before the wait, which opens whatever device is at the port anew.
        giveUp(std::move(board));
    } else {
        // The hub's name and port number form the sysfs path, so without both there is nothing to
        // write to.
        if (found.hub.empty() || found.hub_port == 0)
            return failed(std::move(outcome), EXIT_NOT_ALLOWED,
                          "udev shows no parent hub for " + found.node + ", so its port cannot be switched");
        // The board goes with the port: it is given up first.
        giveUp(std::move(board));
        if (std::string why = switchPort(found, true); !why.empty())
            return failed(std::move(outcome), EXIT_NOT_ALLOWED, why);
        // The time off counts from when the board is gone; a hub that takes the write but keeps
        // the port on cannot switch it.
        if (!waitUntilGone(found, Clock::now() + seconds(settings.waitSeconds))) {
            // Takes back the write, so the port is not left marked as off; the failure reported is
            // the one below, whatever this call returns.
            switchPort(found, false);
            return failed(std::move(outcome), EXIT_NOT_ALLOWED,
                          "the hub cannot switch hub " + printable(found.hub) + " port " +
                              std::to_string(found.hub_port) + ": " + found.node +
                              " is still there after 1 was written to " + hubPortDirectory(found) +
                              "/disable. Check that the hub switches its ports one by one ('lsusb -v' shows its "
                              "wHubCharacteristics)");
        }
        std::this_thread::sleep_for(seconds(settings.offSeconds));
        if (std::string why = switchPort(found, false); !why.empty())
            return failed(std::move(outcome), EXIT_NOT_ALLOWED, why);
        // Counted from power on, so neither the wait for the board to vanish nor the time off is
        // part of the seconds.
        start = Clock::now();
        // Keeps a listing left over from before the switch from being taken for the board's
        // return.
        excluded = instanceOf(found);
    }
    // The wait starts afresh here: with 10 s to wait and 2 s off, a power cycle can take about 10
    // + 2 + 10 = 22 s.
    return waitForReturn(std::move(outcome), excluded, start, start + seconds(settings.waitSeconds));
}

int restartCommand(const Selector& selector, const RestartSettings& settings, bool json, std::ostream& out)
{
    Selection selection = selectDevice(selector);
    if (selection.status != EXIT_PASSED) {
        // Nothing was restarted, but the JSON output still gets a whole object, with null for port
        // and nodes.
        Restart none = failed({}, selection.status, selection.message);
        if (json)
            out << jsonText(restartJson(none, settings.method), 2) << '\n';
        std::cerr << "vusbprobe: " << selection.message << '\n';
        return selection.status;
    }
    // Restarts the first selected board only.
    const Restart r = restart(std::move(selection.devices.front()), settings);
    if (json) {
        out << jsonText(restartJson(r, settings.method), 2) << '\n';
    } else if (r.status == EXIT_PASSED) {
        out << methodName(settings.method) << " " << r.oldNode << " port " << printable(r.port) << ": back as "
            << r.newNode << format(", answered after %.3f s\n", r.seconds);
    } else {
        out << methodName(settings.method) << " " << r.oldNode << " port " << printable(r.port)
            << (r.status == EXIT_ABSENT ? ": not back\n" : ": failed\n");
    }
    // The reason goes to standard error in both formats, so it does not mix with the JSON on
    // `out`.
    if (r.status != EXIT_PASSED)
        std::cerr << "vusbprobe: " << r.message << '\n';
    return r.status;
}

// Any name other than "power-cycle" means a reset, so names must be checked before they get here.
RestartMethod recoverMethod(const std::string& name)
{
    return name == "power-cycle" ? RestartMethod::PowerCycle : RestartMethod::Reset;
}

namespace {

// What EchoSettings::recover calls: the board of the run until the first recovery, then the one
// that came back.
class EchoRecovery {
public:
    // Keeps a pointer to `first`, which must stay in place until the first recovery has moved from
    // it; the settings are copied.
    EchoRecovery(OpenDevice& first, const RestartSettings& settings) : first_(&first), settings_(settings) {}
    usb_dev_handle* operator()(Recovery& recovery);

private:
    OpenDevice* first_;
    // The board that came back last, which owns the handle the run is using.
    std::optional<OpenDevice> board_;
    RestartSettings settings_;
};

// Fills in `recovery` and returns the handle to go on with, or null when the board did not come
// back. The handle the run had before is closed by then and must not be used again.
usb_dev_handle* EchoRecovery::operator()(Recovery& recovery)
{
    recovery.method = methodName(settings_.method);
    OpenDevice& board = board_ ? *board_ : *first_;
    recovery.oldNode = board.found().node;
    Restart r = restart(std::move(board), settings_);
    // Its content was moved into restart(), so the emptied object is dropped before the new board
    // takes its place.
    board_.reset();
    recovery.seconds = r.seconds;
    if (r.status != EXIT_PASSED) {
        recovery.error = r.message;
        return nullptr;
    }
    recovery.newNode = r.newNode;
    board_.emplace(std::move(*r.device));
    // Owned by board_, so it is valid only until the next recovery.
    return board_->handle();
}

} // namespace

void recoverBoard(EchoSettings& echo, OpenDevice& board, const RestartSettings& settings)
{
    // Held by a shared pointer, so that copies of the callback work on one and the same recovered
    // board. `board` must outlive the run, as the callback reaches it by pointer.
    echo.recover = [recovery = std::make_shared<EchoRecovery>(board, settings)](Recovery& r) { return (*recovery)(r); };
}

} // namespace vusbprobe
