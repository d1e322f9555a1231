// SPDX-License-Identifier: MIT
// Emulated test devices behind the real libusb-0.1: umockdev stands in for the kernel's usbfs and
// every transfer is answered by the firmware model.
//
// In-process use: the test binary must be started with LD_PRELOAD=libumockdev-preload.so.0 (CMake
// gives in-process tests TESTDEVICE_PRELOAD_ENVIRONMENT for that). Construct an Emulator, add
// devices, start() it, then call libusb; requests are served on umockdev's thread, and each
// device's delayed answers and re-enumerations on a thread of the emulator's own.
//
// Child-process use: run() starts a program under the preload and serves it until it exits; the
// launcher usb-emulator does that from the command line.
//
// One Emulator at a time in a process: destroying one unsets UMOCKDEV_DIR. Bus 1 always exists,
// as libusb needs a bus to settle on /dev/bus/usb; devices get the next free address on their bus
// (2 for the first of a process), as the kernel gives them.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "firmware.h"

namespace testdevice {

// What happened at an emulated device node, in arrival order over all devices. A Close is seen a
// few milliseconds after the client's close(): it follows every event of its own client but may
// come after the Open of the next.
struct Event {
    enum class Kind { Open, Read, Control, Reset, Close };
    int device;       // the number addDevice returned
    unsigned client;  // one per open() of the node, counted from 0 for each device
    Kind kind;
    Request request;  // Control only; Reset uses its result
    unsigned readBytes = 0;  // Read only
};

// What the hub port of a device does with a write to its `disable` attribute.
enum class PortSwitch {
    Works,    // 1 switches the port off, which unplugs the device; 0 switches it on again
    Missing,  // the hub or the kernel has no such attribute
    Refused,  // opening it for writing fails with EACCES, for root as well
};

// How Emulator::run starts its program, beyond argv; the defaults are those of the calling process.
struct Launch {
    // Each of these that reaches this process meanwhile is sent on to the program; the caller
    // blocks them in all its threads, before the emulator is made (its threads inherit the mask).
    std::vector<int> forwardedSignals = {};
    // NAME=VALUE entries that replace or add to the calling process's environment.
    std::vector<std::string> environment = {};
    // The program's working directory; empty for the caller's.
    std::string directory = {};
    // The caller's descriptors that become the program's standard input, output and error; -1 for
    // one the program starts without.
    int streams[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    // Called on run()'s thread once the program runs, with its process id, before run() waits for
    // its end: until the call returns, the process is there to be signalled, never reaped.
    std::function<void(pid_t)> started = {};
};

class Emulator {
public:
    // A new umockdev testbed; UMOCKDEV_DIR is set for this process and the children it starts.
    Emulator();
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Adds a device on `bus` (1-based); returns its number, 0 for the first. Only before start()/run().
    int addDevice(Firmware firmware, int bus = 1);
    // The device answers every control transfer `latency` after it arrived, completing it from a
    // timer, so devices answer in parallel. Only before start()/run().
    void setLatency(int device, std::chrono::microseconds latency);
    // The device's node, e.g. "/dev/bus/usb/001/002"; a new one after each re-enumeration.
    std::string node(int device) const;
    // The directory of the device's hub port in sysfs, e.g. "/sys/devices/usb1/1-0:1.0/usb1-port1",
    // which holds the port's `disable` attribute.
    std::string portDirectory(int device) const;

    // Re-enumeration: the device leaves the bus and comes back at the next free address of its
    // bus (a new node), its tick counter started again and a hang of its firmware over. A port
    // reset (USBDEVFS_RESET on its node, which libusb's usb_reset sends) does that, and so does
    // switching its hub port off and on again through the port's `disable` attribute. Clients
    // that still hold the old node get ENODEV from it.
    //
    // How long the device takes to come back after a port reset or after its port is switched
    // on again; 100 ms unless set. Only before start()/run().
    void setEnumerationDelay(int device, std::chrono::milliseconds delay);
    // What the device's hub port does with a write to `disable`. Only before start()/run().
    void setPortSwitch(int device, PortSwitch how);
    // The nodes the device gets when it comes back from a re-enumeration have the access mode
    // `mode`, as when udev no longer gives the board's group its node. Only before start()/run().
    void setModeAfterReturn(int device, unsigned mode);
    // Vendor exchange `exchange` (counted from 0 over the device's whole life) fails with ENODEV
    // as the device drops off the bus; it comes back `after` later at a new address. Only before
    // start()/run().
    void vanishAt(int device, unsigned exchange, std::chrono::milliseconds after);
    // From vendor exchange `exchange` on every transfer times out, until a port reset or a
    // power cycle of its port.
    void hangFrom(int device, unsigned exchange);
    // Re-enumerates the device now: it is back `after` later. Only while serving.
    void reenumerate(int device, std::chrono::milliseconds after);

    // The device shows up `delay` after the emulator starts serving: until then neither sysfs nor
    // /dev/bus/usb has it, as while a board boots. Only before start()/run().
    void appearAfter(int device, std::chrono::milliseconds delay);
    // The device is in sysfs and its node in /dev from the start, but the node answers nothing
    // until `delay` after the emulator starts serving: a read gives no descriptor, so libusb's scan
    // does not take it for the device, as in the moment after the kernel announced a new device.
    // (libusb keeps what its scan read from a node: a client that scanned before `delay` never
    // sees the device.) Only before start()/run().
    void serveAfter(int device, std::chrono::milliseconds delay);
    // The device's node gets the access mode `mode` (0600: only root may open it, 0644: others may
    // only read it) `delay` after the emulator starts serving, at once for a delay of 0, as when
    // udev sets the permissions a moment after the device appeared. Only before start()/run().
    void setNodeMode(int device, unsigned mode, std::chrono::milliseconds delay = {});
    // Lets a program that runs as another user than the emulator reach the testbed: its directory,
    // the sockets behind the nodes and the nodes themselves (mode 0666 unless setNodeMode says
    // otherwise). Only before start()/run().
    void shareWithOtherUsers();

    // Serves in-process clients from threads of its own until stop() or destruction.
    void start();
    void stop();

    // Runs argv[0] (searched in PATH) with the preload and this testbed as `launch` says, serves it
    // until it exits; returns its exit status (128 + signal number when killed by a signal).
    // Throws std::system_error when the program cannot be started. Runs of one emulator may
    // overlap once start() has made it serve: each then leaves it serving.
    int run(const std::vector<std::string>& argv, const Launch& launch = {});

    // Close events arrive a moment after close() has returned in the client: waits until no node
    // is open any more, at most `limit`; false if one still is.
    bool waitUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(2)) const;

    // Everything the devices saw so far, and the requests one device received.
    std::vector<Event> events() const;
    std::vector<Request> requests(int device) const;
    // The events in the log file format below.
    std::string logText() const;
    // From now on every event is also written to `out` as it happens, one flushed line each (see
    // below); null stops that. `out` must outlive the emulator or the next call.
    void writeLogTo(std::ostream* out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// umockdev announces devices that come and go to the udev monitors of the programs it serves only
// from a process that itself runs under its preload, as in-process tests do. A launcher calls
// this first thing in main(): unless this process runs under the preload already, it runs itself
// again under it (with `argv`, never returning); if that cannot be done, it returns and all else
// works as before.
void runUnderThePreload(char** argv);

// Log file format, one event a line, fields separated by one blank:
//   DEVICE CLIENT open
//   DEVICE CLIENT read BYTES
//   DEVICE CLIENT control TYPE REQUEST VALUE INDEX LENGTH TIMEOUT RESULT
//   DEVICE CLIENT reset RESULT
//   DEVICE CLIENT close
// DEVICE, CLIENT, BYTES, LENGTH, TIMEOUT and RESULT in decimal (RESULT negative for -errno);
// TYPE, REQUEST, VALUE and INDEX in hexadecimal with 0x, e.g. "0 3 control 0xc0 0x0 0x1a2b 0x0 34 5000 4".
// parseLog and readLogFile throw std::runtime_error for a line or file they cannot read.
std::vector<Event> parseLog(const std::string& text);
std::vector<Event> readLogFile(const std::string& path);

} // namespace testdevice
