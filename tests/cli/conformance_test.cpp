// SPDX-License-Identifier: MIT
// `vusbprobe check` against emulated devices that each break one conformance rule, set up through
// usb-emulator's own options: the real binary must fail exactly that rule, in text, JSON and
// JUnit, also under --all, and a correct device must pass every rule without a request that
// changes its state.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator.h"
#include "probe.h"

namespace {

using nlohmann::json;
using Names = std::set<std::string>;
using vusbprobe_test::readFile;
namespace fs = std::filesystem;

// vusbprobe ARGUMENTS against the devices usb-emulator's OPTIONS describe, its outputs caught in
// files of `directory`, its working directory.
vusbprobe_test::Outcome launch(const fs::path& directory, const std::vector<std::string>& options,
                               const std::vector<std::string>& arguments)
{
    testdevice::Emulator emulator;
    vusbprobe_test::addDevicesByOptions(emulator, options);
    return vusbprobe_test::Probe(directory).run(emulator, arguments);
}

struct Device {
    const char* name;
    std::vector<std::string> options;  // usb-emulator's, for the one device
    bool strict;
    Names failed;
    Names warned = {}; // failed rules that only warn: passed without --strict
    Names notRun = {};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Device.
// Without it a failing test would print the parameter as raw bytes.
void PrintTo(const Device& device, std::ostream* out)
{
    *out << device.name;
}

// The interrupt endpoint of the correct device, under its interface and alternate setting.
const std::string ENDPOINT = "interface0.0.endpoint0x81.";

// The correct device's configuration set with the interface descriptor one byte longer, and the
// same with the endpoint descriptor one byte longer: either still walks to its end.
const char* const LONG_INTERFACE = "09021a000101008032" "0a04000001ff00000000" "0705810308000a";
const char* const LONG_ENDPOINT = "09021a000101008032" "0904000001ff000000" "0805810308000a00";
// Two endpoints with one address.
const char* const TWIN_ENDPOINTS = "090220000101008032" "0904000002ff000000" "0705810308000a" "0705810308000a";
// Endpoint 0x82 only in alternate setting 1 of interface 0, which a device may stall GET_STATUS of
// while it is in setting 0.
const char* const ENDPOINT_OF_ANOTHER_SETTING = "090229000101008032"
                                                "0904000001ff000000"
                                                "0705810308000a"
                                                "0904000101ff000000"
                                                "0705820340000a";
// Endpoint 0x81 in both alternate settings of interface 0.
const char* const ADDRESS_IN_TWO_SETTINGS = "090229000101008032"
                                            "0904000001ff000000"
                                            "0705810308000a"
                                            "0904000101ff000000"
                                            "0705810340000a";
// An isochronous endpoint that reserves no bandwidth in the default setting, and 1023 bytes in the other.
const char* const ISOCHRONOUS_SETTINGS = "090229000101008032"
                                         "0904000001ff000000"
                                         "07058101000001"
                                         "0904000101ff000000"
                                         "0705810dff0301";
// A control endpoint of 8 bytes besides the interrupt one, as a low-speed device may have.
const char* const CONTROL_ENDPOINT = "090220000101008032"
                                     "0904000002ff000000"
                                     "0705810308000a"
                                     "07050100080000";
// Interface 0 alternate setting 0 twice.
const char* const TWIN_INTERFACES = "090222000101008032"
                                    "0904000001ff000000"
                                    "0705810308000a"
                                    "0904000000ff000000";
const char* const NO_INTERFACE = "090209000001008032";
// An endpoint descriptor of 2 bytes at the end of the set: no address to name it by.
const char* const ENDPOINT_OF_2_BYTES = "090214000101008032"
                                        "0904000001ff000000"
                                        "0205";
// A descriptor of type 0x42 between the interface and its endpoint.
const char* const STRAY_TYPE = "09021c000101008032"
                               "0904000001ff000000"
                               "034200"
                               "0705810308000a";

// bcdUSB 2.00 and bMaxPacketSize0 64 at high speed; 3.00 and 2^9 bytes, with a BOS, at super speed.
const std::vector<std::string> HIGH_SPEED = {"--speed",           "480",           "--descriptor-byte", "device:2:0x00",
                                             "--descriptor-byte", "device:3:0x02", "--descriptor-byte", "device:7:64"};
const std::vector<std::string> SUPER_SPEED = {
    "--speed",           "5000",       "--descriptor-byte", "device:2:0x00",  "--descriptor-byte", "device:3:0x03",
    "--descriptor-byte", "device:7:9", "--descriptor",      "15:0:050f050000"};

// At full speed, a device of USB 2.0 that can run at high speed: its device qualifier.
const std::vector<std::string> FULL_SPEED_2_0 = {"--descriptor-byte", "device:2:0x00", "--descriptor-byte",
                                                 "device:3:0x02",     "--descriptor",  "6:0:0a060002ff0000400100"};
// Its configuration at high speed.
const char* const OTHER_SPEED = "7:0:090719000101008032"
                                "0904000001ff000000"
                                "0705810308000a";

std::vector<std::string> with(std::vector<std::string> options, const std::vector<std::string>& more)
{
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

const Names SPEED_RULES = {
    "device.bcdUSB_speed",           "device.bMaxPacketSize0_speed",    "configuration.bMaxPower",
    ENDPOINT + "bmAttributes_speed", ENDPOINT + "wMaxPacketSize_speed", ENDPOINT + "bInterval"};

const Device DEVICES[] = {
    {"correct", {}, false, {}},
    {"correct_strict", {}, true, {}},
    {"correct_at_low_speed", {"--speed", "1.5"}, true, {}},
    {"correct_at_high_speed", HIGH_SPEED, true, {}},
    {"correct_without_a_speed", {"--speed", "none"}, false, {}, {}, SPEED_RULES},
    // What the standard allows, and some check got wrong.
    {"endpoint_address_in_two_alternate_settings", {"--configuration", ADDRESS_IN_TWO_SETTINGS}, true, {}},
    {"endpoint_only_in_another_setting_stalls_its_status",
     {"--configuration", ENDPOINT_OF_ANOTHER_SETTING, "--reply-index", "0x82:0:0x82:stall"},
     true,
     {}},
    {"isochronous_endpoint_of_0_bytes_in_the_default_setting", {"--configuration", ISOCHRONOUS_SETTINGS}, true, {}},
    {"endpoint_descriptor_longer_than_7_bytes", {"--configuration", LONG_ENDPOINT}, true, {}},
    {"interface_descriptor_longer_than_9_bytes", {"--configuration", LONG_INTERFACE}, true, {}},
    {"control_endpoint_of_8_bytes_at_low_speed", {"--speed", "1.5", "--configuration", CONTROL_ENDPOINT}, true, {}},
    {"u1_u2_ltm_status_at_super_speed", with(SUPER_SPEED, {"--reply", "0x80:0:1c00"}), true, {}},
    // A full-speed device of USB 2.0 has a device qualifier only if it can run at high speed.
    {"full_speed_only_of_usb_2_0",
     {"--descriptor-byte", "device:2:0x00", "--descriptor-byte", "device:3:0x02"},
     true,
     {}},
    {"full_speed_of_usb_2_0_that_can_run_at_high_speed", with(FULL_SPEED_2_0, {"--descriptor", OTHER_SPEED}), true, {}},
    {"self_powered_configuration_on_bus_power", {"--descriptor-byte", "configuration:7:0xC0"}, true, {}},
    {"high_speed_interrupt_of_three_transactions",
     with(HIGH_SPEED, {"--descriptor-byte", "configuration:22:0x40", "--descriptor-byte", "configuration:23:0x10"}),
     true,
     {}},

    {"bcdUSB_unknown", {"--descriptor-byte", "device:2:0x05"}, false, {"device.bcdUSB"}},
    // The device qualifier repeats the device's bcdUSB.
    {"bcdUSB_too_old_for_high_speed",
     {"--speed", "480", "--descriptor-byte", "device:7:64"},
     false,
     {"device.bcdUSB_speed", "device_qualifier.bcdUSB"}},
    {"bMaxPacketSize0_16_at_low_speed",
     {"--speed", "1.5", "--descriptor-byte", "device:7:16"},
     false,
     {"device.bMaxPacketSize0_speed"}},
    {"bMaxPacketSize0_8_at_high_speed",
     with(HIGH_SPEED, {"--descriptor-byte", "device:7:8"}),
     false,
     {"device.bMaxPacketSize0_speed"}},
    {"subclass_without_a_class",
     {"--descriptor-byte", "device:4:0", "--descriptor-byte", "device:5:1"},
     false,
     {"device.bDeviceSubClass"}},
    {"two_configurations_one_readable", {"--descriptor-byte", "device:17:2"}, false, {"configuration1.read"}},
    {"bcdUSB_2_10_without_a_bos",
     {"--descriptor-byte", "device:2:0x10", "--descriptor-byte", "device:3:0x02"},
     false,
     {"bos.read"}},
    {"full_speed_qualifier_without_an_other_speed_configuration",
     with(FULL_SPEED_2_0, {"--descriptor", "7:0:stall"}),
     false,
     {"other_speed_configuration.read"}},
    {"high_speed_without_a_device_qualifier",
     with(HIGH_SPEED, {"--descriptor", "6:0:stall"}),
     false,
     {"device_qualifier.read"}},

    {"configuration_bLength", {"--descriptor-byte", "configuration:0:8"}, false, {"configuration.bLength"}},
    {"configuration_bDescriptorType",
     {"--descriptor-byte", "configuration:1:3"},
     false,
     {"configuration.bDescriptorType"}},
    {"wTotalLength_past_the_set", {"--descriptor-byte", "configuration:2:26"}, false, {"configuration.wTotalLength"}},
    // 18 of the 25 bytes hold whole descriptors: the interface without its endpoint.
    {"wTotalLength_short_of_the_set",
     {"--descriptor-byte", "configuration:2:18"},
     false,
     {"configuration.wTotalLength"}},
    {"configuration_bNumInterfaces",
     {"--descriptor-byte", "configuration:4:2"},
     false,
     {"configuration.bNumInterfaces"}},
    // Too few as well as too many; interface 0 is then past bNumInterfaces - 1 too.
    {"configuration_bNumInterfaces_0",
     {"--descriptor-byte", "configuration:4:0"},
     false,
     {"configuration.bNumInterfaces", "configuration.interface_numbers"}},
    {"configuration_bConfigurationValue",
     {"--descriptor-byte", "configuration:5:0"},
     false,
     {"configuration.bConfigurationValue"}},
    {"configuration_bmAttributes",
     {"--descriptor-byte", "configuration:7:0x81"},
     false,
     {"configuration.bmAttributes"}},
    {"configuration_bmAttributes_bit_4",
     {"--descriptor-byte", "configuration:7:0x90"},
     false,
     {"configuration.bmAttributes"}},
    {"configuration_bmAttributes_bit_7_clear",
     {"--descriptor-byte", "configuration:7:0x00"},
     false,
     {"configuration.bmAttributes"}},
    {"bMaxPower_above_500_mA", {"--descriptor-byte", "configuration:8:255"}, false, {"configuration.bMaxPower"}},
    {"configuration_walk", {"--descriptor-byte", "configuration:18:9"}, false, {"configuration.walk"}},
    {"configuration_endpoints_unique", {"--configuration", TWIN_ENDPOINTS}, false, {"configuration.endpoints_unique"}},
    {"interface_number_1_of_1",
     {"--descriptor-byte", "configuration:11:1"},
     false,
     {"configuration.interface_numbers"}},
    {"only_alternate_setting_1",
     {"--descriptor-byte", "configuration:12:1"},
     false,
     {"configuration.alternate_settings"}},
    {"interface_and_alternate_twice", {"--configuration", TWIN_INTERFACES}, false, {"configuration.interfaces_unique"}},
    {"configuration_without_interfaces", {"--configuration", NO_INTERFACE}, false, {"configuration.interfaces"}},
    {"stray_descriptor_type", {"--configuration", STRAY_TYPE}, false, {"configuration.descriptor_types"}},
    {"iConfiguration_names_no_string", {"--descriptor-byte", "configuration:6:9"}, false, {"string9.read"}},
    {"iInterface_names_no_string", {"--descriptor-byte", "configuration:17:9"}, false, {"string9.read"}},

    {"interface_bNumEndpoints", {"--descriptor-byte", "configuration:13:2"}, false, {"interface0.0.bNumEndpoints"}},
    {"interface_bNumEndpoints_0", {"--descriptor-byte", "configuration:13:0"}, false, {"interface0.0.bNumEndpoints"}},
    {"endpoint_bEndpointAddress",
     {"--descriptor-byte", "configuration:20:0x91"},
     false,
     {"interface0.0.endpoint0x91.bEndpointAddress"}},
    {"endpoint_bEndpointAddress_bit_6",
     {"--descriptor-byte", "configuration:20:0xc1"},
     false,
     {"interface0.0.endpoint0xc1.bEndpointAddress"}},
    {"endpoint_reserved_attribute_bits_6_7",
     {"--descriptor-byte", "configuration:21:0xc3"},
     false,
     {ENDPOINT + "bmAttributes"}},
    {"endpoint_reserved_attribute_bits_2_3",
     {"--descriptor-byte", "configuration:21:0x0f"},
     false,
     {ENDPOINT + "bmAttributes"}},
    {"endpoint_number_0",
     {"--descriptor-byte", "configuration:20:0x80"},
     false,
     {"interface0.0.endpoint0x80.bEndpointAddress"}},
    {"endpoint_descriptor_of_2_bytes",
     {"--configuration", ENDPOINT_OF_2_BYTES},
     false,
     {"interface0.0.endpoint.bLength", "interface0.0.endpoint.bEndpointAddress", "interface0.0.endpoint.bmAttributes",
      "interface0.0.endpoint.wMaxPacketSize"}},
    {"endpoint_wMaxPacketSize_0", {"--descriptor-byte", "configuration:22:0"}, false, {ENDPOINT + "wMaxPacketSize"}},
    {"transactions_reserved_value_at_full_speed",
     {"--descriptor-byte", "configuration:22:8", "--descriptor-byte", "configuration:23:0x18"},
     false,
     {ENDPOINT + "wMaxPacketSize"}},
    // At high speed an interrupt endpoint may ask for more transactions, but not for the reserved 3.
    {"transactions_reserved_value_at_high_speed",
     with(HIGH_SPEED, {"--descriptor-byte", "configuration:22:0x40", "--descriptor-byte", "configuration:23:0x18"}),
     false,
     {ENDPOINT + "wMaxPacketSize"}},
    {"full_speed_interrupt_of_512_bytes",
     {"--descriptor-byte", "configuration:22:0", "--descriptor-byte", "configuration:23:2"},
     false,
     {ENDPOINT + "wMaxPacketSize_speed"}},
    {"full_speed_bulk_of_10_bytes",
     {"--descriptor-byte", "configuration:21:0x02", "--descriptor-byte", "configuration:22:10", "--descriptor-byte",
      "configuration:24:0"},
     false,
     {ENDPOINT + "wMaxPacketSize_speed"}},
    {"high_speed_bulk_of_64_bytes",
     with(HIGH_SPEED, {"--descriptor-byte", "configuration:21:0x02", "--descriptor-byte", "configuration:22:64"}),
     false,
     {ENDPOINT + "wMaxPacketSize_speed"}},
    {"endpoint_bulk_at_low_speed",
     {"--speed", "1.5", "--descriptor-byte", "configuration:21:2"},
     false,
     {ENDPOINT + "bmAttributes_speed"}},
    {"endpoint_16_bytes_at_low_speed",
     {"--speed", "1.5", "--descriptor-byte", "configuration:22:16"},
     false,
     {ENDPOINT + "wMaxPacketSize_speed"}},
    {"full_speed_interrupt_bInterval_0", {"--descriptor-byte", "configuration:24:0"}, false, {ENDPOINT + "bInterval"}},
    {"low_speed_interrupt_bInterval_1",
     {"--speed", "1.5", "--descriptor-byte", "configuration:24:1"},
     false,
     {ENDPOINT + "bInterval"}},
    {"high_speed_interrupt_bInterval_32",
     with(HIGH_SPEED, {"--descriptor-byte", "configuration:24:32"}),
     false,
     {ENDPOINT + "bInterval"}},

    {"second_language_whose_strings_stall",
     {"--string", "0:060309040704"},
     false,
     {"manufacturer_0x0407.read", "product_0x0407.read", "serial_0x0407.read"}},

    {"get_status_short", {"--reply", "0x80:0:00"}, false, {"get_status.length"}},
    {"get_status_reserved_bit", {"--reply", "0x80:0:0400"}, false, {"get_status.reserved"}},
    {"get_status_stalls", {"--stall", "0x80:0"}, false, {"get_status.read"}},
    {"remote_wakeup_status_without_remote_wakeup", {"--reply", "0x80:0:0200"}, false, {"get_status.remote_wakeup"}},
    {"self_powered_status_on_a_bus_powered_configuration",
     {"--reply", "0x80:0:0100"},
     false,
     {"get_status.self_powered"}},
    {"get_configuration_empty", {"--reply", "0x80:8:"}, false, {"get_configuration.length"}},
    {"get_configuration_unknown_value", {"--reply", "0x80:8:05"}, false, {"get_configuration.value"}},
    {"get_configuration_0_when_configured", {"--reply", "0x80:8:00"}, false, {"get_configuration.value"}},
    {"get_interface_alternate_5", {"--reply", "0x81:10:05"}, false, {"get_interface0.value"}},
    // More than the 1 byte asked for is babble on the bus.
    {"get_interface_of_2_bytes", {"--reply", "0x81:10:0000"}, false, {"get_interface0.read"}},
    {"get_interface_empty", {"--reply", "0x81:10:"}, false, {"get_interface0.length"}},

    {"unknown_descriptor_answered", {"--no-stall", "descriptor"}, false, {"stall.descriptor_type"}},
    {"unknown_vendor_request_answered", {"--no-stall", "vendor"}, false, {"stall.vendor_request"}},
    {"wedged_after_a_descriptor_stall",
     {"--wedge-after-stall", "descriptor"},
     false,
     {"stall.descriptor_type.recovery"},
     {},
     {"stall.vendor_request"}},
    {"wedged_after_a_vendor_stall", {"--wedge-after-stall", "vendor"}, false, {"stall.vendor_request.recovery"}},
    // A time-out is no stall; the device answers the requests after it.
    {"unknown_descriptor_unanswered", {"--silent-instead-of-stall", "descriptor"}, false, {"stall.descriptor_type"}},
    {"device_descriptor_changed_by_a_stall",
     {"--change-after-stall", "vendor"},
     false,
     {"stall.vendor_request.recovery"}},

    {"device_descriptor_overlong", {"--overlong-reply", "1"}, false, {"lengths.device"}},
    {"device_descriptor_head_cut_to_4_bytes", {"--cut-reply", "1:4"}, false, {"lengths.device"}},
    {"configuration_header_overlong", {"--overlong-reply", "2"}, false, {"lengths.configuration"}},
    {"string_header_overlong", {"--overlong-reply", "3"}, false, {"lengths.string_header"}},
    {"device_descriptor_padded", {"--padded-reply", "1"}, false, {"lengths.device_long"}},
    {"configuration_set_padded", {"--padded-reply", "2"}, false, {"lengths.configuration_long"}},
    {"wLength_of_8_bits", {"--8-bit-wlength", "2"}, false, {"lengths.configuration_long"}},

    // What only warns: the status of interfaces and endpoints, which small firmware often gets
    // wrong and no host reads, and the rules of our own.
    {"interface_status_stalls", {"--stall", "0x81:0"}, false, {}, {"get_status.interface0.read"}},
    {"interface_status_stalls_strict", {"--stall", "0x81:0"}, true, {"get_status.interface0.read"}},
    {"interface_status_of_1_byte", {"--reply", "0x81:0:00"}, false, {}, {"get_status.interface0.length"}},
    {"endpoint_halted", {"--reply-index", "0x82:0:0x81:0100"}, false, {}, {"get_status.endpoint0x81.halt"}},
    {"endpoint_halted_strict", {"--reply-index", "0x82:0:0x81:0100"}, true, {"get_status.endpoint0x81.halt"}},
    {"nul_in_an_interface_string",
     {"--descriptor-byte", "configuration:17:9", "--string", "9:060341000000"},
     false,
     {},
     {"string9.no_nul"}},
};

class Conformance : public ::testing::TestWithParam<Device> {
protected:
    void SetUp() override
    {
        // Process id and row name together keep tests that run at the same time in separate
        // processes out of each other's files.
        directory = fs::temp_directory_path() / ("vusbprobe-conformance-" + std::to_string(getpid()) + "-" +
                                                 GetParam().name);
        // Process ids are reused, so a directory left by an interrupted run could otherwise supply
        // an old log or report.
        fs::remove_all(directory);
        fs::create_directories(directory);
    }
    // Runs after a failed ASSERT too, so the files of a failing test are gone afterwards; the
    // messages carry the output instead.
    void TearDown() override { fs::remove_all(directory); }
    // Adds the row's strict option to every command line, so the JSON run and the text run check
    // the same set of rules.
    std::vector<std::string> arguments(std::vector<std::string> more) const
    {
        std::vector<std::string> line{"check"};
        if (GetParam().strict)
            line.push_back("--strict");
        line.insert(line.end(), more.begin(), more.end());
        return line;
    }
    fs::path directory;
};

TEST_P(Conformance, FailsExactlyTheBrokenRule)
{
    const Device& device = GetParam();
    const fs::path junit = directory / "report.xml";
    const vusbprobe_test::Outcome run = launch(directory, device.options, arguments({"--json", "--junit", "{junit}"}));
    ASSERT_EQ(run.status, device.failed.empty() ? 0 : 1) << run.out << run.err;

    const json rules = json::parse(run.out).at("devices").at(0).at("checks").at(0).at("rules");
    std::map<std::string, Names> byResult;
    Names names;
    for (const json& rule : rules) {
        const std::string name = rule.at("name");
        EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
        EXPECT_FALSE(rule.at("section").get<std::string>().empty()) << rule;
        const std::string result = rule.at("result");
        byResult[result].insert(name);
        // What was seen goes with the verdict: the detail always, the bytes when some came.
        if (result == "fail" || result == "warn") {
            EXPECT_FALSE(rule.at("detail").get<std::string>().empty()) << rule;
            EXPECT_TRUE(rule.contains("bytes")) << rule;
        }
        // Only a rule that warns is a warning, and only without --strict.
        if (result == "warn") {
            EXPECT_EQ(rule.at("severity"), "warn") << rule;
        }
    }
    EXPECT_EQ(byResult["fail"], device.failed) << run.out;
    EXPECT_EQ(byResult["warn"], device.warned) << run.out;
    EXPECT_EQ(byResult["not_run"], device.notRun) << run.out;

    // JUnit: one case per rule, "check.RULE", failed or skipped as in JSON, its section in the message.
    const json suite = run.parsedJunit().at(0);
    ASSERT_EQ(suite.at("cases").size(), rules.size()) << suite;
    std::map<std::string, Names> byJunit;
    for (const json& c : suite.at("cases")) {
        byJunit[c.at("result")].insert(c.at("name").get<std::string>().substr(std::string("check.").size()));
        if (c.at("result") != "passed") {
            EXPECT_NE(c.at("message").get<std::string>().find(" ("), std::string::npos) << c;
        }
    }
    EXPECT_EQ(byJunit["failure"], device.failed);
    EXPECT_EQ(byJunit["skipped"], device.notRun);

    // Under --all the board gets the same verdict, rule by rule.
    const vusbprobe_test::RunVerdict one = vusbprobe_test::verdictOf(run);
    vusbprobe_test::expectSameVerdict(
        vusbprobe_test::verdictOf(
            launch(directory, device.options, arguments({"--all", "--json", "--junit", "{junit}"}))),
        one);

    // The text names each failed rule, each warning and each rule not run.
    const vusbprobe_test::Outcome text = launch(directory, device.options, arguments({}));
    EXPECT_EQ(text.status, run.status);
    const struct {
        const char* heading;
        const Names& names;
    } parts[] = {{"  check: fail: ", device.failed}, {"; warnings: ", device.warned}, {"; not run: ", device.notRun}};
    for (const auto& part : parts) {
        const std::size_t at = text.out.find(part.heading);
        EXPECT_EQ(at == std::string::npos, part.names.empty()) << part.heading << "\n" << text.out;
        for (const std::string& name : part.names)
            EXPECT_NE(text.out.find(name + ": ", at), std::string::npos) << name << "\n" << text.out;
    }

    // Whatever the device does, the check only reads: every request is device-to-host, and the
    // standard ones are GET_STATUS, GET_DESCRIPTOR, GET_CONFIGURATION and GET_INTERFACE.
    for (const testdevice::Event& event : run.events) {
        if (event.kind != testdevice::Event::Kind::Control)
            continue;
        const testdevice::Request& r = event.request;
        EXPECT_TRUE(r.requestType & 0x80) << "request type " << int(r.requestType) << ", request " << int(r.request);
        if ((r.requestType & 0x60) == 0) {
            EXPECT_TRUE(r.request == 0 || r.request == 6 || r.request == 8 || r.request == 10)
                << "standard request " << int(r.request);
        }
    }
}

// The row's name becomes the end of the test's name, so it must be unique in the table and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Devices, Conformance, ::testing::ValuesIn(DEVICES),
                         [](const ::testing::TestParamInfo<Device>& info) { return std::string(info.param.name); });

struct Configured {
    const char* name;
    std::vector<std::string> options; // usb-emulator's
    Names failed;
};

void PrintTo(const Configured& device, std::ostream* out)
{
    *out << device.name;
}

// check --configure: the requests that change the device's state, each rule broken alone.
const Configured CONFIGURED[] = {
    {"correct", {}, {}},
    {"two_alternate_settings", {"--configuration", ADDRESS_IN_TWO_SETTINGS}, {}},
    {"set_configuration_stalls", {"--stall", "0x00:9"}, {"configure.unconfigure", "configure.configure"}},
    {"get_interface_stays_at_0",
     {"--configuration", ADDRESS_IN_TWO_SETTINGS, "--reply", "0x81:10:00"},
     {"configure.interface0.1"}},
    {"set_interface_stalls_with_two_settings",
     {"--configuration", ADDRESS_IN_TWO_SETTINGS, "--stall", "0x01:11"},
     {"configure.interface0.0", "configure.interface0.1"}},
    {"halt_not_set", {"--stall", "0x02:3"}, {"configure.endpoint0x81.halt"}},
    {"halt_not_reported", {"--reply-index", "0x82:0:0x81:0000"}, {"configure.endpoint0x81.halt"}},
    {"halt_not_cleared", {"--stall", "0x02:1"}, {"configure.endpoint0x81.clear_halt"}},
    {"remote_wakeup_accepted_without_it", {"--reply", "0x00:3:"}, {"configure.remote_wakeup"}},
    {"remote_wakeup_offered_but_stalled", {"--descriptor-byte", "configuration:7:0xA0"}, {"configure.remote_wakeup"}},
    // An endpoint without an address has no halt to set.
    {"endpoint_descriptor_of_2_bytes",
     {"--configuration", ENDPOINT_OF_2_BYTES},
     {"interface0.0.endpoint.bLength", "interface0.0.endpoint.bEndpointAddress", "interface0.0.endpoint.bmAttributes",
      "interface0.0.endpoint.wMaxPacketSize"}},
};

class Configuring : public ::testing::TestWithParam<Configured> {};

TEST_P(Configuring, FailsExactlyTheBrokenRule)
{
    const Configured& device = GetParam();
    const fs::path directory =
        fs::temp_directory_path() / ("vusbprobe-configure-" + std::to_string(getpid()) + "-" + device.name);
    fs::create_directories(directory);
    const vusbprobe_test::Outcome run = launch(directory, device.options, {"check", "--configure", "--json"});
    const std::vector<testdevice::Event>& events = run.events;
    fs::remove_all(directory);
    ASSERT_EQ(run.status, device.failed.empty() ? 0 : 1) << run.out << run.err;
    Names failed;
    const json rules = json::parse(run.out).at("devices").at(0).at("checks").at(0).at("rules");
    for (const json& rule : rules) {
        if (rule.at("result") != "pass")
            failed.insert(rule.at("name").get<std::string>());
    }
    EXPECT_EQ(failed, device.failed) << run.out;
    // Unlike the check without --configure, it set the configuration.
    const bool unconfigured = std::any_of(events.begin(), events.end(), [](const testdevice::Event& event) {
        return event.kind == testdevice::Event::Kind::Control && event.request.requestType == 0 &&
               event.request.request == 9 && event.request.value == 0;
    });
    EXPECT_TRUE(unconfigured);
}

INSTANTIATE_TEST_SUITE_P(Devices, Configuring, ::testing::ValuesIn(CONFIGURED),
                         [](const ::testing::TestParamInfo<Configured>& info) { return std::string(info.param.name); });

// The manual lists the same rules as --list-rules, each with its severity and section, in the
// same order, and the text form has one line per rule.
TEST(RuleList, IsTheManuals)
{
    const fs::path directory = fs::temp_directory_path() / ("vusbprobe-rules-" + std::to_string(getpid()));
    fs::create_directories(directory);
    const vusbprobe_test::Outcome listed = launch(directory, {}, {"check", "--list-rules", "--json"});
    const vusbprobe_test::Outcome text = launch(directory, {}, {"check", "--list-rules"});
    fs::remove_all(directory);
    ASSERT_EQ(listed.status, 0) << listed.err;
    ASSERT_EQ(text.status, 0) << text.err;
    std::vector<std::string> fromProgram;
    const json document = json::parse(listed.out);
    for (const json& rule : document.at("rules"))
        fromProgram.push_back(rule.at("name").get<std::string>() + " " + rule.at("severity").get<std::string>() + " " +
                              rule.at("section").get<std::string>());
    std::vector<std::string> lines;
    std::istringstream textLines(text.out);
    for (std::string line; std::getline(textLines, line);)
        lines.push_back(line);
    EXPECT_EQ(lines, fromProgram);

    std::vector<std::string> fromManual;
    std::istringstream manual(readFile(MANUAL));
    const std::regex entry(R"(^\t- \*([^*]+)\* \((fail|warn), ([^)]*)\):.*)");
    for (std::string line; std::getline(manual, line);) {
        std::smatch match;
        if (std::regex_match(line, match, entry))
            fromManual.push_back(match[1].str() + " " + match[2].str() + " " + match[3].str());
    }
    EXPECT_EQ(fromManual, fromProgram);
}

// --verbose lists every rule of the check in the text output, under the verdict, and the
// requests the check sent.
TEST(RuleList, VerboseTextShowsEveryRule)
{
    const fs::path directory = fs::temp_directory_path() / ("vusbprobe-verbose-" + std::to_string(getpid()));
    fs::create_directories(directory);
    const vusbprobe_test::Outcome run = launch(directory, {}, {"check", "--verbose", "--junit", "r.xml"});
    const std::string report = readFile(directory / "r.xml");
    fs::remove_all(directory);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::size_t ruleLines = 0;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) {
        if (line.rfind("    pass ", 0) == 0) {
            ++ruleLines;
            EXPECT_EQ(line.back(), ')') << line;
        }
    }
    std::size_t cases = 0;
    for (std::size_t at = report.find("<testcase"); at != std::string::npos; at = report.find("<testcase", at + 1))
        ++cases;
    EXPECT_GT(ruleLines, 0u);
    EXPECT_EQ(ruleLines, cases) << run.out;
    // Then the requests it sent, the first the read of the device descriptor.
    EXPECT_NE(run.out.find("\n    sent 80 06 0100 0000 0012: 18 bytes\n"), std::string::npos) << run.out;
}

} // namespace
