// SPDX-License-Identifier: MIT
// A link-time stand-in for libusb-0.1 for the device module's unit tests: the calls the module and
// the front ends use, over buses and devices that a test scripts here. Every device is answered by
// its own testdevice::Firmware; the stand-in only routes transfers and keeps libusb's records.
//
// Lists appear the way libusb-0.1 builds them: usb_find_busses publishes the scripted buses,
// usb_find_devices the devices on them, and usb_get_busses hands out what was published, in the
// order of addBus and addDevice. A device added later is seen only after the next rescan.
#pragma once

#include <usb.h>

#include "firmware.h"

namespace fakeusb {

class Device {
public:
    explicit Device(testdevice::Firmware firmware);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    testdevice::Firmware firmware;
    // usb_open fails with this errno unless it is 0.
    int openError = 0;

    // libusb's record of the device; its descriptor is the firmware's, read when usb_find_devices
    // first lists the device.
    struct usb_device* record() { return &record_; }
    int openCalls() const { return openCalls_; }  // usb_open calls, failed ones too
    int closes() const { return closes_; }        // usb_close calls that closed an open handle

private:
    friend struct Registry;
    struct usb_device record_ {};
    int openCalls_ = 0;
    int closes_ = 0;
};

// How often each library call was made since reset().
struct Calls {
    int init = 0;
    int findBusses = 0;
    int findDevices = 0;
    int getBusses = 0;
    int open = 0;
    int close = 0;
    int controlMsg = 0;

    int total() const { return init + findBusses + findDevices + getBusses + open + close + controlMsg; }
};

// Forgets every bus, device and handle, clears the counts and the error text.
void reset();
// Appends a bus; returns its number, 1 for the first.
int addBus();
// Appends a device to bus `bus`; the reference stays valid until reset().
Device& addDevice(int bus, testdevice::Firmware firmware = testdevice::Firmware());

const Calls& calls();
// The device an open handle belongs to, null for a closed or unknown handle.
Device* deviceOf(usb_dev_handle* handle);
// Handles usb_open gave out that are not closed yet, over all devices.
int openHandles();
// usb_close calls with a handle that was not open (closed already, or never handed out).
int badCloses();
// usb_control_msg calls with a handle that was not open.
int transfersWithoutOpenHandle();

} // namespace fakeusb
