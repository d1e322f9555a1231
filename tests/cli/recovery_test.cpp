// SPDX-License-Identifier: MIT
// Following the board through re-enumerations with the real vusbprobe against emulated devices:
// the place `list` gives, reset and power-cycle, --replacing in both races with a flash, and a
// soak that recovers a hung board.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/instance.h"
#include "board/restart.h"
#include "emulator.h"
#include "probe.h"
#include "reports/report_verdicts.h"

namespace {

using nlohmann::json;
using testdevice::Emulator;
using testdevice::Firmware;
using testdevice::PortSwitch;
using namespace std::chrono_literals;
using vusbprobe_test::check;
using vusbprobe_test::Outcome;
using vusbprobe_test::readFile;

class Following : public vusbprobe_test::ProbeTest {};

// Whether the device's hub port is switched off: its `disable` attribute, in the testbed, holds 1.
bool portIsOff(const Emulator& emulator, int device)
{
    return readFile(std::getenv("UMOCKDEV_DIR") + emulator.portDirectory(device) + "/disable").starts_with("1");
}

// Bus and address are both padded to three digits. It is used with regex_match, so the whole
// string has to be a node, with nothing after it.
const std::regex NODE("/dev/bus/usb/\\d{3}/\\d{3}");

TEST_F(Following, ListGivesThePortItsHubTheSpeedAndTheInstance)
{
    // The second argument of addDevice is the bus. Each bus counts its own addresses and ports:
    // the two devices on bus 1 are expected at addresses 2 and 3, and the one on bus 2 again at
    // address 2.
    Emulator emulator;
    emulator.addDevice(Firmware(), 1);
    emulator.addDevice(Firmware(), 1);
    emulator.addDevice(Firmware(), 2);

    const Outcome text = run(emulator, {"list"});
    EXPECT_EQ(text.status, 0) << text.describe();
    for (const char* place : {"/dev/bus/usb/001/002 bus 1 address 2 port 1-1: ",
                              "/dev/bus/usb/001/003 bus 1 address 3 port 1-2: ",
                              "/dev/bus/usb/002/002 bus 2 address 2 port 2-1: "})
        EXPECT_NE(text.out.find(place), std::string::npos) << place << "\n" << text.out;
    for (const char* hub : {"hub usb1 port 1, 12 Mbit/s, test device", "hub usb1 port 2, 12 Mbit/s, test device",
                            "hub usb2 port 1, 12 Mbit/s, test device"})
        EXPECT_NE(text.out.find(hub), std::string::npos) << hub << "\n" << text.out;

    const Outcome listed = run(emulator, {"list", "--json"});
    const json document = listed.parsedJson();
    const json& devices = document.at("devices");
    ASSERT_EQ(devices.size(), 3u) << listed.out;
    // The entries are looked up by port, so the test does not depend on the order in which `list`
    // gives the devices.
    const struct {
        const char* port;
        const char* hub;
        int hubPort;
    } expected[] = {{"1-1", "usb1", 1}, {"1-2", "usb1", 2}, {"2-1", "usb2", 1}};
    // Filled in the order of `expected`, so [0] is the board at 1-1 and [1] the one at 1-2.
    std::vector<std::string> instances;
    for (const auto& e : expected) {
        const auto device = std::find_if(devices.begin(), devices.end(),
                                         [&](const json& d) { return d.at("port") == e.port; });
        // Has to stop the test, since the end iterator must not be dereferenced below.
        ASSERT_NE(device, devices.end()) << e.port;
        EXPECT_EQ(device->at("hub"), e.hub);
        EXPECT_EQ(device->at("hub_port"), e.hubPort);
        EXPECT_EQ(device->at("speed_mbit_s"), 12.0);
        const std::string instance = device->at("instance");
        // rfind with position 0 can only match at the very start, so this checks that the instance
        // begins with the device's own node and "@".
        EXPECT_EQ(instance.rfind(device->at("node").get<std::string>() + "@", 0), 0u) << instance;
        instances.push_back(instance);
    }
    // "/dev/bus/usb/001/002" has 20 characters, so substr(20) leaves "@" and the moment. Comparing
    // whole instances would prove nothing, as the nodes differ already.
    EXPECT_NE(instances[0].substr(20), instances[1].substr(20)) << "one moment for two enumerations";
}

// Instances compare by node and, where both sides know it, by udev's moment of the enumeration:
// a node the kernel gave out again is another instance.
TEST(Instances, CompareByNodeAndTheMomentOfTheirEnumeration)
{
    vusbdevice_found device;
    device.node = "/dev/bus/usb/001/005";
    device.usec_initialized = "8123456789";
    vusbdevice_found withoutMoment = device;
    withoutMoment.usec_initialized.clear();
    EXPECT_EQ(vusbprobe::instanceOf(device), "/dev/bus/usb/001/005@8123456789");
    EXPECT_EQ(vusbprobe::instanceOf(withoutMoment), "/dev/bus/usb/001/005");

    const struct {
        const char* instance;
        bool same, sameWithoutMoment;
    } cases[] = {
        {"/dev/bus/usb/001/005@8123456789", true, true},
        {"/dev/bus/usb/001/005@9000000000", false, true},  // the node given out again
        {"/dev/bus/usb/001/005", true, true},
        {"/dev/bus/usb/001/006@8123456789", false, false},
        {"/dev/bus/usb/001/00", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vusbprobe::isInstance(device, c.instance), c.same) << c.instance;
        EXPECT_EQ(vusbprobe::isInstance(withoutMoment, c.instance), c.sameWithoutMoment) << c.instance;
    }
}

struct RestartCase {
    // Also becomes the test's name with spaces turned into underscores, so it has to be unique and
    // made of letters, digits and spaces.
    const char* name;
    // Called with the emulator and the device's number after the device is added and before the
    // first run, to set how the board or its port will behave.
    std::function<void(Emulator&, int)> setup;
    // The first element is the command, which the JSON document has to repeat. Placeholders such
    // as {node0} are allowed.
    std::vector<std::string> arguments;
    int status;
    const char* message;  // in standard error and the JSON error; empty for a board that came back
};

// GoogleTest finds this by the parameter's type and prints the name instead of the bytes of the
// struct.
void PrintTo(const RestartCase& c, std::ostream* out)
{
    *out << c.name;
}

const RestartCase restartCases[] = {
    {"reset", [](Emulator&, int) {}, {"reset", "--port", "1-1"}, 0, ""},
    {"power cycle", [](Emulator&, int) {}, {"power-cycle", "--port", "1-1", "--off", "0.1"}, 0, ""},
    {"reset by node", [](Emulator&, int) {}, {"reset", "--device", "{node0}"}, 0, ""},
    {"reset not back in time",
     [](Emulator& e, int d) { e.setEnumerationDelay(d, 60s); },
     {"reset", "--wait", "3"},
     3,
     "the board did not come back within the wait: no device with the IDs"},
    {"power cycle not back in time",
     [](Emulator& e, int d) { e.setEnumerationDelay(d, 60s); },
     {"power-cycle", "--off", "0", "--wait", "3"},
     3,
     "the board did not come back within the wait"},
    {"port without the attribute",
     [](Emulator& e, int d) { e.setPortSwitch(d, PortSwitch::Missing); },
     {"power-cycle"},
     4,
     "cannot switch hub usb1 port 1: /sys/bus/usb/devices/1-0:1.0/usb1-port1/disable does not exist"},
    {"port that may not be switched",
     [](Emulator& e, int d) { e.setPortSwitch(d, PortSwitch::Refused); },
     {"power-cycle"},
     4,
     "not allowed to switch hub usb1 port 1: writing /sys/bus/usb/devices/1-0:1.0/usb1-port1/disable failed "
     "(Permission denied). Run as root"},
    {"no board",
     [](Emulator&, int) {},
     {"reset", "--port", "1-2", "--wait", "1"},
     3,
     "no device with the IDs 16c0:05dc at port 1-2"},
};

class Restart : public Following, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(Restart, BringsTheBoardBackAtItsPortOrSaysWhyNot)
{
    const RestartCase& c = GetParam();
    Emulator emulator;
    const int device = emulator.addDevice(Firmware());
    c.setup(emulator, device);
    const std::string oldNode = emulator.node(device);

    std::vector<std::string> arguments = c.arguments;
    const Outcome text = run(emulator, arguments);
    EXPECT_EQ(text.status, c.status) << text.describe();
    if (c.status == 0) {
        EXPECT_EQ(text.err, "");
        EXPECT_NE(text.out.find(oldNode + " port 1-1: back as " + emulator.node(device) + ", answered after "),
                  std::string::npos)
            << text.out;
        EXPECT_NE(emulator.node(device), oldNode);
    } else {
        EXPECT_NE(text.err.find(std::string("vusbprobe: ") + c.message), std::string::npos) << text.err;
    }

    // Once more as JSON, from the node the board has now.
    const std::string before = emulator.node(device);
    arguments.push_back("--json");
    const Outcome outcome = run(emulator, arguments);
    EXPECT_EQ(outcome.status, c.status) << outcome.describe();
    const json document = outcome.parsedJson();
    EXPECT_EQ(document.at("command"), c.arguments[0]);
    EXPECT_EQ(document.at("result"), c.status == 0 ? "pass" : "error");
    if (c.status == 0) {
        EXPECT_EQ(document.at("port"), "1-1");
        EXPECT_EQ(document.at("old_node"), before);
        EXPECT_EQ(document.at("new_node"), emulator.node(device));
        EXPECT_NE(document.at("new_node"), before);
        EXPECT_GT(document.at("seconds").get<double>(), 0);
        EXPECT_TRUE(document.at("error").is_null());
    } else {
        EXPECT_TRUE(document.at("new_node").is_null());
        EXPECT_NE(document.at("error").get<std::string>().find(c.message), std::string::npos) << outcome.out;
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, hence the replacement of
// the spaces.
INSTANTIATE_TEST_SUITE_P(Cases, Restart, ::testing::ValuesIn(restartCases), [](const auto& info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
});

// As after a flash, the board is not up yet when the command starts: it is waited for within
// --wait (by default as long as its return).
TEST_F(Following, RestartsWaitForABoardNotThereYet)
{
    const std::vector<std::string> commands[] = {
        {"reset", "--port", "1-1", "--wait", "10", "--json"},
        {"power-cycle", "--off", "0.1", "--json"},
    };
    for (const std::vector<std::string>& arguments : commands) {
        SCOPED_TRACE(arguments.front());
        Emulator emulator;
        const int device = emulator.addDevice(Firmware());
        emulator.appearAfter(device, 1500ms);
        const std::string oldNode = emulator.node(device);
        const Outcome outcome = run(emulator, arguments);
        EXPECT_EQ(outcome.status, 0) << outcome.describe();
        const json document = outcome.parsedJson();
        EXPECT_EQ(document.at("result"), "pass");
        EXPECT_EQ(document.at("old_node"), oldNode);
        EXPECT_EQ(document.at("new_node"), emulator.node(device));
    }
}

// Without --wait a board is given 10 seconds to come back: one that takes 3 is back, after a
// reset, a power cycle and a recovery alike.
TEST_F(Following, WithoutAWaitABoardSlowToReturnIsWaitedFor)
{
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        bool hangs;
    } cases[] = {
        {"reset", {"reset", "--json"}, false},
        {"power cycle", {"power-cycle", "--off", "0", "--json"}, false},
        {"recovery", {"echo", "--count", "200", "--keep-going", "--recover", "reset", "--seed", "3", "--json"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Emulator emulator;
        const int device = emulator.addDevice(Firmware());
        emulator.setEnumerationDelay(device, 3s);
        if (c.hangs)
            emulator.hangFrom(device, 100);
        const std::string oldNode = emulator.node(device);
        const Outcome outcome = run(emulator, c.arguments);
        EXPECT_EQ(outcome.status, 0) << outcome.describe();
        const json document = outcome.parsedJson();
        if (c.hangs) {
            const json echo = check(document, "echo");
            EXPECT_EQ(echo.at("result"), "pass");
            ASSERT_EQ(echo.at("recoveries").size(), 1u) << echo.dump();
            EXPECT_TRUE(echo.at("recoveries").at(0).at("error").is_null()) << echo.dump();
            EXPECT_EQ(echo.at("recoveries").at(0).at("new_node"), emulator.node(device));
        } else {
            EXPECT_EQ(document.at("result"), "pass");
            EXPECT_EQ(document.at("new_node"), emulator.node(device));
        }
        EXPECT_NE(emulator.node(device), oldNode);
    }
}

// A board that comes back where the runner may not open it is the lab's fault (4), not one that
// stayed away (3), after a reset and after a power cycle alike.
TEST_F(Following, ABoardBackThatCannotBeOpenedIsALabError)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a node only root may open needs root, to run vusbprobe as nobody with setpriv";
    const std::vector<std::string> commands[] = {
        {"reset", "--port", "1-1", "--wait", "1", "--json"},
        {"power-cycle", "--port", "1-1", "--off", "0.1", "--wait", "1", "--json"},
    };
    for (const std::vector<std::string>& arguments : commands) {
        SCOPED_TRACE(arguments.front());
        Emulator emulator;
        const int device = emulator.addDevice(Firmware());
        emulator.setModeAfterReturn(device, 0600);
        emulator.shareWithOtherUsers();
        const Outcome outcome = run(emulator, arguments, {.unprivileged = true});
        EXPECT_EQ(outcome.status, 4) << outcome.describe();
        const std::string why = "the board did not come back within the wait: cannot open " + emulator.node(device) +
                                " (port 1-1): Permission denied";
        EXPECT_NE(outcome.err.find("vusbprobe: " + why), std::string::npos) << outcome.err;
        const json document = outcome.parsedJson();
        EXPECT_EQ(document.at("result"), "error");
        EXPECT_TRUE(document.at("new_node").is_null());
        EXPECT_EQ(document.at("error").get<std::string>().rfind(why, 0), 0u) << document.dump();
    }
}

// A wait for the board at a port sends requests to that board alone: the others on the host may be
// under test by other jobs. (libusb's scan of the bus, once udev has a board at the port, opens
// every node to read the descriptors the kernel keeps, which sends nothing to a board.)
TEST_F(Following, AWaitAtAPortTouchesNoOtherBoard)
{
    const struct {
        const char* name;
        std::function<void(Emulator&, int)> setup;
        std::vector<std::string> arguments;
    } cases[] = {
        {"reset", [](Emulator& e, int d) { e.setEnumerationDelay(d, 500ms); }, {"reset", "--port", "1-3"}},
        {"power-cycle",
         [](Emulator& e, int d) { e.setEnumerationDelay(d, 500ms); },
         {"power-cycle", "--port", "1-3", "--off", "0.2"}},
        {"a board that comes up late",
         [](Emulator& e, int d) { e.appearAfter(d, 1s); },
         {"status", "--port", "1-3", "--wait", "10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Emulator emulator;
        for (int k = 0; k < 6; ++k)
            emulator.addDevice(Firmware());
        const int target = 2;
        c.setup(emulator, target);
        const Outcome outcome = run(emulator, c.arguments);
        EXPECT_EQ(outcome.status, 0) << outcome.describe();
        for (const testdevice::Event& event : outcome.events) {
            if (event.kind == testdevice::Event::Kind::Control || event.kind == testdevice::Event::Kind::Reset) {
                EXPECT_EQ(event.device, target) << "board " << event.device << " got a request";
            }
        }
    }
}

// The flash, played by a power cycle of the board's port: `list` tells the instance before it,
// the test after it must take the new one, whether the old one is still there when the runner
// starts or the new one is already up.
enum class Flash {
    WhileTheRunnerWaits, // a moment after the runner has started
    BeforeTheRunner,
    AfterTheRunner,
    None,
};

struct RaceCase {
    const char* name;
    std::vector<std::string> arguments; // the run of the board, "OLD" standing for the instance before the flash
    Flash flash;
    // The status of the script's last command. That is the runner's where the script ends with it
    // or with `wait $RUN`, but the flash's where FLASH comes last.
    int status;
    bool newInstance;  // whether the board run is the one that came up after the flash
};

void PrintTo(const RaceCase& c, std::ostream* out)
{
    *out << c.name;
}

const RaceCase raceCases[] = {
    {"old instance still there when the runner starts",
     {"status", "--port", "1-1", "--replacing", "OLD", "--wait", "20", "--json"},
     Flash::WhileTheRunnerWaits,
     0,
     true},
    {"new instance already there",
     {"status", "--port", "1-1", "--replacing", "OLD", "--wait", "20", "--json"},
     Flash::BeforeTheRunner,
     0,
     true},
    // Without --replacing the runner takes the firmware that is about to be replaced.
    {"old instance taken without it", {"status", "--port", "1-1", "--json"}, Flash::AfterTheRunner, 0, false},
    {"no other instance within the wait",
     {"status", "--port", "1-1", "--replacing", "OLD", "--wait", "0.3", "--json"},
     Flash::None,
     3,
     false},
};

class Replacing : public Following, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(Replacing, TestsOnlyTheInstanceAfterTheFlash)
{
    const RaceCase& c = GetParam();
    Emulator emulator;
    const int device = emulator.addDevice(Firmware());
    const std::string oldNode = emulator.node(device);
    // Serving through every run, as the flash and the board's run may overlap.
    emulator.start();
    const Outcome listed = run(emulator, {"list", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.describe();
    const std::string old = listed.parsedJson().at("devices").at(0).at("instance");
    std::vector<std::string> arguments = c.arguments;
    std::replace(arguments.begin(), arguments.end(), std::string("OLD"), old);
    auto flash = [&] {
        const Outcome flashed = run(emulator, {"power-cycle", "--port", "1-1", "--off", "0.3"});
        EXPECT_EQ(flashed.status, 0) << flashed.describe();
    };

    if (c.flash == Flash::BeforeTheRunner)
        flash();
    vusbprobe_test::Running board = start(emulator, arguments);
    if (c.flash == Flash::WhileTheRunnerWaits) {
        ASSERT_TRUE(board.waitUntil([&] { return board.catches(SIGTERM); })) << board.finish().describe();
        // A moment to find the old instance, which it passes by.
        std::this_thread::sleep_for(500ms);
        flash();
    }
    const Outcome outcome = board.finish();
    if (c.flash == Flash::AfterTheRunner)
        flash();
    EXPECT_EQ(outcome.status, c.status) << outcome.describe();

    EXPECT_EQ(old.rfind(oldNode + "@", 0), 0u) << old;
    const json document = outcome.parsedJson();
    if (c.status != 0) {
        EXPECT_TRUE(document.at("devices").empty());
        EXPECT_NE(document.at("error").get<std::string>().find("at port 1-1 other than " + old), std::string::npos)
            << document.dump();
        return;
    }
    const std::string tested = document.at("devices").at(0).at("node");
    EXPECT_TRUE(std::regex_match(tested, NODE)) << tested;
    EXPECT_EQ(tested != oldNode, c.newInstance) << tested;
    EXPECT_EQ(emulator.node(device) != oldNode, true) << "the flash did not re-enumerate the board";
}

INSTANTIATE_TEST_SUITE_P(Races, Replacing, ::testing::ValuesIn(raceCases), [](const auto& info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
});

TEST_F(Following, SoakRecoversAHungBoardByAResetAndPasses)
{
    Emulator emulator;
    const int device = emulator.addDevice(Firmware());
    emulator.hangFrom(device, 5000);
    const std::string oldNode = emulator.node(device);
    const Outcome outcome = run(emulator, {"echo", "--count", "10000", "--keep-going", "--recover", "reset", "--seed",
                                           "7", "--json", "--junit", "{junit}"});
    EXPECT_EQ(outcome.status, 0) << outcome.describe();
    const json echo = check(outcome.parsedJson(), "echo");
    EXPECT_EQ(echo.at("result"), "pass");
    EXPECT_EQ(echo.at("exchanges"), 10000);
    EXPECT_EQ(echo.at("lost_exchanges"), vusbprobe::RECOVER_AFTER_TIMEOUTS);
    EXPECT_EQ(echo.at("failures"), 0);
    ASSERT_EQ(echo.at("recoveries").size(), 1u) << echo.dump();
    const json& recovery = echo.at("recoveries").at(0);
    EXPECT_EQ(recovery.at("method"), "reset");
    EXPECT_EQ(recovery.at("exchange"), 5000);
    EXPECT_EQ(recovery.at("lost_exchanges"), vusbprobe::RECOVER_AFTER_TIMEOUTS);
    EXPECT_EQ(recovery.at("cause"), "timeouts");
    EXPECT_EQ(recovery.at("old_node"), oldNode);
    EXPECT_EQ(recovery.at("new_node"), emulator.node(device));
    EXPECT_GT(recovery.at("seconds").get<double>(), 0);

    // The run went on at the new node until 10000 exchanges were made: the three lost to the hang
    // are not among them.
    EXPECT_EQ(outcome.echoValues(device).size(), 10000u + vusbprobe::RECOVER_AFTER_TIMEOUTS);

    const json suite = outcome.parsedJunit().at(0);
    const json& properties = suite.at("properties");
    EXPECT_EQ(properties.at("echo.recoveries"), "1");
    EXPECT_EQ(properties.at("echo.lost_exchanges"), std::to_string(vusbprobe::RECOVER_AFTER_TIMEOUTS));
    EXPECT_EQ(properties.at("echo.recoveries.0.exchange"), "5000");
    EXPECT_EQ(properties.at("echo.recoveries.0.lost_exchanges"), std::to_string(vusbprobe::RECOVER_AFTER_TIMEOUTS));
    EXPECT_EQ(properties.at("echo.recoveries.0.new_node"), emulator.node(device));
}

TEST_F(Following, RecoveryTableForGoneAndLostBoards)
{
    const struct {
        const char* name;
        std::function<void(Emulator&, int)> setup;
        const char* method;
        const char* wait;
        int status;
        const char* cause;
        const char* error;
    } cases[] = {
        {"gone and back by itself, power-cycled", [](Emulator& e, int d) { e.vanishAt(d, 100, 200ms); }, "power-cycle",
         "20", 0, "gone", ""},
        // The reset of a board that has left the bus fails, and the board is waited for all the same.
        {"gone and back by itself, reset", [](Emulator& e, int d) { e.vanishAt(d, 100, 200ms); }, "reset", "20", 0,
         "gone", ""},
        {"hung and not back within the wait",
         [](Emulator& e, int d) {
             e.hangFrom(d, 100);
             e.setEnumerationDelay(d, 60s);
         },
         "reset", "1", 1, "timeouts",
         "the board did not come back within the wait: no device with the IDs 16c0:05dc at port 1-1"},
        // The lab's fault, as for power-cycle on its own.
        {"gone, on a port that cannot be switched",
         [](Emulator& e, int d) {
             e.vanishAt(d, 100, 60s);
             e.setPortSwitch(d, PortSwitch::Missing);
         },
         "power-cycle", "1", 4, "gone", "cannot switch hub usb1 port 1: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Emulator emulator;
        const int device = emulator.addDevice(Firmware());
        c.setup(emulator, device);
        const Outcome outcome = run(emulator, {"echo", "--count", "300", "--keep-going", "--recover", c.method,
                                               "--wait", c.wait, "--seed", "3", "--json"});
        EXPECT_EQ(outcome.status, c.status) << outcome.describe();
        const json echo = check(outcome.parsedJson(), "echo");
        ASSERT_EQ(echo.at("recoveries").size(), 1u) << echo.dump();
        EXPECT_EQ(echo.at("recoveries").at(0).at("cause"), c.cause);
        EXPECT_EQ(echo.at("recoveries").at(0).at("exchange"), 100);
        EXPECT_EQ(echo.at("result"), vusbprobe::resultWord(c.status));
        const json& error = echo.at("recoveries").at(0).at("error");
        EXPECT_EQ(error.is_null() ? "" : error.get<std::string>().substr(0, std::string(c.error).size()), c.error);
        // A board that did not come back ends the run there; the exchanges lost are not made.
        EXPECT_EQ(echo.at("exchanges"), c.status == 0 ? 300 : 100);
        EXPECT_EQ(echo.at("failures"), 0);
    }
}

// A board that answers a few exchanges and is lost between them: every loss is a recovery, and
// the exchanges lost are not made. Past --max-recoveries the run fails.
TEST_F(Following, RecoveriesAreBoundedAndTheirLostExchangesNotMade)
{
    const struct {
        const char* maxRecoveries; // empty for the default
        int status;
        std::size_t recoveries;
        int exchanges;
    } cases[] = {
        {"", 1, vusbprobe::DEFAULT_MAX_RECOVERIES + 1, 17},
        {"4", 0, 4, 20},
        {"0", 1, 1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("--max-recoveries ") + c.maxRecoveries);
        Firmware firmware;
        // Requests 5, 11, 17, ... find the board gone; the status query after each recovery is one of
        // the six, so the board is lost after 5, 9, 13 and 17 exchanges made.
        firmware.faultEvery(5, 6, {testdevice::Fault::Kind::TransferError, ENODEV});
        Emulator emulator;
        emulator.addDevice(firmware);
        std::vector<std::string> arguments = {"echo",  "--count", "20",      "--keep-going", "--recover",
                                              "reset", "--json",  "--junit", "{junit}"};
        if (*c.maxRecoveries) {
            arguments.push_back("--max-recoveries");
            arguments.push_back(c.maxRecoveries);
        }
        const Outcome outcome = run(emulator, arguments);
        EXPECT_EQ(outcome.status, c.status) << outcome.describe();
        const json echo = check(outcome.parsedJson(), "echo");
        EXPECT_EQ(echo.at("result"), vusbprobe::resultWord(c.status));
        EXPECT_EQ(echo.at("exchanges"), c.exchanges);
        EXPECT_EQ(echo.at("lost_exchanges"), c.recoveries);
        EXPECT_EQ(echo.at("failures"), 0);
        ASSERT_EQ(echo.at("recoveries").size(), c.recoveries) << echo.dump();
        for (const json& recovery : echo.at("recoveries"))
            EXPECT_EQ(recovery.at("lost_exchanges"), 1);
        const json& last = echo.at("recoveries").back();
        if (c.status == 0) {
            EXPECT_TRUE(last.at("error").is_null()) << last.dump();
        } else {
            EXPECT_NE(last.at("error").get<std::string>().find("the most allowed (--max-recoveries "),
                      std::string::npos)
                << last.dump();
            // The verdict's text counts them too.
            const std::string message = outcome.parsedJunit().at(0).at("cases").at(0).at("message");
            const std::string lost = std::to_string(c.recoveries) + (c.recoveries == 1 ? " exchange" : " exchanges");
            EXPECT_NE(message.find(" of 20 exchanges, "), std::string::npos) << message;
            EXPECT_NE(message.find("; " + std::to_string(c.recoveries) +
                                   (c.recoveries == 1 ? " recovery, " : " recoveries, ") + lost + " lost: reset at "),
                      std::string::npos)
                << message;
        }
    }
}

// A stop signal ends every wait at once with 128+n, and a power cycle, however it ends, leaves the
// port on: the board answers the next job.
TEST_F(Following, SignalsEndEveryWaitAndThePortIsOnAgain)
{
    auto vendorExchanges = [](const Emulator& e, int d) { return vendorRequests(e.requests(d)).size(); };
    const struct {
        const char* name;
        std::function<void(Emulator&, int)> setup;
        std::vector<std::string> command;
        std::function<bool(const Emulator&, int)> waiting; // the runner is in the wait
        std::vector<int> signals; // sent one after the other, once the runner catches them and waits
        int status;
        bool backAfter; // the board answers at its port after the run
    } cases[] = {
        {"reset waiting for the board",
         [](Emulator& e, int d) { e.setEnumerationDelay(d, 8s); },
         {"reset", "--wait", "20", "--json"},
         [](const Emulator& e, int) {
             const auto events = e.events();
             return std::any_of(events.begin(), events.end(), [](const testdevice::Event& event) {
                 return event.kind == testdevice::Event::Kind::Reset;
             });
         },
         {SIGTERM},
         143,
         true},
        {"power-cycle during --off",
         [](Emulator&, int) {},
         {"power-cycle", "--off", "20"},
         portIsOff,
         {SIGTERM},
         143,
         true},
        // The second signal may come while the first one's switching on is under way.
        {"power-cycle given two signals at once",
         [](Emulator&, int) {},
         {"power-cycle", "--off", "20"},
         portIsOff,
         {SIGINT, SIGINT},
         130,
         true},
        {"recovery waiting for the board",
         [](Emulator& e, int d) { e.vanishAt(d, 50, 8s); },
         {"echo", "--count", "1000", "--keep-going", "--recover", "reset", "--wait", "20", "--json"},
         [&](const Emulator& e, int d) { return vendorExchanges(e, d) > 50; },
         {SIGHUP},
         129,
         true},
        {"power-cycle recovery while the port is off",
         [](Emulator& e, int d) { e.vanishAt(d, 50, 100ms); },
         {"echo", "--count", "1000", "--keep-going", "--recover", "power-cycle", "--json"},
         [&](const Emulator& e, int d) { return vendorExchanges(e, d) > 50 && portIsOff(e, d); },
         {SIGTERM},
         143,
         true},
        {"reset waiting for a board that is not there yet",
         [](Emulator& e, int d) { e.appearAfter(d, 20s); },
         {"reset", "--wait", "20", "--json"},
         [](const Emulator&, int) { return true; },
         {SIGTERM},
         143,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Emulator emulator;
        const int device = emulator.addDevice(Firmware());
        c.setup(emulator, device);
        // Serving through the run and the status after it, as the board's state must carry over.
        emulator.start();
        vusbprobe_test::Running running = start(emulator, c.command);
        ASSERT_TRUE(running.waitUntil([&] {
            return std::all_of(c.signals.begin(), c.signals.end(), [&](int s) { return running.catches(s); }) &&
                   c.waiting(emulator, device);
        })) << running.finish().describe();
        for (const int signal : c.signals)
            running.signal(signal);
        const Outcome outcome = running.finish();
        EXPECT_EQ(outcome.status, c.status) << outcome.describe();
        const Outcome after = run(emulator, {"status", "--port", "1-1", "--wait", "10"});
        if (c.backAfter) {
            EXPECT_EQ(after.status, 0) << "the board does not answer after the run:\n" << after.describe();
        }
        if (outcome.out.starts_with("{")) {
            EXPECT_EQ(outcome.parsedJson().at("result"), "interrupted") << outcome.out;
        }
    }
}

// A second job on the same port never runs while the first one holds the board, not even while
// the first one's recovery waits for the board to come back at a new node: it waits for the end
// of the first one, or exits 4 at once without a wait.
TEST_F(Following, ASecondJobWaitsForTheBoardThroughTheFirstOnesRecoveries)
{
    Firmware firmware;
    firmware.faultEvery(300, 300, {testdevice::Fault::Kind::TransferError, ENODEV});
    Emulator emulator;
    const int device = emulator.addDevice(firmware);
    emulator.setEnumerationDelay(device, 300ms);
    // Serving for every job, as they overlap.
    emulator.start();
    vusbprobe_test::Running first =
        start(emulator, {"echo", "--count", "1000", "--keep-going", "--recover", "reset", "--json"});
    // Once `list` says that the board is in use, the second job comes.
    Outcome list;
    first.waitUntil([&] {
        list = run(emulator, {"list"});
        return list.out.find("in use by pid") != std::string::npos;
    });
    const Outcome busy = run(emulator, {"status", "--port", "1-1"});
    const Outcome second = run(emulator, {"status", "--port", "1-1", "--wait", "60", "--json"});
    const Outcome firstOutcome = first.finish();
    EXPECT_EQ(firstOutcome.status, 0) << firstOutcome.describe();
    EXPECT_EQ(second.status, 0) << second.describe();
    EXPECT_NE(list.out.find("test device, in use by pid "), std::string::npos) << list.out;
    EXPECT_EQ(busy.status, 4);
    EXPECT_NE(busy.err.find("in use by pid "), std::string::npos) << busy.err;

    const json echo = check(firstOutcome.parsedJson(), "echo");
    EXPECT_EQ(echo.at("result"), "pass");
    ASSERT_EQ(echo.at("recoveries").size(), 3u) << echo.dump();
    EXPECT_EQ(second.parsedJson().at("devices").at(0).at("node"), emulator.node(device));
    // The second job's status query comes after the first job's last echo exchange.
    const std::vector<testdevice::Request> requests = vendorRequests(emulator.requests(device));
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().request, CMD_STATUS);
    const auto lastEcho = std::find_if(requests.rbegin(), requests.rend(),
                                       [](const testdevice::Request& r) { return r.request == CMD_ECHO; });
    EXPECT_EQ(lastEcho - requests.rbegin(), 1) << "the second job ran amid the first one";
}

// Without a lock no board can be taken: a lab problem, found before any board is touched.
TEST_F(Following, ALockDirectoryThatCannotBeMadeIsALabError)
{
    Emulator emulator;
    const int device = emulator.addDevice(Firmware());
    const std::filesystem::path missing = scratch.path / "missing/locks";
    const Outcome outcome =
        run(emulator, {"status", "--wait", "5"}, {.environment = {"VUSBPROBE_LOCK_DIR=" + missing.string()}});
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.err, "vusbprobe: cannot keep the boards' locks in " + missing.string() +
                               ": No such file or directory (VUSBPROBE_LOCK_DIR names another directory)\n");
    EXPECT_TRUE(emulator.requests(device).empty());
}

TEST_F(Following, EveryBoardOfARunWithAllRecoversOnItsOwn)
{
    Emulator emulator;
    const int steady = emulator.addDevice(Firmware());
    const int hanging = emulator.addDevice(Firmware());
    emulator.hangFrom(hanging, 200);
    // The report names each board by the node it had at the start, so this is kept before the
    // reset changes it.
    const std::string hungNode = emulator.node(hanging);
    const Outcome outcome = run(emulator, {"echo", "--all", "--count", "400", "--keep-going", "--recover", "reset",
                                           "--seed", "5", "--json"});
    EXPECT_EQ(outcome.status, 0) << outcome.describe();
    const json document = outcome.parsedJson();
    for (int k = 0; k < 2; ++k) {
        const json echo = check(document, "echo", k);
        EXPECT_EQ(echo.at("result"), "pass");
        EXPECT_EQ(echo.at("exchanges"), 400);
        // Tells the boards apart by node, so their order in the report does not matter.
        const bool hung = document.at("devices").at(k).at("node") == hungNode;
        ASSERT_EQ(echo.at("recoveries").size(), hung ? 1u : 0u) << echo.dump();
        if (hung) {
            EXPECT_EQ(echo.at("recoveries").at(0).at("new_node"), emulator.node(hanging));
        }
    }
    // Exactly one request per exchange: the other board's recovery neither stopped this one nor
    // made it repeat anything.
    EXPECT_EQ(outcome.echoValues(steady).size(), 400u);
}

TEST_F(Following, RecoverNeedsKeepGoingAKnownMethodAndABound)
{
    Emulator emulator;
    emulator.addDevice(Firmware());
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"echo", "--recover", "reset"},
          std::vector<std::string>{"echo", "--keep-going", "--recover", "unplug"},
          std::vector<std::string>{"test", "--replacing", "/dev/bus/usb/001/002", "--device", "/dev/bus/usb/001/002"},
          std::vector<std::string>{"power-cycle", "--off", "-1"},
          std::vector<std::string>{"echo", "--keep-going", "--max-recoveries", "2"},
          std::vector<std::string>{"echo", "--keep-going", "--recover", "reset", "--max-recoveries", "-1"},
          std::vector<std::string>{"echo", "--keep-going", "--recover", "reset", "--max-recoveries", "4294967296"},
          std::vector<std::string>{"echo", "--keep-going", "--recover", "reset", "--max-recoveries", "few"}}) {
        const Outcome outcome = run(emulator, arguments);
        EXPECT_EQ(outcome.status, 2) << arguments.back() << "\n" << outcome.describe();
        EXPECT_TRUE(outcome.events.empty());
    }
}

} // namespace
