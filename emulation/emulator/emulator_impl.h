// SPDX-License-Identifier: MIT
// The emulator's state, shared by the files that do its jobs: the testbed's devices and nodes
// (testbed.cpp), serving the nodes' clients (device_serving.cpp), devices leaving the bus and
// coming back (reenumeration.cpp), the program started under the preload (child_launcher.cpp)
// and the log (event_log.cpp).
#pragma once

#include <umockdev.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulator.h"

namespace testdevice {

// umockdev's preload comes before the sanitizer runtime, in-process and in the programs started.
inline constexpr const char* PRELOAD_ASAN_OPTIONS = "verify_asan_link_order=0";

// A bus or device number as usbfs names its directories and files: "001".
std::string threeDigits(int n);
// The node of device `address` on `bus`: "/dev/bus/usb/001/002".
std::string nodeName(int bus, int address);
// Like the kernel, every new device gets the next address on its bus, 2 to 127 (1 is the root
// hub), also when it comes back after a re-enumeration.
int nextAddress(int bus);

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
        int port = 0;                // of the bus's root hub
        std::string portPath = {};   // that port's syspath
        std::string syspath = {};    // while the testbed has it
        // One handler per node the device has had; the last one serves it while it is live.
        std::vector<std::pair<std::string, UMockdevIoctlBase*>> handlers = {};
        bool live = false;     // on the bus and served, not unplugged since
        bool portOff = false;  // its hub port's disable attribute holds 1
        std::chrono::milliseconds enumerationDelay{100};
        std::chrono::milliseconds backAfterVanishing{0};
        PortSwitch portSwitch = PortSwitch::Works;
        std::optional<std::chrono::milliseconds> appearAfter = {};
        std::optional<std::chrono::milliseconds> servedAfter = {};
        std::optional<unsigned> mode = {};  // of the node from the start
        std::optional<unsigned> modeAfterReturn = {};
        std::vector<std::pair<std::chrono::milliseconds, unsigned>> laterModes = {};
        std::map<unsigned, unsigned> claims = {}; // the client holding each claimed interface
        // Serves this device's clients only, so that devices answer in parallel.
        GMainContext* context = nullptr;
        std::thread server{};
    };

    UMockdevTestbed* testbed = nullptr;
    std::string root;
    std::vector<std::unique_ptr<Device>> devices;
    std::map<int, std::string> rootHubs;  // syspath by bus

    // Guards everything below and every Firmware: clients are served on umockdev's thread, delayed
    // answers and re-enumerations run on the devices' threads, while the test's thread reads the log.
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
    int portWatch = -1;   // inotify of the hub ports' disable attributes
    GSource* portWatchSource = nullptr;
    std::map<int, Device*> watchedPorts;  // by watch descriptor

    void createNode(const Device& device);
    const std::string& rootHub(int bus);
    std::string hubPort(int bus, int port);
    void setPortSwitch(Device& device);
    void addToTestbed(Device& device);
    void removeFromTestbed(Device& device);
    void chmodNode(const Device& device, unsigned mode);
    void scheduleChanges();
    void record(const Event& event);
    void serve(std::promise<void> ready);
    void serveDevice(Device& device, std::promise<void> attached);
    void attach(Device& device);
    void detachEarlierHandler(const std::string& node);
    bool isLive(const Device& device, UMockdevIoctlBase* handler) const;
    void plugIn(Device& device, bool newAddress);
    void unplug(Device& device);
    void comeBackAfter(Device& device, std::chrono::milliseconds delay);
    void watchPorts();
    void unwatchPorts();
    static gboolean onPortWritten(gint fd, GIOCondition, gpointer data);
    static void reset(Device& device, UMockdevIoctlBase* handler, UMockdevIoctlClient* client);

    static void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data);
    static gboolean pollClosedClients(gpointer data);
    void logClosedClients();
    static gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data);
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data);
    static void control(Device& device, UMockdevIoctlBase* handler, UMockdevIoctlClient* client);
    static void claim(Device& device, UMockdevIoctlBase* handler, UMockdevIoctlClient* client, bool claiming);
};

} // namespace testdevice
