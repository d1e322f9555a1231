// SPDX-License-Identifier: MIT
// The real vusbprobe on the real libusb against emulated devices: one row per scenario, each
// with the devices, the command line, the exit status and what the outputs and the devices'
// request log must show. JSON is read with a JSON parser, JUnit with junitparser.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator.h"
#include "probe.h"
#include "vusbdevice.h"

namespace {

using nlohmann::json;
using testdevice::Emulator;
using testdevice::Event;
using testdevice::Fault;
using testdevice::Firmware;
using testdevice::Identity;
using namespace std::chrono_literals;
using vusbprobe_test::check;
using vusbprobe_test::Outcome;
using vusbprobe_test::Probe;
using vusbprobe_test::readFile;
using vusbprobe_test::ScratchDirectory;

// A row of the table: devices to emulate, the command line, the exit status, further checks.
struct Scenario {
    // Becomes the last part of the test's name through the generator at INSTANTIATE_TEST_SUITE_P,
    // so it must be unique in the table and use letters, digits and underscores only.
    const char* name;
    // Called once for the plain run and again with a new Emulator for the run under --all, so it
    // must build its devices afresh and keep no state between calls.
    std::function<void(Emulator&)> devices;
    // Words in braces stand for places known only at run time. {node1}, {busaddr1} and {port1}
    // would all mean the device added second, since devices count from 0 in the order of
    // addDevice; {junit} is the report file.
    std::vector<std::string> arguments;
    // As the rows use it: 0 is a pass, 1 a device that failed, 2 a bad command line or an
    // ambiguous selection, 3 no test device, or fewer than expected, and 4 a device that cannot be
    // opened or read.
    int status;
    // Runs after the status was found right, and on the plain run only. Left empty, the status is
    // all that the plain run is checked for.
    std::function<void(const Outcome&)> verify = {};
    // Runs vusbprobe as another user, because root may open a node whatever its mode says. Such a
    // row is skipped unless the tests run as root.
    bool unprivileged = false;
    // Run again under --all, which must give the same verdict; not for a row about what a
    // selector takes or leaves among the boards, which --all does not choose.
    bool sameUnderAll = true;
};

// The device gets index 0, which {node0}, {port0} and echoValues(0) refer to.
void oneDevice(Emulator& emulator)
{
    emulator.addDevice(Firmware());
}

// The three carry the same texts and sit on ports 1-1 to 1-3, so nothing but their place tells
// them apart.
void threeDevices(Emulator& emulator)
{
    for (int i = 0; i < 3; ++i)
        emulator.addDevice(Firmware());
}

// One device whose firmware `change` sets up.
std::function<void(Emulator&)> device(std::function<void(Firmware&)> change)
{
    // `change` is captured by copy, since the returned function outlives this call: it is stored
    // in the table and runs when the test does.
    return [change](Emulator& emulator) {
        // A new Firmware for each call, so that a fault set for exchange 3 counts from the start
        // again in the second run.
        Firmware firmware;
        change(firmware);
        emulator.addDevice(std::move(firmware));
    };
}

// One device whose identity `change` alters.
std::function<void(Emulator&)> identity(std::function<void(Identity&)> change)
{
    // Starts from the expected identity, so a row differs from the test device in just the fields
    // its `change` touches.
    return [change](Emulator& emulator) {
        Identity identity = Identity::expected();
        change(identity);
        emulator.addDevice(Firmware(identity));
    };
}

// One device whose node has `mode`, and `laterMode` after a while if given.
std::function<void(Emulator&)> nodeMode(unsigned mode, std::optional<unsigned> laterMode = {})
{
    // Both modes are captured by copy. Device 0 is the one just added, so this works only on an
    // emulator that had none before.
    return [=](Emulator& emulator) {
        emulator.addDevice(Firmware());
        emulator.setNodeMode(0, mode);
        // The later mode comes 1.5 s into the emulation, and the row that uses it expects the run
        // to have taken at least that long.
        if (laterMode)
            emulator.setNodeMode(0, *laterMode, 1500ms);
    };
}

// The serial's descriptor with some bytes altered. Bytes 0 and 1 are bLength and bDescriptorType,
// then unit n lies at 2 + 2n, low byte first. "Ostrelin" has 8 units, so the descriptor is 18
// bytes long and its last unit, number 7, is at bytes 16 and 17.
std::vector<unsigned char> serialWith(std::function<void(std::vector<unsigned char>&)> change)
{
    std::vector<unsigned char> bytes = Firmware::stringDescriptor(Identity::expected().serial);
    // The change may also lengthen the vector. bLength is byte 0 and is not recomputed, which is
    // how a row makes the stated and the sent length differ.
    change(bytes);
    return bytes;
}

// Names come in the order of the report, and brokenRule compares the whole list, so a row naming
// several rules must name them in that order. Rules that only warn are left out.
std::vector<std::string> failedRules(const json& document)
{
    std::vector<std::string> names;
    for (const json& rule : check(document, "check").at("rules")) {
        if (rule.at("result") == "fail")
            names.push_back(rule.at("name"));
    }
    return names;
}

// Standard error holds exactly one line, starting with the program's name.
void oneErrorLine(const Outcome& outcome)
{
    // rfind with position 0 can match at the very start only, so it is a prefix test: 0 if the
    // text begins with the name, npos otherwise.
    EXPECT_EQ(outcome.err.rfind("vusbprobe: ", 0), 0u) << outcome.describe();
    // Exactly one newline: a second message or a usage text after the error would make it two.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.describe();
}

// Looks at device indexes 0 to 2 because the largest tables of devices checked with it have three.
// Rows with fewer devices use it too, and an index without a device has to give no values.
void noEchoRequests(const Outcome& outcome)
{
    for (int device = 0; device < 3; ++device)
        EXPECT_TRUE(outcome.echoValues(device).empty()) << "device " << device;
}

// Only device `selected` of three received the echo requests.
std::function<void(const Outcome&)> onlyDeviceEchoed(int selected)
{
    // The 5 is the --count 5 of the rows that use this, so a row with another count needs another
    // check. The other devices must have got no echo request at all.
    return [selected](const Outcome& outcome) {
        for (int device = 0; device < 3; ++device)
            EXPECT_EQ(outcome.echoValues(device).size(), device == selected ? 5u : 0u) << "device " << device;
    };
}

// No device received a vendor request (echo or status).
void noVendorRequests(const Outcome& outcome)
{
    // Compares the request type as well as the kind of event, so the standard requests that read
    // descriptors are allowed: the runner needs them to learn a device's texts.
    for (const Event& event : outcome.events)
        EXPECT_FALSE(event.kind == Event::Kind::Control && event.request.requestType == VUSBDEVICE_REQUEST_TYPE)
            << "device " << event.device << " got request " << int(event.request.request);
}

// One test device on each of `buses`, in this order.
std::function<void(Emulator&)> onBuses(std::vector<int> buses)
{
    // Addresses start at 2 on each bus, so {1, 2} gives two boards at 1:2 and 2:2 that differ in
    // the bus alone, and {1, 2, 1} gives 1:2, 2:2 and 1:3.
    return [buses](Emulator& emulator) {
        for (const int bus : buses)
            emulator.addDevice(Firmware(), bus);
    };
}

// Devices whose identities `changes` alter, in this order; an empty change is the test device.
std::function<void(Emulator&)> identities(std::vector<std::function<void(Firmware&)>> changes)
{
    return [changes](Emulator& emulator) {
        for (const auto& change : changes) {
            Firmware firmware;
            // An empty std::function tests false. Calling it would throw std::bad_function_call,
            // so the {} that stands for an unchanged test device has to be caught here.
            if (change)
                change(firmware);
            emulator.addDevice(std::move(firmware));
        }
    };
}

// For rows where some devices of a list have another identity: they assign the result over the
// Firmware they are given. That replaces all of it, so any fault must be set after the assignment.
Firmware withIdentity(std::function<void(Identity&)> change)
{
    Identity identity = Identity::expected();
    change(identity);
    return Firmware(identity);
}

// (bus, address) of every device of a JSON document, in its order.
std::vector<std::pair<int, int>> places(const json& document)
{
    std::vector<std::pair<int, int>> list;
    // Keeps the document's order, which is what the row about the order of the boards compares.
    for (const json& d : document.at("devices"))
        list.emplace_back(d.at("bus"), d.at("address"));
    return list;
}

// A `check` on one device breaks exactly the rules named.
Scenario brokenRule(const char* name, std::function<void(Firmware&)> change, std::vector<std::string> rules)
{
    // The board is named by its node because several of these changes also spoil a text. Without a
    // selector, a board whose texts differ would not be taken and its rules would never be judged.
    return {name, device(std::move(change)), {"check", "--device", "{node0}", "--json"}, 1,
            [rules](const Outcome& outcome) {
                const json document = outcome.parsedJson();
                EXPECT_EQ(document.at("result"), "fail");
                // Compares the whole list, so a further rule that fails breaks the row as much as
                // a missing one. String 0 of {4, 3, 7, 4}, for example, must give its three failed
                // reads and no failure of string 0 itself.
                EXPECT_EQ(failedRules(document), rules) << document.dump(1);
            }};
}

// A row about which board a selector takes, or about a board taken only because a selector named
// it (one with other texts, or the one whose texts cannot be read when no selector was given):
// --all takes other boards, so the row is not run under it.
Scenario selectorOnly(Scenario scenario)
{
    // Takes the row by value and hands back the altered copy, so it can wrap a row in place, one
    // made by brokenRule included.
    scenario.sameUnderAll = false;
    return scenario;
}

// Characters that each output must treat in its own way: an escape sequence ended by BEL, which a
// terminal would act on, a quote that matters to JSON, < and & that matter to XML, and 0xff, which
// is not valid UTF-8 by itself and has to come out as U+00FF, the bytes c3 bf.
const std::string HOSTILE = "\x1b]0;owned\x07\"<&\xff";

// A row a case, laid out by hand: clang-format would reflow the whole table for one changed row.
// clang-format off
const Scenario SCENARIOS[] = {
    {"passes_with_json_and_junit",
     device([](Firmware& f) { f.setStatus(7, (1ull << 32) + 1); }),
     {"test", "--count", "50", "--json", "--junit", "{junit}"},
     0,
     [](const Outcome& outcome) {
         const json document = outcome.parsedJson();
         EXPECT_EQ(document.at("result"), "pass");
         // No --seed was given, so the value differs from run to run and only its type can be
         // checked. Its text form is compared with the JUnit property below.
         EXPECT_TRUE(document.at("seed").is_number_unsigned());
         const json& d = document.at("devices").at(0);
         EXPECT_EQ(d.at("bus"), 1);
         EXPECT_EQ(d.at("port"), "1-1");
         // The expected text goes through the same conversion from device bytes to UTF-8 that a
         // reader of the report would see.
         EXPECT_EQ(d.at("manufacturer"), testdevice::utf8FromDeviceText(testdevice::Identity::expected().manufacturer));
         EXPECT_EQ(d.at("product"), "Trevanko");
         EXPECT_EQ(d.at("serial"), "Ostrelin");
         EXPECT_EQ(check(document, "check").at("result"), "pass");
         const json& echo = check(document, "echo");
         EXPECT_EQ(echo.at("exchanges"), 50);
         EXPECT_EQ(echo.at("failures"), 0);
         // The key is there even without a failure, with null as its value.
         EXPECT_TRUE(echo.at("first_failure").is_null());
         const json& status = check(document, "status");
         EXPECT_EQ(status.at("state"), 7);
         // The value is 4294967297, one more than 32 bits can count. A reply cut to its low 32
         // bits would show 1.
         EXPECT_EQ(status.at("jiffies"), (1ull << 32) + 1);
         // The device's own log must agree with the 50 exchanges the report claims.
         EXPECT_EQ(outcome.echoValues(0).size(), 50u);

         // The suite and its classes are named by the port, which a re-enumeration keeps; every
         // case has its time, the suite their sum and the run's start.
         const json junit = outcome.parsedJunit();
         // An ASSERT, because junit[0] below is not defined for an empty array. It ends this
         // check, not the program.
         ASSERT_EQ(junit.size(), 1u);
         EXPECT_EQ(junit[0].at("name"), "1-1");
         EXPECT_EQ(junit[0].at("properties").at("node"), d.at("node"));
         // JUnit properties are strings, so the JSON number has to be turned into text before the
         // comparison.
         EXPECT_EQ(junit[0].at("properties").at("seed"), std::to_string(document.at("seed").get<unsigned>()));
         EXPECT_EQ(junit[0].at("properties").at("echo.exchanges"), "50");
         // One case per rule of the check, then echo and status.
         const std::size_t cases = check(document, "check").at("rules").size() + 2;
         // Derived from the report's own rules rather than written as a number, so adding a rule
         // to the check does not break this row.
         EXPECT_EQ(junit[0].at("tests"), cases);
         EXPECT_EQ(junit[0].at("failures"), 0);
         EXPECT_EQ(junit[0].at("errors"), 0);
         ASSERT_EQ(junit[0].at("cases").size(), cases);
         double sum = 0;
         for (const json& c : junit[0].at("cases")) {
             EXPECT_EQ(c.at("result"), "passed") << c.dump();
             EXPECT_EQ(c.at("classname"), "1-1");
             // The node, the seed and the counts belong to the suite, so no case may repeat them.
             EXPECT_TRUE(c.at("properties").empty()) << c.dump();
             sum += c.at("time").get<double>();
         }
         // The last two cases are echo and status, so echo is at cases - 2.
         const json& echoCase = junit[0].at("cases").at(cases - 2);
         // The two reports round their seconds separately, hence a tolerance. The sum below adds
         // up several rounded times and gets a wider one.
         EXPECT_NEAR(echoCase.at("time").get<double>(), check(document, "echo").at("seconds"), 0.001);
         EXPECT_NEAR(junit[0].at("time").get<double>(), sum, 0.002);
         // The newlines around it pin "timing: " to the start of a line that is not the first.
         EXPECT_NE(echoCase.at("system_out").get<std::string>().find("\ntiming: "), std::string::npos);
         // 19 is the length of YYYY-MM-DDThh:mm:ss, a time to the second with no fraction and no
         // zone.
         EXPECT_EQ(junit[0].at("timestamp").get<std::string>().size(), 19u) << junit[0];
     }},
    {"text_output_names_every_check",
     oneDevice,
     {"test", "--count", "20", "--seed", "99"},
     0,
     [](const Outcome& outcome) {
         // The newlines at the ends tie each text to the start of a line, and where there is one
         // at the end, to the whole line. The check and status lines stay open at the end because
         // the number of rules and the jiffies may vary.
         for (const char* line : {"\n  check: pass", "\n  echo: pass, 20 of 20 exchanges, seed 99\n",
                                  "\n  status: pass, state 0, jiffies ", "\nresult: pass, seed 99\n"})
             EXPECT_NE(outcome.out.find(line), std::string::npos) << line << "\n" << outcome.describe();
         // A run that passes says nothing on standard error.
         EXPECT_EQ(outcome.err, "");
     }},
    // Seed 1 sends 0xeebc in exchange 3, which reads otherwise swapped.
    {"failed_echo_is_status_1_with_the_first_failure",
     device([](Firmware& f) { f.faultAt(3, {Fault::Kind::SwappedEcho}); }),
     {"echo", "--count", "10", "--seed", "1", "--json", "--junit", "{junit}"},
     1,
     [](const Outcome& outcome) {
         const json document = outcome.parsedJson();
         EXPECT_EQ(document.at("result"), "fail");
         const json& echo = check(document, "echo");
         // Exchanges count from 0, so the faulty number 3 is the fourth. The run ends there, which
         // makes 4 exchanges out of the 10 asked for, with 1 failure.
         EXPECT_EQ(echo.at("exchanges"), 4);
         EXPECT_EQ(echo.at("failures"), 1);
         const json& first = echo.at("first_failure");
         EXPECT_EQ(first.at("exchange"), 3);
         EXPECT_EQ(first.at("value"), 0xeebc);
         // Ties the report to the device's log: the value reported for exchange 3 is the one the
         // device received fourth.
         EXPECT_EQ(outcome.echoValues(0).at(3), 0xeebcu);
         // `received` is the result of the transfer: a byte count here, so a reply did come and
         // its content was wrong. For a device that is gone it is a negative errno instead.
         EXPECT_EQ(first.at("received"), 4);
         const json junit = outcome.parsedJunit();
         // The echo command judges no descriptor rules, so its case is the first in the suite.
         const json& c = junit.at(0).at("cases").at(0);
         EXPECT_EQ(c.at("name"), "echo");
         EXPECT_EQ(c.at("result"), "failure");
         EXPECT_NE(c.at("message").get<std::string>().find("in exchange 3"), std::string::npos) << c.dump();
     }},
    {"failed_status_reply_is_status_1",
     device([](Firmware& f) { f.faultAt(0, {Fault::Kind::ShortReply, 7}); }),
     {"status"},
     1,
     [](const Outcome& outcome) {
         // The message gives the number of bytes that came, 7 as the fault was set, not just that
         // there were too few.
         EXPECT_NE(outcome.out.find("status: fail: too short return: 7 bytes"), std::string::npos)
             << outcome.describe();
     }},
    {"no_device_is_status_3", [](Emulator&) {}, {"test", "--json"}, 3,
     [](const Outcome& outcome) {
         // With --json a failed run still writes a whole document to standard output, beside the
         // one line on standard error, so a script can parse the output whatever the status.
         oneErrorLine(outcome);
         const json document = outcome.parsedJson();
         EXPECT_EQ(document.at("result"), "error");
         // The key is present with an empty array, so code that loops over the devices needs no
         // special case.
         EXPECT_TRUE(document.at("devices").empty());
         EXPECT_FALSE(document.at("error").is_null());
     }},
    {"no_device_after_waiting_is_status_3", [](Emulator&) {}, {"status", "--wait", "0.6"}, 3,
     [](const Outcome& outcome) { EXPECT_GE(outcome.took, 600ms); }},
    {"other_texts_are_no_matching_device",
     identity([](Identity& i) { i.serial = "Elsewise"; }),
     {"echo"},
     3,
     [](const Outcome& outcome) {
         oneErrorLine(outcome);
         // The message shows both the text found and the one expected, so the user can tell a
         // different product from a test device with a wrong text.
         EXPECT_NE(outcome.err.find("serial text \"Elsewise\" instead of \"Ostrelin\""), std::string::npos)
             << outcome.err;
         noEchoRequests(outcome);
     }},
    // A text with the right bytes and then more after a NUL unit is another text.
    {"text_with_a_nul_unit_is_another_device_in_list",
     identity([](Identity& i) { i.serial = std::string("Ostrelin\0EVIL", 13); }),
     {"list"},
     3,
     [](const Outcome& outcome) {
         // The length 13 in the row counts 8 letters, the NUL and 4 more. Without it std::string
         // would stop at the NUL and make the plain serial. The whole text must be shown, with the
         // NUL as \x00.
         EXPECT_NE(outcome.out.find("not the test device: serial text \"Ostrelin\\x00EVIL\""), std::string::npos)
             << outcome.describe();
     }},
    {"text_with_a_nul_unit_is_another_device_in_echo",
     identity([](Identity& i) { i.serial = std::string("Ostrelin\0EVIL", 13); }),
     {"echo"},
     3,
     noEchoRequests},
    {"text_with_a_nul_unit_is_another_device_in_status",
     identity([](Identity& i) { i.serial = std::string("Ostrelin\0EVIL", 13); }),
     {"status"},
     3,
     [](const Outcome& outcome) {
         oneErrorLine(outcome);
         // Comparing only up to the NUL would take this for the test device and give a pass. The
         // error must show why the two texts differ.
         EXPECT_NE(outcome.err.find("serial text \"Ostrelin\\x00EVIL\" instead of \"Ostrelin\""), std::string::npos)
             << outcome.err;
     }},
    {"node_only_root_may_open_is_status_4",
     nodeMode(0600),
     {"test"},
     4,
     [](const Outcome& outcome) {
         oneErrorLine(outcome);
         // The message has to hold what is needed to mend the permissions: the system's error, the
         // node's mode and owner, and the udev rule and group that would give access.
         for (const char* part : {"Permission denied", "mode 0600", "owner root:", "udev rule", "plugdev"})
             EXPECT_NE(outcome.err.find(part), std::string::npos) << part << "\n" << outcome.err;
         noEchoRequests(outcome);
     },
     true},
    {"node_others_may_only_read_is_status_4",
     nodeMode(0644),
     {"echo"},
     4,
     [](const Outcome& outcome) {
         // Mode 0644 lets others read the node, but sending requests through usbfs needs it open
         // for writing, so the message says which access is lacking.
         EXPECT_NE(outcome.err.find("for writing (mode 0644"), std::string::npos) << outcome.err;
         noEchoRequests(outcome);
     },
     true},
    {"open_node_serves_another_user", oneDevice, {"test", "--count", "5"}, 0, {}, true},
    selectorOnly({"select_by_node", threeDevices, {"echo", "--count", "5", "--device", "{node1}"}, 0, onlyDeviceEchoed(1)}),
    selectorOnly({"select_by_bus_and_address", threeDevices, {"echo", "--count", "5", "--device", "{busaddr2}"}, 0,
     onlyDeviceEchoed(2)}),
    selectorOnly({"select_by_port", threeDevices, {"echo", "--count", "5", "--port", "{port0}"}, 0, onlyDeviceEchoed(0)}),
    // The middle one: a selector that compared part of the place would take the first or the last.
    selectorOnly({"select_by_bus_and_address_of_the_middle_device", threeDevices,
     {"echo", "--count", "5", "--device", "{busaddr1}"}, 0, onlyDeviceEchoed(1)}),
    selectorOnly({"select_by_bus_and_address_on_the_second_bus", onBuses({1, 2}),
     {"echo", "--count", "5", "--device", "{busaddr1}"}, 0, onlyDeviceEchoed(1)}),
    // Ports 1-2 to 1-10 are there, 1-1 is not: 1-10 begins with it but is another port.
    selectorOnly({"select_by_port_takes_the_whole_path",
     [](Emulator& emulator) {
         // Ten boards on one bus, so the last one is on port 1-10.
         for (int i = 0; i < 10; ++i)
             emulator.addDevice(Firmware());
         // An hour is far longer than the run, so device 0, the one on port 1-1, stays absent
         // while the nine others are there.
         emulator.appearAfter(0, std::chrono::hours(1));
     },
     {"echo", "--count", "5", "--port", "1-1"}, 3, noVendorRequests}),
    {"echo_refuses_a_selected_device_with_other_texts", identity([](Identity& i) { i.product = "Other"; }),
     {"echo", "--count", "5", "--device", "{node0}"}, 3,
     [](const Outcome& outcome) {
         oneErrorLine(outcome);
         // The board was found by the selector, so the message speaks of that device and not of a
         // missing one.
         EXPECT_NE(outcome.err.find("is not the test device: product text \"Other\" instead of \"Trevanko\""),
                   std::string::npos) << outcome.err;
         // Nothing but descriptor reads may reach a board that is not the test device, since
         // vendor requests could mean something else to it.
         noVendorRequests(outcome);
     }},
    {"status_refuses_a_selected_device_with_other_texts", identity([](Identity& i) { i.serial = "Other"; }),
     {"status", "--port", "{port0}"}, 3,
     [](const Outcome& outcome) {
         EXPECT_NE(outcome.err.find("serial text \"Other\""), std::string::npos) << outcome.err;
         noVendorRequests(outcome);
     }},
    {"all_orders_the_boards_by_bus_then_address", onBuses({1, 2, 1}), {"status", "--all", "--json"}, 0,
     [](const Outcome& outcome) {
         // The boards were added on buses 1, 2 and 1, so the device added third must come second
         // in the document.
         const std::vector<std::pair<int, int>> expected = {{1, 2}, {1, 3}, {2, 2}};
         EXPECT_EQ(places(outcome.parsedJson()), expected);
     }},
    // Its firmware's fault, as for a board named alone: the board fails, the run is 1, not 4.
    {"all_with_a_board_whose_text_cannot_be_read_is_status_1",
     identities({{}, [](Firmware& f) { f.failStringDescriptor(3, EPIPE); }}),
     {"echo", "--all", "--count", "5"}, 1,
     [](const Outcome& outcome) {
         // The board that cannot be read keeps its place in the output, under its port, with a
         // failed identity.
         EXPECT_NE(outcome.out.find(" port 1-2: "), std::string::npos) << outcome.describe();
         EXPECT_NE(outcome.out.find("\n  identity: fail: "), std::string::npos) << outcome.describe();
         // One board's failure does not keep the other from its full run of 5 exchanges.
         EXPECT_EQ(outcome.echoValues(0).size(), 5u);
         EXPECT_TRUE(outcome.echoValues(1).empty());
     }},
    {"ports_belong_to_the_device_on_their_own_bus", onBuses({1, 2}), {"list", "--json"}, 0,
     [](const Outcome& outcome) {
         const json devices = outcome.parsedJson().at("devices");
         ASSERT_EQ(devices.size(), 2u);
         // Each board is the first on its bus, so the port must be 1-1 on bus 1 and 2-1 on bus 2.
         // A port looked up by address alone would mix them up, as both addresses are 2.
         for (const json& d : devices)
             EXPECT_EQ(d.at("port"), std::to_string(d.at("bus").get<int>()) + "-1") << d;
     }},
    selectorOnly({"select_absent_node", threeDevices, {"echo", "--device", "/dev/bus/usb/001/099"}, 3,
     [](const Outcome& outcome) {
         // The node is well formed but nothing is there, so this is a missing device with status 3
         // and not a bad command line. None of the three boards that are there may be taken
         // instead.
         oneErrorLine(outcome);
         noEchoRequests(outcome);
     }}),
    // The most telling reason, whatever the order of the walk: a device that cannot be read.
    selectorOnly({"no_test_device_names_the_one_that_cannot_be_read",
     identities({[](Firmware& f) { f = withIdentity([](Identity& i) { i.product = "Other"; }); },
                 [](Firmware& f) { f.failStringDescriptor(1, EPIPE); }}),
     {"test"}, 4,
     [](const Outcome& outcome) {
         // The first device alone would give status 3, as one with other texts does. The second,
         // whose string 1 stalls, might be the test device, so its reason and status 4 win.
         EXPECT_NE(outcome.err.find("reading its manufacturer text failed: Broken pipe"), std::string::npos)
             << outcome.err;
     }}),
    {"echo_for_a_duration_says_so", oneDevice, {"echo", "--duration", "0.2", "--seed", "3"}, 0,
     [](const Outcome& outcome) {
         // Accepts 0.200 to 0.299 s, because the run may last slightly longer than asked but not
         // less. The number of exchanges depends on the speed of the machine, so any count from 1
         // will do.
         EXPECT_TRUE(std::regex_search(outcome.out, std::regex("\n  echo: pass, [1-9][0-9]* exchanges in 0\\.2[0-9]{2} s, seed 3\n")))
             << outcome.out;
     }},
    selectorOnly({"ambiguous_selection_is_status_2", threeDevices, {"echo", "--count", "5"}, 2,
     [](const Outcome& outcome) {
         // The message names the options that would settle the choice and then lists every
         // candidate by its port.
         EXPECT_NE(outcome.err.find("--device NODE or --port PATH"), std::string::npos) << outcome.err;
         for (int port = 1; port <= 3; ++port)
             EXPECT_NE(outcome.err.find("(port 1-" + std::to_string(port) + ")"), std::string::npos) << outcome.err;
         noEchoRequests(outcome);
     }}),
    {"wait_for_a_device_that_appears_late",
     [](Emulator& emulator) {
         emulator.addDevice(Firmware());
         // The device is absent at the start and comes after 1.5 s, well inside the 10 s that
         // --wait allows.
         emulator.appearAfter(0, 1500ms);
     },
     {"test", "--wait", "10", "--count", "5"},
     0,
     [](const Outcome& outcome) {
         // Shows that the run really waited: had the device been there from the start, the other
         // checks would pass as well.
         EXPECT_GE(outcome.took, 1500ms);
         EXPECT_EQ(outcome.echoValues(0).size(), 5u);
     }},
    // sysfs has the device and its node opens, but libusb's scan found nothing there yet.
    {"node_not_served_yet_is_not_there_yet",
     [](Emulator& emulator) {
         emulator.addDevice(Firmware());
         // The node exists, but for the whole run the device is not served.
         emulator.serveAfter(0, std::chrono::hours(1));
     },
     {"status", "--wait", "0.3"}, 3,
     [](const Outcome& outcome) {
         // After the 0.3 s this ends as a missing device with one line of error, not as one that
         // cannot be opened.
         oneErrorLine(outcome);
         noVendorRequests(outcome);
     }},
    {"all_leaves_out_a_device_not_there_yet",
     [](Emulator& emulator) {
         emulator.addDevice(Firmware());
         emulator.addDevice(Firmware());
         // Only the second device is not served; the first has to be tested as if it were alone.
         emulator.serveAfter(1, std::chrono::hours(1));
     },
     {"echo", "--all", "--count", "5", "--json"}, 0,
     [](const Outcome& outcome) {
         const json devices = outcome.parsedJson().at("devices");
         // The absent board gets no entry and does not spoil the status. Without --expect the
         // runner has no number of boards to miss.
         ASSERT_EQ(devices.size(), 1u) << devices;
         EXPECT_EQ(outcome.echoValues(0).size(), 5u);
     }},
    {"late_device_without_wait_is_status_3",
     [](Emulator& emulator) {
         emulator.addDevice(Firmware());
         // Without --wait the runner looks once and gives up, so 3 s is late enough to be missed.
         emulator.appearAfter(0, 3000ms);
     },
     {"test"},
     3},
    {"wait_for_a_node_that_is_unreadable_for_a_while",
     nodeMode(0600, 0666),
     {"test", "--wait", "10", "--count", "5"},
     0,
     [](const Outcome& outcome) {
         // The node turns readable after 1.5 s, so a denied open must be tried again while the
         // wait lasts rather than end the run at once.
         EXPECT_GE(outcome.took, 1500ms);
         EXPECT_EQ(outcome.echoValues(0).size(), 5u);
     },
     true},
    {"unreadable_node_after_waiting_is_status_4",
     nodeMode(0600),
     {"status", "--wait", "0.5"},
     4,
     {},
     true},
    {"hostile_texts_in_list",
     identity([](Identity& i) { i.product = HOSTILE; }),
     {"list"},
     3,
     [](const Outcome& outcome) {
         // The cast matters: where char is signed, the UTF-8 bytes above 0x7f would be negative
         // and count as control characters.
         for (const char c : outcome.out)
             EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << outcome.out;
         // In the text output the control characters become \x1b and \x07 and the quote gets a
         // backslash, because the text itself stands in quotes. The byte 0xff is shown as U+00FF.
         EXPECT_NE(outcome.out.find("\"\\x1b]0;owned\\x07\\\"<&\xc3\xbf\""), std::string::npos) << outcome.out;
     }},
    {"hostile_texts_in_json_list",
     identity([](Identity& i) { i.product = HOSTILE; }),
     {"list", "--json"},
     3,
     [](const Outcome& outcome) {
         const json d = outcome.parsedJson().at("devices").at(0);
         // The JSON parser undoes the escapes, so the text comes back with its real control
         // characters.
         EXPECT_EQ(d.at("product"), "\x1b]0;owned\x07\"<&\xc3\xbf");
         EXPECT_EQ(d.at("test_device"), false);
         // The raw output must hold the escape character in escaped form only.
         EXPECT_EQ(outcome.out.find('\x1b'), std::string::npos) << outcome.out;
     }},
    selectorOnly({"hostile_texts_in_json_and_junit",
     identity([](Identity& i) { i.product = HOSTILE; }),
     {"check", "--device", "{node0}", "--json", "--junit", "{junit}"},
     1,
     [](const Outcome& outcome) {
         EXPECT_EQ(outcome.parsedJson().at("devices").at(0).at("product"), "\x1b]0;owned\x07\"<&\xc3\xbf");
         const json junit = outcome.parsedJunit();
         // XML 1.0 has no way to write most control characters, not even as a reference, so the
         // report spells them out as the texts \x1b and \x07. The quote, < and & come back from
         // the parser as themselves.
         EXPECT_EQ(junit.at(0).at("properties").at("product"), "\\x1b]0;owned\\x07\"<&\xc3\xbf");
     }}),
    selectorOnly({"test_of_a_device_with_other_texts_only_checks",
     identity([](Identity& i) { i.product = "Other"; }),
     {"test", "--device", "{node0}", "--json", "--junit", "{junit}"},
     1,
     [](const Outcome& outcome) {
         const json document = outcome.parsedJson();
         // The descriptor check may run on any device with a selector, as it sends standard
         // requests only. Echo and status are left out, and `not_run` says why.
         EXPECT_EQ(document.at("devices").at(0).at("checks").size(), 1u);
         EXPECT_NE(document.at("devices").at(0).at("not_run").get<std::string>().find("product text \"Other\""),
                   std::string::npos);
         // The check's rules, then the checks left out, skipped, saying why, beside the failed identity.
         const json cases = outcome.parsedJunit().at(0).at("cases");
         const std::size_t rules = check(document, "check").at("rules").size();
         // An ASSERT, because the loops below index up to rules + 2.
         ASSERT_EQ(cases.size(), rules + 3) << cases;
         for (std::size_t i = 0; i < rules; ++i)
             EXPECT_EQ(cases.at(i).at("result"), "passed") << cases.at(i);
         // The three cases after the rules, in this order: the two checks left out are skipped,
         // and the identity is what fails the run.
         for (std::size_t i = 0; i < 3; ++i) {
             const char* const names[] = {"echo", "status", "identity"};
             const char* const results[] = {"skipped", "skipped", "failure"};
             EXPECT_EQ(cases.at(rules + i).at("name"), names[i]);
             EXPECT_EQ(cases.at(rules + i).at("result"), results[i]) << cases.at(rules + i);
         }
         // The skipped echo carries the reason, so a reader of the report need not look for it in
         // another case.
         EXPECT_NE(cases.at(rules).at("message").get<std::string>().find("is not the test device"), std::string::npos);
         noEchoRequests(outcome);
     }}),
    // A selected device whose text cannot be read has a firmware fault, not a lab problem.
    {"text_read_failure_of_a_selected_device_fails_its_check",
     device([](Firmware& f) { f.failStringDescriptor(2, EPIPE); }),
     {"check", "--device", "{node0}", "--json"},
     1,
     [](const Outcome& outcome) {
         const json document = outcome.parsedJson();
         // String 2 is the product, so its read is the one rule that fails; the other texts are
         // still read and judged.
         EXPECT_EQ(failedRules(document), std::vector<std::string>{"product.read"}) << document.dump(1);
         EXPECT_NE(document.at("devices").at(0).at("not_run").get<std::string>().find("reading its product text"),
                   std::string::npos);
     }},
    {"text_read_failure_of_a_selected_device_fails_echo",
     device([](Firmware& f) { f.failStringDescriptor(2, EPIPE); }),
     {"echo", "--port", "{port0}"},
     1,
     [](const Outcome& outcome) {
         // The same fault as in the row before, but echo judges no rules, so it is reported as a
         // failed identity.
         EXPECT_NE(outcome.out.find("identity: fail: "), std::string::npos) << outcome.describe();
         noEchoRequests(outcome);
     }},
    selectorOnly({"check_of_a_device_with_other_texts_fails_its_identity",
     identity([](Identity& i) { i.serial = "Elsewise"; }),
     {"check", "--port", "{port0}", "--junit", "{junit}"},
     1,
     [](const Outcome& outcome) {
         // The descriptors are well formed and the check passes, yet the run fails: a correct
         // serial of another device is a matter of identity, not of the check's rules.
         EXPECT_NE(outcome.out.find("check: pass"), std::string::npos) << outcome.describe();
         EXPECT_NE(outcome.out.find("identity: fail: "), std::string::npos) << outcome.describe();
         EXPECT_NE(outcome.out.find("result: fail"), std::string::npos) << outcome.describe();
         const json cases = outcome.parsedJunit().at(0).at("cases");
         // The check's rules, every one passed, then the identity.
         ASSERT_GT(cases.size(), 1u);
         // Stops one short of the end, where the identity is. The ASSERT above makes sure there is
         // at least one rule to look at.
         for (std::size_t i = 0; i + 1 < cases.size(); ++i)
             EXPECT_EQ(cases.at(i).at("result"), "passed") << cases.at(i);
         EXPECT_EQ(cases.back().at("name"), "identity");
         EXPECT_EQ(cases.back().at("result"), "failure");
     }}),
    {"all_with_wait_takes_boards_that_come_up_late",
     [](Emulator& emulator) {
         threeDevices(emulator);
         // The third board comes after 1 s, while the first two are there from the start.
         emulator.appearAfter(2, 1000ms);
     },
     {"echo", "--all", "--wait", "2.5", "--count", "5", "--json"},
     0,
     [](const Outcome& outcome) {
         // A run that began with the first boards found would show 2 devices. Without --expect the
         // runner cannot know how many will come, so it has to go on looking after it has some.
         EXPECT_EQ(outcome.parsedJson().at("devices").size(), 3u) << outcome.describe();
         for (int device = 0; device < 3; ++device)
             EXPECT_EQ(outcome.echoValues(device).size(), 5u) << "device " << device;
     }},
    {"all_expecting_boards_starts_once_they_are_there",
     [](Emulator& emulator) {
         threeDevices(emulator);
         emulator.appearAfter(1, 800ms);
         // The two late boards come at 0.8 s and 1.2 s, so the set is complete at 1.2 s, long
         // before the 20 s are over.
         emulator.appearAfter(2, 1200ms);
     },
     {"echo", "--all", "--expect", "3", "--wait", "20", "--count", "5", "--json"},
     0,
     [](const Outcome& outcome) {
         // The lower limit shows that the run did not start with one or two boards.
         EXPECT_GE(outcome.took, 1200ms);
         EXPECT_EQ(outcome.parsedJson().at("devices").size(), 3u) << outcome.describe();
     }},
    {"all_expecting_more_boards_than_come_is_status_3",
     [](Emulator& emulator) {
         emulator.addDevice(Firmware());
         emulator.addDevice(Firmware());
     },
     {"echo", "--all", "--expect", "3", "--wait", "0.5", "--json"},
     3,
     [](const Outcome& outcome) {
         // Tells how many came of how many were expected, and by their ports which ones, so the
         // missing board can be found.
         EXPECT_NE(outcome.err.find("2 of the 3 test devices expected"), std::string::npos) << outcome.err;
         for (const char* port : {"(port 1-1)", "(port 1-2)"})
             EXPECT_NE(outcome.err.find(port), std::string::npos) << port << "\n" << outcome.err;
         // Nothing is tested when boards are missing: the document has no devices and the two that
         // came got no echo request.
         EXPECT_TRUE(outcome.parsedJson().at("devices").empty());
         noEchoRequests(outcome);
     }},
    brokenRule("check_device_bLength", [](Firmware& f) { f.setDeviceDescriptorByte(0, 17); }, {"device.bLength"}),
    brokenRule("check_device_bDescriptorType", [](Firmware& f) { f.setDeviceDescriptorByte(1, 2); },
               {"device.bDescriptorType"}),
    brokenRule("check_device_bMaxPacketSize0", [](Firmware& f) { f.setDeviceDescriptorByte(7, 7); },
               {"device.bMaxPacketSize0"}),
    brokenRule("check_device_bNumConfigurations", [](Firmware& f) { f.setDeviceDescriptorByte(17, 0); },
               {"device.bNumConfigurations"}),
    // Fewer than 4 bytes cannot list a language either.
    brokenRule("check_string0_size", [](Firmware& f) { f.setStringDescriptor(0, {2, 3}); }, {"string0.size"}),
    brokenRule("check_string0_bLength_even", [](Firmware& f) { f.setStringDescriptor(0, {5, 3, 9, 4, 0}); },
               {"string0.bLength_even"}),
    brokenRule("check_string0_bDescriptorType", [](Firmware& f) { f.setStringDescriptor(0, {4, 2, 9, 4}); },
               {"string0.bDescriptorType"}),
    brokenRule("check_string0_bLength_matches", [](Firmware& f) { f.setStringDescriptor(0, {6, 3, 9, 4}); },
               {"string0.bLength_matches"}),
    // Without 0x0409 among the languages only a warning, but the texts do not answer in 0x0407.
    brokenRule("check_string0_langid", [](Firmware& f) { f.setStringDescriptor(0, {4, 3, 7, 4}); },
               {"manufacturer_0x0407.read", "product_0x0407.read", "serial_0x0407.read"}),
    selectorOnly(brokenRule("check_string_bLength", [](Firmware& f) { f.setStringDescriptor(3, {1}); }, {"serial.bLength"})),
    brokenRule("check_string_bLength_even",
               [](Firmware& f) { f.setStringDescriptor(3, serialWith([](auto& b) { b[0] = 19, b.push_back(0); })); },
               {"serial.bLength_even"}),
    selectorOnly(brokenRule("check_string_bDescriptorType",
               [](Firmware& f) { f.setStringDescriptor(3, serialWith([](auto& b) { b[1] = 2; })); },
               {"serial.bDescriptorType"})),
    brokenRule("check_string_bLength_matches",
               [](Firmware& f) { f.setStringDescriptor(3, serialWith([](auto& b) { b.insert(b.end(), {'x', 0}); })); },
               {"serial.bLength_matches"}),
    selectorOnly(brokenRule("check_string_unpaired_high_surrogate",
               [](Firmware& f) { f.setStringDescriptor(3, serialWith([](auto& b) { b[17] = 0xD8; })); },
               {"serial.utf16"})),
    brokenRule("check_device_bMaxPacketSize0_multiple_of_8", [](Firmware& f) { f.setDeviceDescriptorByte(7, 24); },
               {"device.bMaxPacketSize0"}),
    selectorOnly(brokenRule("check_string_unpaired_low_surrogate",
               [](Firmware& f) { f.setStringDescriptor(2, {6, 3, 'T', 0, 0x00, 0xDC}); }, {"product.utf16"})),
    // The ends of the ranges: 0xDBFF is the last high surrogate, U+E000 the first unit after the low ones.
    selectorOnly(brokenRule("check_string_last_high_surrogate_alone",
               [](Firmware& f) { f.setStringDescriptor(3, serialWith([](auto& b) { b[16] = 0xFF, b[17] = 0xDB; })); },
               {"serial.utf16"})),
    selectorOnly(brokenRule("check_string_high_surrogate_before_uE000",
               [](Firmware& f) {
                   // Bytes 14 and 15 make unit 6 the high surrogate 0xD83D, bytes 16 and 17 make
                   // unit 7 0xE000. The low surrogates end at 0xDFFF, so this is no pair; a range
                   // that is one too long would accept it.
                   f.setStringDescriptor(3, serialWith([](auto& b) { b[14] = 0x3D, b[15] = 0xD8, b[16] = 0, b[17] = 0xE0; }));
               },
               {"serial.utf16"})),
    // The detail counts the units of the string from 0, after the header.
    selectorOnly({"check_names_the_unit_and_shows_the_bytes",
     [](Emulator& emulator) {
         Firmware firmware;
         // Two units after the header: 'T' as unit 0 and 0xDC00, a low surrogate with nothing high
         // before it, as unit 1.
         firmware.setStringDescriptor(2, {6, 3, 'T', 0, 0x00, 0xDC});
         // Bytes 14 and 15 are unit 6, as (14 - 2) / 2 = 6. Unit 7 is still the letter n, which is
         // not the low half that 0xD83D needs.
         firmware.setStringDescriptor(3, serialWith([](auto& b) { b[14] = 0x3D, b[15] = 0xD8; }));
         emulator.addDevice(std::move(firmware));
     },
     {"check", "--device", "{node0}", "--json"}, 1,
     [](const Outcome& outcome) {
         std::map<std::string, json> failed;
         const json document = outcome.parsedJson();
         for (const json& rule : check(document, "check").at("rules")) {
             if (rule.at("result") == "fail")
                 failed[rule.at("name")] = rule;
         }
         // Two broken texts must give two failed rules, each judged on its own. An ASSERT, because
         // failed.at() would throw for a missing name.
         ASSERT_EQ(failed.size(), 2u) << outcome.out;
         EXPECT_EQ(failed.at("product.utf16").at("detail"), "unit 1 is a low surrogate 0xdc00 without a high one before it");
         // The raw bytes of the whole descriptor with its header, so the length 06, the type 03
         // and the unit dc00 in low byte first order can be read off.
         EXPECT_EQ(failed.at("product.utf16").at("bytes"), "06 03 54 00 00 dc");
         EXPECT_EQ(failed.at("serial.utf16").at("detail"), "unit 6 is a high surrogate 0xd83d without a low one after it");
     }}),
    // A rule of our own: the check only warns, and the identity, which the text no longer matches, fails.
    selectorOnly({"check_string_nul_unit",
     device([](Firmware& f) {
         // Adding '\0' to the string appends one NUL character, which becomes one more unit of the
         // descriptor, with bLength counting it. Each rule on lengths therefore still holds.
         f.setStringDescriptor(1, Firmware::stringDescriptor(testdevice::Identity::expected().manufacturer + '\0'));
     }),
     {"check", "--device", "{node0}", "--json"},
     1,
     [](const Outcome& outcome) {
         const json document = outcome.parsedJson();
         // The status is 1 although the check passes, so the failure must come from the identity.
         EXPECT_EQ(check(document, "check").at("result"), "pass");
         std::vector<std::string> warned;
         for (const json& rule : check(document, "check").at("rules")) {
             if (rule.at("result") == "warn")
                 warned.push_back(rule.at("name"));
         }
         EXPECT_EQ(warned, std::vector<std::string>{"manufacturer.no_nul"}) << document.dump(1);
     }}),
    {"vanishing_device_fails_its_checks",
     device([](Firmware& f) { f.vanishAfter(100); }),
     {"test", "--count", "1000", "--json"},
     1,
     [](const Outcome& outcome) {
         // The device answers exchanges 0 to 99 and is gone for number 100, the first failure.
         const json document = outcome.parsedJson();
         const json& first = check(document, "echo").at("first_failure");
         EXPECT_EQ(first.at("exchange"), 100);
         // A failed transfer is given as a negative errno, so it cannot be mistaken for a number
         // of bytes.
         EXPECT_EQ(first.at("received"), -ENODEV);
         EXPECT_NE(first.at("error").get<std::string>().find("No such device"), std::string::npos) << first.dump();
         // The status check is still run and reported after the echo failed, so the document is
         // complete.
         EXPECT_EQ(check(document, "status").at("result"), "fail");
     }},
    {"stalled_device_fails_after_the_time_out",
     device([](Firmware& f) { f.faultAt(2, {Fault::Kind::Silent}); }),
     {"echo", "--count", "5"},
     1,
     [](const Outcome& outcome) {
         // The system's text for ETIMEDOUT. The device takes exchange 2 and never answers it.
         EXPECT_NE(outcome.out.find("Connection timed out"), std::string::npos) << outcome.describe();
         // The run ends with the exchange that timed out, without trying it again.
         EXPECT_EQ(outcome.echoValues(0).size(), 3u);
     }},
    {"list_shows_every_device_with_the_ids",
     [](Emulator& emulator) {
         // The stranger comes first and lands on port 1-1, the test device on 1-2. One test device
         // is enough for status 0.
         Identity other = Identity::expected();
         other.product = "Other";
         emulator.addDevice(Firmware(other));
         emulator.addDevice(Firmware());
     },
     {"list", "--json"},
     0,
     [](const Outcome& outcome) {
         const json devices = outcome.parsedJson().at("devices");
         ASSERT_EQ(devices.size(), 2u);
         // Looked up by port, so this row does not depend on the order of the list.
         std::map<std::string, json> byPort;
         for (const json& d : devices)
             byPort[d.at("port")] = d;
         EXPECT_EQ(byPort.at("1-1").at("test_device"), false);
         EXPECT_NE(byPort.at("1-1").at("reason").get<std::string>().find("product text \"Other\""), std::string::npos);
         EXPECT_EQ(byPort.at("1-2").at("test_device"), true);
         EXPECT_TRUE(byPort.at("1-2").at("reason").is_null());
         // list reads the texts but runs no checks, so the key is absent rather than empty.
         EXPECT_FALSE(byPort.at("1-2").contains("checks"));
     }},
    {"list_without_devices_is_status_3", [](Emulator&) {}, {"list"}, 3},
    {"list_of_a_node_only_root_may_open_is_status_4", nodeMode(0600), {"list"}, 4,
     [](const Outcome& outcome) {
         // A device that cannot be opened is still listed, with its node, its port and the reason;
         // it cannot be called the test device or another one.
         EXPECT_NE(outcome.out.find("cannot be checked: cannot open /dev/bus/usb/001/002 (port 1-1): Permission "
                                    "denied (mode 0600, owner root:"),
                   std::string::npos)
             << outcome.describe();
     },
     true},
    {"list_of_a_device_whose_text_cannot_be_read_is_status_4",
     device([](Firmware& f) { f.failStringDescriptor(2, EPIPE); }), {"list"}, 4,
     [](const Outcome& outcome) {
         // Here the node opens but string 2 stalls, which Linux reports as EPIPE, "Broken pipe".
         // For list that is status 4, as nobody named this device.
         EXPECT_NE(outcome.out.find("cannot be checked: reading its product text failed: Broken pipe\n"),
                   std::string::npos)
             << outcome.out;
     }},
    // Whatever the order of the walk: the device that cannot be read lies between two others.
    {"list_is_the_worst_status_of_its_devices",
     identities({[](Firmware& f) { f = withIdentity([](Identity& i) { i.product = "Other"; }); },
                 [](Firmware& f) { f.failStringDescriptor(3, EPIPE); },
                 [](Firmware& f) { f = withIdentity([](Identity& i) { i.product = "Other"; }); }}),
     {"list"}, 4},
    {"list_names_the_first_text_that_differs", identity([](Identity& i) {
         // The manufacturer and the serial both differ, the product does not.
         i.manufacturer = "other.example.org";
         i.serial = "Other";
     }),
     {"list", "--json"}, 3,
     [](const Outcome& outcome) {
         const std::string reason = outcome.parsedJson().at("devices").at(0).at("reason");
         // The prefix test makes the manufacturer, the first of the texts, the reason that opens
         // the message.
         EXPECT_EQ(reason.rfind("manufacturer text \"other.example.org\" instead of ", 0), 0u) << reason;
     }},
    // A node that libusb skips (it cannot open it) but sysfs shows, with only one of the IDs.
    {"list_leaves_out_a_device_with_one_id_only",
     [](Emulator& emulator) {
         // Flipping the lowest bit gives 16c0:05dd for this device and 16c1:05dc for the next, so
         // each shares one ID with the test device.
         emulator.addDevice(withIdentity([](Identity& i) { i.productId ^= 1; }));
         emulator.addDevice(withIdentity([](Identity& i) { i.vendorId ^= 1; }));
         // With mode 0600 the runner, as another user, cannot open either node and has just the
         // IDs in sysfs to go by. Matching on one of them would list the device as one that cannot
         // be checked, with status 4.
         emulator.setNodeMode(0, 0600);
         emulator.setNodeMode(1, 0600);
     },
     {"list"}, 3,
     [](const Outcome& outcome) { EXPECT_EQ(outcome.out, "no device with the IDs 16c0:05dc\n"); },
     true},
};
// clang-format on

void PrintTo(const Scenario& scenario, std::ostream* out)
{
    *out << scenario.name;
}

// GoogleTest makes a new fixture for every row, so rows share no files. The two runs of one row do
// share this directory.
class Runner : public ::testing::TestWithParam<Scenario> {
protected:
    ScratchDirectory scratch;
};

TEST_P(Runner, Scenario)
{
    const Scenario& scenario = GetParam();
    // Comes before any emulator is made, so a skipped row leaves nothing to clean up.
    if (scenario.unprivileged && geteuid() != 0)
        GTEST_SKIP() << "showing permissions needs root, to run vusbprobe as nobody with setpriv";
    Emulator emulator;
    scenario.devices(emulator);
    // Must come after the devices are set up and before the run, so that the other user can reach
    // what the emulator made for them.
    if (scenario.unprivileged)
        emulator.shareWithOtherUsers();
    Probe probe(scratch.path);
    const Outcome outcome = probe.run(emulator, scenario.arguments, {.unprivileged = scenario.unprivileged});
    // Stops the row here if the status is wrong: the checks that follow assume the kind of output
    // that belongs to this status.
    ASSERT_EQ(outcome.status, scenario.status) << outcome.describe();
    // An ASSERT that fails inside verify leaves verify only, so the run under --all still follows.
    if (scenario.verify)
        scenario.verify(outcome);
    const std::vector<std::string>& arguments = scenario.arguments;
    // Every row names a command, so front() is valid. Rows for list, and those that already have
    // --all, get no second run.
    if (!scenario.sameUnderAll || arguments.front() == "list" ||
        std::find(arguments.begin(), arguments.end(), "--all") != arguments.end())
        return;
    // Read before the second run starts, because that run uses the same scratch directory.
    const vusbprobe_test::RunVerdict one = vusbprobe_test::verdictOf(outcome);
    // A new emulator, because the first one has used up its faults and delays: a device that fails
    // at exchange 3 or appears after 1.5 s has to do so again.
    Emulator again;
    scenario.devices(again);
    if (scenario.unprivileged)
        again.shareWithOtherUsers();
    // The same arguments turned into a run under --all. With one board, or with none, choosing all
    // boards must not change the verdict.
    const Outcome all = probe.run(again, vusbprobe_test::withAll(arguments), {.unprivileged = scenario.unprivileged});
    vusbprobe_test::expectSameVerdict(vusbprobe_test::verdictOf(all), one);
}

// The row's name is used as the suffix, so a single scenario can be picked with --gtest_filter by
// its name instead of a number.
INSTANTIATE_TEST_SUITE_P(Scenarios, Runner, ::testing::ValuesIn(SCENARIOS),
                         [](const auto& info) { return std::string(info.param.name); });

// The same seed sends the same values; another seed other ones.
TEST(RunnerSeed, SameSeedSameValues)
{
    const ScratchDirectory scratch;
    // One run on a new device, giving the values as the device logged them, not as the program
    // reports them.
    auto values = [&](const char* seed) {
        Emulator emulator;
        emulator.addDevice(Firmware());
        const Outcome outcome = Probe(scratch.path).run(emulator, {"echo", "--count", "30", "--seed", seed});
        EXPECT_EQ(outcome.status, 0) << outcome.describe();
        // The seed is shown in the output, so a failed run can be repeated with it.
        EXPECT_NE(outcome.out.find(std::string("seed ") + seed), std::string::npos) << outcome.out;
        return outcome.echoValues(0);
    };
    const auto first = values("4242");
    EXPECT_EQ(first.size(), 30u);
    // Compares the whole sequence, so the order of the values counts as well.
    EXPECT_EQ(values("4242"), first);
    EXPECT_NE(values("4243"), first);
}

// Bad command lines: one line on standard error and status 2, never a device request.
TEST(RunnerCommandLine, RejectsBadInputWithStatus2)
{
    // Several are one step past a limit whose last valid value the test TakesTheEndsOfEveryRange
    // uses: 4294967296 is 2^32, 86401 s is a day and a second, 604801 s is seven days and a
    // second, and 1:128 is past the highest USB address, 127. Others are options that exclude each
    // other or do not belong to the command. The first row has no command at all.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"echo", "--bogus"},
        {"echo", "--count", "0"},
        {"echo", "--count", "-1"},
        {"echo", "--count", "4294967296"},
        {"echo", "--count", "0x10"},
        {"echo", "--seed", "4294967296"},
        {"echo", "--seed", "seven"},
        {"echo", "--count", "010"},
        {"test", "--wait", "-1"},
        {"test", "--wait", "86401"},
        {"test", "--wait", "soon"},
        {"test", "--device", "usb"},
        {"test", "--device", "0:2"},
        {"test", "--device", "1:128"},
        {"test", "--device", "/dev/bus/usb/001/002", "--port", "1-1"},
        {"status", "--count", "5"},
        {"list", "--device", "1:2"},
        {"test", "--junit", "/nonexistent/report.xml"},
        {"echo", "--duration", "1", "--count", "5"},
        {"echo", "--duration", "0"},
        {"echo", "--duration", "-1"},
        {"echo", "--duration", "1e3"},
        {"echo", "--duration", "604801"},
        {"test", "--all", "--device", "1:2"},
        {"status", "--keep-going"},
    };
    const ScratchDirectory scratch;
    for (const auto& arguments : cases) {
        std::string line;
        for (const auto& a : arguments)
            line += a + " ";
        // Puts the command line into the message of any check that fails in this round of the
        // loop.
        SCOPED_TRACE(line);
        Emulator emulator;
        // A working device is there, so status 2 can only come from the command line and not from
        // a missing board.
        emulator.addDevice(Firmware());
        const Outcome outcome = Probe(scratch.path).run(emulator, arguments);
        EXPECT_EQ(outcome.status, 2) << outcome.describe();
        oneErrorLine(outcome);
        EXPECT_TRUE(outcome.echoValues(0).empty());
    }
}

// A value that was given counts as given: empty (an unset CI variable) or an option in the place
// of a file name is a bad command line naming the option, never a default or a file named "--json".
TEST(RunnerCommandLine, GivenValuesAreUsedAsGiven)
{
    // `message` is a part of the one error line. It must name the option, so a script's author can
    // see which variable was empty.
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{"test", "--device", ""}, "--device was given an empty value"},
        {{"test", "--port", ""}, "--port was given an empty value"},
        {{"test", "--wait", ""}, "--wait was given an empty value"},
        {{"echo", "--count", ""}, "--count was given an empty value"},
        {{"echo", "--duration", ""}, "--duration was given an empty value"},
        {{"echo", "--seed", ""}, "--seed was given an empty value"},
        {{"echo", "--all", "--expect", ""}, "--expect was given an empty value"},
        {{"test", "--junit", ""}, "--junit was given an empty value"},
        {{"test", "--junit", "--json"}, "--junit takes a file name, not '--json'"},
        {{"test", "--junit=-r.xml"}, "--junit takes a file name, not '-r.xml'"},
        {{"echo", "--expect", "2"}, "--expect requires --all"},
        {{"echo", "--all", "--expect", "0"}, "--expect must be a whole number from 1"},
        // Checked before any wait: a port or an instance that cannot be is never waited for.
        {{"test", "--port", "usb-0:1", "--wait", "60"}, "--port takes a port path such as 1-1"},
        {{"test", "--port", "/dev/bus/usb/001/002", "--wait", "60"}, "--port takes a port path such as 1-1"},
        {{"reset", "--port", "1-1:1.0", "--wait", "60"}, "--port takes a port path such as 1-1"},
        {{"test", "--port", "1-0", "--wait", "60"}, "--port takes a port path such as 1-1"},
        {{"test", "--replacing", "null", "--wait", "60"}, "--replacing takes a node such as /dev/bus/usb/001/002"},
        {{"test", "--replacing", "1-1", "--wait", "60"}, "--replacing takes a node such as /dev/bus/usb/001/002"},
        {{"test", "--replacing", "/dev/bus/usb/001/002@soon"}, "--replacing takes a node such as /dev/bus/usb/001/002"},
    };
    const ScratchDirectory scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Emulator emulator;
        emulator.addDevice(Firmware());
        const Outcome outcome = Probe(scratch.path).run(emulator, c.arguments);
        EXPECT_EQ(outcome.status, 2) << outcome.describe();
        oneErrorLine(outcome);
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        // Stricter than a look at the echo requests: not even a descriptor may be read before the
        // command line is found good.
        EXPECT_TRUE(outcome.events.empty()) << "the device was touched";
    }
    // These two would be the file names if --junit took the next word, or the text after the =, as
    // it came. All runs above shared this directory, so one look at the end covers them.
    for (const char* name : {"--json", "-r.xml"})
        EXPECT_FALSE(std::filesystem::exists(scratch.path / name)) << name;
}

// A run writes what it is given by a relative path into the test's own directory, which the test
// removes, so a faulty run leaves nothing in the build tree for the next run to trip over.
TEST(RunnerCommandLine, ARelativePathIsInTheTestsOwnDirectory)
{
    const ScratchDirectory scratch;
    Emulator emulator;
    emulator.addDevice(Firmware());
    const Outcome outcome = Probe(scratch.path).run(emulator, {"status", "--junit", "relative.xml"});
    EXPECT_EQ(outcome.status, 0) << outcome.describe();
    EXPECT_TRUE(std::filesystem::exists(scratch.path / "relative.xml"));
    // This relative path is looked up from the test program's own directory, so it finds a report
    // written to the wrong place.
    EXPECT_FALSE(std::filesystem::exists("relative.xml")) << "in " << std::filesystem::current_path();
}

// Two runners on one board: the second finds it taken and leaves it alone; the first, ended by a
// signal once the second has given up, saw no failure.
TEST(RunnerBoard, SecondRunnerOnABoardIsStatus4)
{
    const ScratchDirectory scratch;
    Emulator emulator;
    emulator.addDevice(Firmware());
    // At 200 µs an exchange, the 10000000 exchanges of the first run would take 2000 s, so it is
    // certainly still running when the second one starts.
    emulator.setLatency(0, std::chrono::microseconds(200));
    const std::string node = emulator.node(0);
    // Serving for both runs, which overlap.
    emulator.start();
    // The second starts once the first holds the board: its echo run is under way.
    Probe probe(scratch.path);
    vusbprobe_test::Running first = probe.start(emulator, {"echo", "--wait", "10", "--count", "10000000"});
    // Both conditions are needed. Before the runner catches SIGTERM the signal would simply kill
    // it, and before the first echo request it may not hold the board yet. finish() in the message
    // is evaluated only if the wait fails.
    ASSERT_TRUE(first.waitUntil([&] {
        return first.catches(SIGTERM) && !vusbprobe_test::echoValues(emulator.events(), 0).empty();
    })) << first.finish().describe();
    const Outcome second = probe.run(emulator, {"echo", "--count", "5"});
    // Sent only after the second run has returned, so the board was held for the whole of that
    // run.
    first.signal(SIGTERM);
    const Outcome firstOutcome = first.finish();
    // 143 is 128 + 15, the usual status for an end by SIGTERM, whose number is 15. It differs from
    // 1, so an interrupted run is not taken for a failed board.
    EXPECT_EQ(firstOutcome.status, 143);
    EXPECT_EQ(second.status, 4);
    // It names the job that holds the board.
    EXPECT_TRUE(std::regex_match(second.err, std::regex("vusbprobe: cannot open " + node +
                                                        " \\(port 1-1\\): in use by pid [0-9]+ \\(vusbprobe "
                                                        "echo --wait 10 --count 10000000\\)\n")))
        << second.err;
    EXPECT_NE(firstOutcome.out.find("result: interrupted by SIGTERM"), std::string::npos) << firstOutcome.out;
    // Every echo request came from one open of the node.
    std::set<unsigned> clients;
    // Looks at the log of both runs together. A second client number would mean that the second
    // runner got through to the board.
    for (const Event& event : emulator.events()) {
        if (event.kind == Event::Kind::Control && event.request.requestType == VUSBDEVICE_REQUEST_TYPE &&
            event.request.request == CMD_ECHO)
            clients.insert(event.client);
    }
    EXPECT_EQ(clients.size(), 1u);
}

// The ends of every range are taken: the status is the run's own, never 2.
TEST(RunnerCommandLine, TakesTheEndsOfEveryRange)
{
    // The places 1:1 and 255:127 and the long port path are valid but hold no test device, hence 3
    // and not 2. The number after the @ is 2^64 - 1. The row with --wait 86400 ends at once
    // because its device is there from the start.
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char* shown;
        bool vanishes = false;  // the device is gone after 3 exchanges, which ends any run
    } cases[] = {
        {{"echo", "--count", "4294967295"}, 1, "4 of 4294967295 exchanges", true},
        {{"echo", "--duration", "604800"}, 1, " s of 604800 s, seed", true},
        {{"echo", "--count", "1", "--seed", "0"}, 0, "seed 0\n"},
        {{"echo", "--count", "1", "--seed", "4294967295"}, 0, "seed 4294967295\n"},
        {{"status", "--wait", "0"}, 0, "status: pass"},
        {{"status", "--wait", "86400"}, 0, "status: pass"},
        {{"echo", "--duration", "0.01"}, 0, "echo: pass"},
        {{"status", "--device", "1:1"}, 3, ""},
        {{"status", "--device", "255:127"}, 3, ""},
        {{"status", "--port", "255-255.255.255.255.255.255"}, 3, ""},
        {{"status", "--replacing", "/dev/bus/usb/255/127@18446744073709551615"}, 0, "status: pass"},
    };
    const ScratchDirectory scratch;
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.arguments)
            line += a + " ";
        SCOPED_TRACE(line);
        Firmware firmware;
        // Exchanges 0 to 2 succeed and the fourth fails, which is why the first row expects "4 of
        // 4294967295 exchanges" and status 1. Without this the two rows with the longest runs
        // would not end in any useful time.
        if (c.vanishes)
            firmware.vanishAfter(3);
        Emulator emulator;
        emulator.addDevice(std::move(firmware));
        const Outcome outcome = Probe(scratch.path).run(emulator, c.arguments);
        EXPECT_EQ(outcome.status, c.status) << outcome.describe();
        // An empty `shown` is found in any text, so the rows with status 3 are checked for their
        // status alone.
        EXPECT_NE(outcome.out.find(c.shown), std::string::npos) << outcome.describe();
    }
}

TEST(RunnerCommandLine, HelpAndVersion)
{
    const ScratchDirectory scratch;
    const std::filesystem::path& directory = scratch.path;
    // Has no devices: help and version must work without a board.
    Emulator emulator;
    const Outcome help = Probe(directory).run(emulator, {"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* command : {"list", "test", "echo", "status", "check"})
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
    const Outcome testHelp = Probe(directory).run(emulator, {"test", "--help"});
    EXPECT_EQ(testHelp.status, 0);
    // Checks that the options are listed, not how they are described, so the wording of the help
    // may change freely.
    for (const char* option : {"--device", "--port", "--wait", "--count", "--seed", "--json", "--junit"})
        EXPECT_NE(testHelp.out.find(option), std::string::npos) << option;
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--version"}, {"test", "--version"}, {"power-cycle", "--version"}}) {
        const Outcome version = Probe(directory).run(emulator, arguments);
        EXPECT_EQ(version.status, 0) << arguments[0];
        // The macro has to be a string literal, as it is joined to its neighbours when compiled.
        // The comparison is exact, so nothing else may be printed.
        EXPECT_EQ(version.out, "vusbprobe " VUSBPROBE_VERSION "\n") << arguments[0];
    }
    // A command's error points to that command's help, which lists its options.
    const Outcome wrong = Probe(directory).run(emulator, {"echo", "--cont", "5"});
    // --cont is not a shorter form of --count but a misspelling, and it must be refused rather
    // than guessed at.
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.err.find("(see 'vusbprobe echo --help')"), std::string::npos) << wrong.describe();
    const Outcome none = Probe(directory).run(emulator, {"--strict"});
    EXPECT_EQ(none.status, 2);
    // No command was named here, so the error can point to the general help only.
    EXPECT_NE(none.err.find("(see 'vusbprobe --help')"), std::string::npos) << none.describe();
}

// What every other test relies on: the schema check and the JUnit reader say what is wrong, whether
// the run's report checker answers (under ctest) or the scripts do (the program run on its own).
TEST(ReportChecks, SayWhatIsWrong)
{
    vusbprobe_test::ScratchDirectory scratch;
    const auto document = scratch.path / "report.json";
    // The temporary stream is destroyed at the end of the statement, which writes out and closes
    // the file before the next line reads it.
    std::ofstream(document) << R"({"devices": 3})";
    // The message must name the place in the document, /devices, as well as the value and the type
    // it should have had.
    EXPECT_NE(vusbprobe_test::jsonSchemaErrors(document).find("/devices: 3 is not of type 'array'"), std::string::npos);
    Outcome outcome;
    outcome.junit = scratch.path / "report.xml";
    // Cut off in the middle of an attribute, so it is not well-formed XML, like the report of a
    // run that died while writing it.
    std::ofstream(outcome.junit) << "<testsuites><testsuite name=";
    // An unreadable report has to throw. If it came back as an empty list of suites, a test that
    // loops over the suites would pass without having checked anything.
    EXPECT_THROW(outcome.parsedJunit(), std::runtime_error);
}

} // namespace
