// SPDX-License-Identifier: MIT
// Which device vusbprobe works on: the selectors, the wait for a device that is not there or not
// accessible yet, and the exit status when none can be had.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board_lock.h"
#include "exit_status.h"
#include "vusbdevice.h"

namespace vusbprobe {

struct Selector {
    std::optional<std::string> node;                // --device NODE
    std::optional<std::pair<int, int>> busAddress;  // --device BUS:ADDRESS
    std::optional<std::string> port;                // --port PATH
    bool all = false;                               // --all
    std::optional<std::string> replacing;           // --replacing INSTANCE: never that one
    unsigned expect = 0;                            // --expect N with --all; 0 when not given
    double waitSeconds = 0;
    // A device named by a selector is taken even if its texts are not the test device's: the
    // descriptor check says what is wrong with them.
    bool acceptOtherTexts = false;
    // With `port`: the port's lock, which this run holds already (through a reset or a recovery);
    // the board found there gets it instead of locking the port anew.
    std::shared_ptr<BoardLock> heldLock;

    bool chooses() const { return node || busAddress || port; }
    bool matches(const vusbdevice_found& device) const;
    std::string describe() const;
};

// An open device, the lock on its port (see board_lock.h) and one on its node, which tells
// other programs that lock nodes that it is in use; lets go of them when it goes, of the port's
// lock once no one else shares it.
class OpenDevice {
public:
    OpenDevice(vusbdevice_found found, usb_dev_handle* handle, int nodeLock, std::shared_ptr<BoardLock> portLock)
        : found_(std::move(found)), handle_(handle), nodeLock_(nodeLock), portLock_(std::move(portLock))
    {
    }
    ~OpenDevice();
    OpenDevice(OpenDevice&& other) noexcept;
    OpenDevice& operator=(OpenDevice&&) = delete;

    const vusbdevice_found& found() const { return found_; }
    usb_dev_handle* handle() const { return handle_; }
    // For the board that comes back at the same port after a reset or a power cycle.
    const std::shared_ptr<BoardLock>& portLock() const { return portLock_; }

private:
    vusbdevice_found found_;
    usb_dev_handle* handle_;
    int nodeLock_;
    std::shared_ptr<BoardLock> portLock_;
};

struct Selection {
    ExitStatus status = EXIT_PASSED;  // EXIT_PASSED when `devices` holds what was selected
    std::string message;              // why not, for standard error; device texts in it are quoted()
    std::vector<OpenDevice> devices;  // the one selected, open and locked; none with --all
    // With --all: the boards to run, in the order of bus and address, listed but neither opened
    // nor locked: each board's process opens its own (openBoard). They are the test devices and
    // those whose texts cannot be read, which are run as a named board is.
    std::vector<vusbdevice_found> listed;
    // With --all: the devices with the IDs that cannot be opened, each with why (whyNotTestDevice).
    std::vector<vusbdevice_found> unusable;
};

// Opens a listed device, locks it (its port's lock, or `heldLock` when given, and its node's) and
// claims its interface; when that fails, `device` says so (VUSBDEVICE_OPEN_FAILED with the errno,
// EBUSY when another process holds the board or another program the interface) and
// whyNotTestDevice() tells why.
std::optional<OpenDevice> openBoard(vusbdevice_found& device, std::shared_ptr<BoardLock> heldLock = {});

// Every device with the test device's IDs, as the device module finds them now; with a port,
// only the one there, without opening any other.
std::vector<vusbdevice_found> findDevices(const std::string& port = {});

// Why a device is not the test device, e.g. "product text \"Other\" instead of \"Trevanko\"";
// empty for the test device.
std::string whyNotTestDevice(const vusbdevice_found& device);

// EXIT_PASSED for a test device that can be used, else the status its selection would end with.
ExitStatus usability(const vusbdevice_found& device);

// What a device that cannot be opened needs, e.g. the udev rule for a permission problem.
std::string openFailure(const vusbdevice_found& device);

// Selects and opens a device, retrying until `waitSeconds` have passed while none is there or the
// one there cannot be opened yet, or is held by another job; udev's events wake the wait, and a
// stop signal ends it at once (the caller sees stopSignal()). With `all`, lists every test device:
// boards may come up at any time of the wait, so it takes those that are there when it is over, or
// as soon as `expect` of them are; fewer than `expect` is EXIT_ABSENT. All of it on the caller's
// thread: libusb's bus scan
// is not thread-safe.
Selection selectDevice(const Selector& selector);

} // namespace vusbprobe
