// SPDX-License-Identifier: MIT
// `vusbprobe check` against emulated devices that each break one conformance rule, set up through
// usb-emulator's own options: the real binary must fail exactly that rule, in text, JSON and
// JUnit, also under --all, and a correct device must pass every rule without a request that
// changes its state.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator.h"
#include "probe.h"

namespace {

using nlohmann::json;
using Names = std::set<std::string>;
namespace fs = std::filesystem;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Launched {
    int status = -1;
    std::string out;
    std::string err;
};

// usb-emulator OPTIONS -- vusbprobe ARGUMENTS, its standard output and error caught in files.
Launched launch(const fs::path& directory, const std::vector<std::string>& options, const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{USB_EMULATOR};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.push_back(VUSBPROBE);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const fs::path out = directory / "stdout", err = directory / "stderr";
    const pid_t child = fork();
    if (child == 0) {
        // Whatever the run writes by a relative path stays in the test's own directory.
        if (chdir(directory.c_str()) != 0)
            _exit(127);
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        std::vector<char*> pointers;
        for (std::string& a : argv)
            pointers.push_back(a.data());
        pointers.push_back(nullptr);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err)};
}

struct Device {
    const char* name;
    std::vector<std::string> options;  // usb-emulator's, for the one device
    bool strict;
    Names failed;
    Names notRun = {};
};

void PrintTo(const Device& device, std::ostream* out)
{
    *out << device.name;
}

// The correct device's configuration set with the interface descriptor one byte longer, and the
// same with the endpoint descriptor one byte longer: either still walks to its end.
const char* const LONG_INTERFACE = "09021a000101008032" "0a04000001ff00000000" "0705810308000a";
const char* const LONG_ENDPOINT = "09021a000101008032" "0904000001ff000000" "0805810308000a00";
// Two endpoints with one address.
const char* const TWIN_ENDPOINTS = "090220000101008032" "0904000002ff000000" "0705810308000a" "0705810308000a";

const Names SPEED_RULES = {"device.bcdUSB_speed", "device.bMaxPacketSize0_speed", "endpoint0x81.low_speed"};

const Device DEVICES[] = {
    {"correct", {}, false, {}},
    {"correct_strict", {}, true, {}},
    {"correct_at_low_speed", {"--speed", "1.5"}, true, {}},
    {"correct_without_a_speed", {"--speed", "none"}, false, {}, SPEED_RULES},

    {"bcdUSB_unknown", {"--descriptor-byte", "device:2:0x05"}, false, {"device.bcdUSB"}},
    {"bcdUSB_too_old_for_high_speed", {"--speed", "480", "--descriptor-byte", "device:7:64"}, false,
     {"device.bcdUSB_speed"}},
    {"bMaxPacketSize0_16_at_low_speed", {"--speed", "1.5", "--descriptor-byte", "device:7:16"}, false,
     {"device.bMaxPacketSize0_speed"}},
    {"bMaxPacketSize0_8_at_high_speed",
     {"--speed", "480", "--descriptor-byte", "device:2:0x00", "--descriptor-byte", "device:3:0x02"}, false,
     {"device.bMaxPacketSize0_speed"}},

    {"configuration_bLength", {"--descriptor-byte", "configuration:0:8"}, false, {"configuration.bLength"}},
    {"configuration_bDescriptorType", {"--descriptor-byte", "configuration:1:3"}, false,
     {"configuration.bDescriptorType"}},
    {"configuration_wTotalLength", {"--descriptor-byte", "configuration:2:26"}, false, {"configuration.wTotalLength"}},
    {"configuration_bNumInterfaces", {"--descriptor-byte", "configuration:4:2"}, false,
     {"configuration.bNumInterfaces"}},
    {"configuration_bConfigurationValue", {"--descriptor-byte", "configuration:5:0"}, false,
     {"configuration.bConfigurationValue"}},
    {"configuration_bmAttributes", {"--descriptor-byte", "configuration:7:0x81"}, false,
     {"configuration.bmAttributes"}},
    {"configuration_walk", {"--descriptor-byte", "configuration:18:9"}, false, {"configuration.walk"}},
    {"configuration_endpoints_unique", {"--configuration", TWIN_ENDPOINTS}, false, {"configuration.endpoints_unique"}},

    {"interface_bLength", {"--configuration", LONG_INTERFACE}, false, {"interface0.0.bLength"}},
    {"interface_bNumEndpoints", {"--descriptor-byte", "configuration:13:2"}, false, {"interface0.0.bNumEndpoints"}},
    {"endpoint_bLength", {"--configuration", LONG_ENDPOINT}, false, {"endpoint0x81.bLength"}},
    {"endpoint_bEndpointAddress", {"--descriptor-byte", "configuration:20:0x91"}, false,
     {"endpoint0x91.bEndpointAddress"}},
    {"endpoint_wMaxPacketSize", {"--descriptor-byte", "configuration:22:0"}, false, {"endpoint0x81.wMaxPacketSize"}},
    {"endpoint_bulk_at_low_speed", {"--speed", "1.5", "--descriptor-byte", "configuration:21:2"}, false,
     {"endpoint0x81.low_speed"}},
    {"endpoint_16_bytes_at_low_speed", {"--speed", "1.5", "--descriptor-byte", "configuration:22:16"}, false,
     {"endpoint0x81.low_speed"}},

    {"get_status_short", {"--reply", "0x80:0:00"}, false, {"get_status.length"}},
    {"get_status_reserved_bit", {"--reply", "0x80:0:0400"}, false, {"get_status.reserved"}},
    {"get_status_stalls", {"--stall", "0x80:0"}, false, {"get_status.read"}},
    {"get_configuration_empty", {"--reply", "0x80:8:"}, false, {"get_configuration.length"}},
    {"get_configuration_unknown_value", {"--reply", "0x80:8:05"}, false, {"get_configuration.value"}},

    {"unknown_descriptor_answered", {"--no-stall", "descriptor"}, false, {"stall.descriptor_type"}},
    {"unknown_vendor_request_answered", {"--no-stall", "vendor"}, false, {"stall.vendor_request"}},
    {"wedged_after_a_descriptor_stall", {"--wedge-after-stall", "descriptor"}, false,
     {"stall.descriptor_type.recovery"}, {"stall.vendor_request"}},
    {"wedged_after_a_vendor_stall", {"--wedge-after-stall", "vendor"}, false, {"stall.vendor_request.recovery"}},

    {"device_descriptor_overlong", {"--overlong-reply", "1"}, false, {"lengths.device"}},
    {"configuration_header_overlong", {"--overlong-reply", "2"}, false, {"lengths.configuration"}},
    {"string_header_overlong", {"--overlong-reply", "3"}, false, {"lengths.string_header"}},

    // The extra rules of --strict, which some good firmware fails: passed without it.
    {"self_powered_mismatch", {"--descriptor-byte", "configuration:7:0xC0"}, false, {}},
    {"self_powered_mismatch_strict", {"--descriptor-byte", "configuration:7:0xC0"}, true, {"strict.self_powered"}},
    {"interface_status_stalls", {"--stall", "0x81:0"}, false, {}},
    {"interface_status_stalls_strict", {"--stall", "0x81:0"}, true, {"strict.interface0.status"}},
    {"endpoint_halted_strict", {"--reply", "0x82:0:0100"}, true, {"strict.endpoint0x81.status"}},
};

class Conformance : public ::testing::TestWithParam<Device> {
protected:
    void SetUp() override
    {
        directory = fs::temp_directory_path() / ("vusbprobe-conformance-" + std::to_string(getpid()) + "-" +
                                                 GetParam().name);
        fs::remove_all(directory);
        fs::create_directories(directory);
    }
    void TearDown() override { fs::remove_all(directory); }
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
    const std::string junit = (directory / "report.xml").string();
    const std::string log = (directory / "requests.log").string();
    std::vector<std::string> options = device.options;
    options.insert(options.end(), {"--log", log});
    const Launched run = launch(directory, options, arguments({"--json", "--junit", junit}));
    ASSERT_EQ(run.status, device.failed.empty() ? 0 : 1) << run.out << run.err;

    const json rules = json::parse(run.out).at("devices").at(0).at("checks").at(0).at("rules");
    Names failed, notRun, names;
    for (const json& rule : rules) {
        const std::string name = rule.at("name");
        EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
        if (rule.at("result") == "fail") {
            failed.insert(name);
            // What was seen goes with the verdict: the detail always, the bytes when some came.
            EXPECT_FALSE(rule.at("detail").get<std::string>().empty()) << rule;
            EXPECT_TRUE(rule.contains("bytes")) << rule;
        } else if (rule.at("result") == "not_run") {
            notRun.insert(name);
        }
    }
    EXPECT_EQ(failed, device.failed) << run.out;
    EXPECT_EQ(notRun, device.notRun) << run.out;
    EXPECT_EQ(names.count("strict.self_powered"), device.strict ? 1u : 0u);

    // JUnit carries the same verdict as the text: every failed rule named in the check's failure.
    const std::string report = readFile(junit);
    EXPECT_EQ(vusbprobe_test::junitSchemaErrors(junit), "") << report;
    for (const std::string& name : device.failed)
        EXPECT_NE(report.find(name + ": "), std::string::npos) << name << "\n" << report;

    // Under --all the board gets the same verdict, rule by rule.
    auto verdict = [&](const Launched& launched) {
        vusbprobe_test::Outcome outcome;
        outcome.status = launched.status;
        outcome.out = launched.out;
        outcome.junit = junit;
        return vusbprobe_test::verdictOf(outcome);
    };
    const vusbprobe_test::RunVerdict one = verdict(run);
    vusbprobe_test::expectSameVerdict(
        verdict(launch(directory, device.options, arguments({"--all", "--json", "--junit", junit}))), one);
    const Launched text = launch(directory, device.options, arguments({}));
    EXPECT_EQ(text.status, run.status);
    for (const std::string& name : device.failed)
        EXPECT_NE(text.out.find(name + ": "), std::string::npos) << name << "\n" << text.out;
    const std::size_t notRunAt = text.out.find("; not run: ");
    for (const std::string& name : device.notRun) {
        ASSERT_NE(notRunAt, std::string::npos) << text.out;
        EXPECT_NE(text.out.find(name + ": ", notRunAt), std::string::npos) << name << "\n" << text.out;
    }

    // Whatever the device does, the check only reads: every request is device-to-host, and the
    // standard ones are GET_STATUS, GET_DESCRIPTOR and GET_CONFIGURATION.
    for (const testdevice::Event& event : testdevice::readLogFile(log)) {
        if (event.kind != testdevice::Event::Kind::Control)
            continue;
        const testdevice::Request& r = event.request;
        EXPECT_TRUE(r.requestType & 0x80) << "request type " << int(r.requestType) << ", request " << int(r.request);
        if ((r.requestType & 0x60) == 0) {
            EXPECT_TRUE(r.request == 0 || r.request == 6 || r.request == 8) << "standard request " << int(r.request);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, Conformance, ::testing::ValuesIn(DEVICES),
                         [](const ::testing::TestParamInfo<Device>& info) { return std::string(info.param.name); });

} // namespace
