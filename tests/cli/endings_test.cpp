// SPDX-License-Identifier: MIT
// Every field of every output (text, JSON, JUnit) for each way a run ends: passed, failed, no
// device, a device that cannot be opened or read, an ambiguous selection, and --all with a board
// that cannot be read or opened. Each ending runs twice on fresh devices: once with --json and
// --junit (their figures compared with each other), once with the text output; and each of
// those again under --all, which must give the verdict of one board.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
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
using testdevice::Fault;
using testdevice::Firmware;
using testdevice::Identity;
using vusbprobe_test::check;
using vusbprobe_test::Outcome;
using vusbprobe_test::Probe;
using vusbprobe_test::runnerValues;
using vusbprobe_test::ScratchDirectory;

// Passed as --seed by the fixture's runs. The expected texts below also spell it out as "seed 5",
// and the interrupted run passes a literal "5", so a new value has to be changed in those places
// too.
constexpr std::uint32_t SEED = 5;
// 2^32 + 1, that is 4294967297, does not fit 32 bits: a counter cut to 32 bits anywhere on the way
// from the device to a report would come out as 1.
constexpr std::uint64_t JIFFIES = (1ull << 32) + 1;

// Lower case, without prefix or padding: 9 gives "9" and 0 gives "0". Callers put the "0x" in
// front themselves.
std::string hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// Pads to two digits, so 9 gives "09". The width is a minimum: a value above 0xFF would print more
// digits, so callers mask or shift down to one byte first.
std::string twoDigits(unsigned byte)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02x", byte);
    return text;
}

// Returned as a set so that a comparison fails on an unexpected field as well as on a missing one,
// while the order of the fields does not matter.
std::set<std::string> keys(const json& object)
{
    std::set<std::string> names;
    for (const auto& item : object.items())
        names.insert(item.key());
    return names;
}

// The exact top-level fields of a JSON report, null ones included. A field added to the report has
// to be added here, or the comparisons with this set fail.
const std::set<std::string> REPORT_KEYS = {"format_version", "version", "host",  "started", "result",
                                           "seed",           "devices", "error", "signal"};

// Where and when a JSON report comes from: this build on this host, started within the last
// minute, in UTC.
void expectHeader(const json& document)
{
    EXPECT_EQ(document.at("format_version"), 1);
    EXPECT_EQ(document.at("version"), VUSBPROBE_VERSION);
    // The buffer starts zeroed and gethostname is told of one byte less, so the name stays
    // terminated even where it is cut to fit.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(document.at("host"), host);
    const std::string started = document.at("started");
    std::tm utc{};
    // strptime stops after the seconds and leaves the rest of the string alone, so the trailing
    // "Z" needs the check of its own below. A failed parse leaves this function at once, because
    // utc would then hold no usable time.
    ASSERT_NE(strptime(started.c_str(), "%Y-%m-%dT%H:%M:%S", &utc), nullptr) << started;
    EXPECT_TRUE(started.ends_with("Z")) << started;
    // timegm reads the fields as UTC. mktime would read them as local time and shift the age by
    // the zone's offset, out of the 0 to 59 seconds accepted here.
    const double age = std::difftime(std::time(nullptr), timegm(&utc));
    EXPECT_GE(age, 0) << started;
    EXPECT_LT(age, 60) << started;
}

// getline drops the newline, so "a\nb\n" gives two entries and no empty third one. An empty line
// in the middle does count, which matters to the tests that compare the number of lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> list;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        list.push_back(line);
    return list;
}

// The rules a correct device at full speed is checked by.
std::set<std::string> ruleNames()
{
    // These 20 names stand alone; the groups below add 61 more by prefix, 81 in all. The text
    // output's "check: pass, N rules" is compared with the size of this set, so a rule added to
    // the check must be entered here.
    std::set<std::string> names = {"lengths.device",
                                   "lengths.device_long",
                                   "lengths.configuration",
                                   "lengths.configuration_long",
                                   "lengths.string_header",
                                   "string0.size",
                                   "string0.bLength_even",
                                   "string0.bDescriptorType",
                                   "string0.bLength_matches",
                                   "string0.langid",
                                   "get_status.length",
                                   "get_status.reserved",
                                   "get_status.self_powered",
                                   "get_status.remote_wakeup",
                                   "get_configuration.length",
                                   "get_configuration.value",
                                   "get_interface0.length",
                                   "get_interface0.value",
                                   "get_status.interface0.length",
                                   "get_status.interface0.reserved"};
    // Rules that share a prefix. The prefix carries its own final dot, because the loop below
    // joins the two parts as they are: "device." and "bLength" become "device.bLength".
    const struct {
        const char* prefix;
        std::vector<const char*> rules;
    } groups[] = {
        {"device.",
         {"bLength", "bDescriptorType", "bcdUSB", "bcdUSB_speed", "bDeviceSubClass", "bMaxPacketSize0",
          "bMaxPacketSize0_speed", "bNumConfigurations"}},
        {"configuration.",
         {"bLength", "bDescriptorType", "wTotalLength", "bNumInterfaces", "interfaces", "interface_numbers",
          "alternate_settings", "interfaces_unique", "bConfigurationValue", "bmAttributes", "bMaxPower", "walk",
          "endpoints_unique", "descriptor_types"}},
        {"interface0.0.", {"bLength", "bNumEndpoints"}},
        {"interface0.0.endpoint0x81.",
         {"bLength", "bEndpointAddress", "bmAttributes", "wMaxPacketSize", "bmAttributes_speed", "wMaxPacketSize_speed",
          "bInterval"}},
        {"manufacturer.", {"bLength", "bLength_even", "bDescriptorType", "bLength_matches", "utf16", "no_nul"}},
        {"product.", {"bLength", "bLength_even", "bDescriptorType", "bLength_matches", "utf16", "no_nul"}},
        {"serial.", {"bLength", "bLength_even", "bDescriptorType", "bLength_matches", "utf16", "no_nul"}},
        {"get_status.endpoint0x00.", {"length", "halt", "reserved"}},
        {"get_status.endpoint0x81.", {"length", "halt", "reserved"}},
        {"stall.",
         {"configuration_index", "configuration_index.recovery", "descriptor_type", "descriptor_type.recovery",
          "vendor_request", "vendor_request.recovery"}},
    };
    for (const auto& group : groups) {
        for (const char* rule : group.rules)
            names.insert(std::string(group.prefix) + rule);
    }
    return names;
}

// Reads the last component of the path as a decimal number, leading zeros allowed: a node ending
// in "/004" gives 4. stoi throws if that component does not start with a number.
int addressOf(const std::string& node)
{
    return std::stoi(node.substr(node.rfind('/') + 1));
}

// Converted from the text the device sends to the UTF-8 that the reports print. The product and
// serial texts are plain enough to be spelled out as literals below.
const std::string MANUFACTURER = testdevice::utf8FromDeviceText(Identity::expected().manufacturer);

// The device line of the text output and the device fields of JSON, for device `node` at port `port`.
std::string deviceLine(const std::string& node, int bus, int address, const std::string& port)
{
    return node + " bus " + std::to_string(bus) + " address " + std::to_string(address) + " port " + port + ": \"" +
           MANUFACTURER + "\" \"Trevanko\" \"Ostrelin\"";
}

// Checks who the device is and the exact set of its fields. What "checks" and "not_run" hold
// differs between endings, so only their presence is tested here and the values are left to the
// callers.
void expectDeviceFields(const json& device, const std::string& node, int bus, int address, const std::string& port,
                        std::uint32_t seed)
{
    EXPECT_EQ(keys(device), (std::set<std::string>{"node", "bus", "address", "port", "manufacturer", "product",
                                                   "serial", "seed", "checks", "not_run"}));
    EXPECT_EQ(device.at("node"), node);
    EXPECT_EQ(device.at("bus"), bus);
    EXPECT_EQ(device.at("address"), address);
    EXPECT_EQ(device.at("port"), port);
    EXPECT_EQ(device.at("manufacturer"), MANUFACTURER);
    EXPECT_EQ(device.at("product"), "Trevanko");
    EXPECT_EQ(device.at("serial"), "Ostrelin");
    EXPECT_EQ(device.at("seed"), seed);
}

// The one device, on the emulator's first node, of a run that ended without an error: the fields
// every such run's document has, checked.
const json& soleDevice(const json& document, const Emulator& emulator)
{
    EXPECT_EQ(document.at("seed"), SEED);
    EXPECT_TRUE(document.at("error").is_null());
    // Not fatal, since a function that returns a value cannot use ASSERT. With an empty list the
    // at(0) below throws, and GoogleTest reports that as a failure of the test.
    EXPECT_EQ(document.at("devices").size(), 1u);
    // The reference returned points into the document, so the caller must keep the document alive
    // as long as it uses the device.
    const json& device = document.at("devices").at(0);
    // The address is taken from the node's name because new devices get new addresses on the bus;
    // bus 1 and port "1-1" are the same for the first device of any emulator here.
    expectDeviceFields(device, emulator.node(0), 1, addressOf(emulator.node(0)), "1-1", SEED);
    EXPECT_TRUE(device.at("not_run").is_null());
    return device;
}

// A descriptor check whose every rule passed.
void expectCheckPassed(const json& check)
{
    EXPECT_EQ(keys(check), (std::set<std::string>{"name", "result", "rules", "requests"}));
    EXPECT_EQ(check.at("result"), "pass");
    std::set<std::string> names;
    for (const json& rule : check.at("rules")) {
        // A passed rule has these four fields and no others, so a stray message on a rule that
        // passed makes the test fail.
        EXPECT_EQ(keys(rule), (std::set<std::string>{"name", "result", "section", "severity"})) << rule;
        EXPECT_EQ(rule.at("result"), "pass") << rule;
        names.insert(rule.at("name"));
    }
    // Compared as sets, so a rule that was left out and a rule nobody expected both show up by
    // name.
    EXPECT_EQ(names, ruleNames());
    // The set merges equal names, so a rule reported twice would slip through the comparison
    // above: 82 entries with one repeated still give 81 names. Comparing the sizes catches that.
    EXPECT_EQ(check.at("rules").size(), names.size());
}

// The "failures_by_kind" object of a run without failures. All five kinds are listed even at zero;
// transfer errors are an object, empty here, where the others are plain counts. The failed ending
// changes one count in it to get its own expected value.
json noFailures()
{
    return {{"transfer_error", json::object()}, {"short_reply", 0}, {"wrong_command", 0}, {"wrong_return", 0},
            {"wrong_value", 0}};
}

// The echo check's fields that every run has, and its figures against each other.
void expectEchoFigures(const json& echo, unsigned count, unsigned exchanges)
{
    // `count` is the number of exchanges asked for and `exchanges` the number made. They differ
    // when a run stops early: the failed ending passes 10 and 4, the interrupted one 10000000 and
    // what the device saw.
    EXPECT_EQ(keys(echo), (std::set<std::string>{"name", "result", "count", "duration_s", "keep_going", "exchanges",
                                                 "lost_exchanges", "failures", "first_failure", "failures_by_kind",
                                                 "device_gone", "seconds", "rate_per_s", "latency_us", "recoveries"}));
    EXPECT_EQ(echo.at("recoveries"), json::array());
    EXPECT_EQ(echo.at("lost_exchanges"), 0);
    EXPECT_EQ(echo.at("count"), count);
    // Null because these runs are limited by --count and not by a duration.
    EXPECT_TRUE(echo.at("duration_s").is_null());
    EXPECT_EQ(echo.at("keep_going"), false);
    EXPECT_EQ(echo.at("exchanges"), exchanges);
    EXPECT_EQ(echo.at("device_gone"), false);
    const double seconds = echo.at("seconds");
    // Must hold before the division below, which would otherwise have no meaningful result.
    EXPECT_GT(seconds, 0);
    // The tolerance admits a rate rounded to one decimal, which is off by at most 0.05, plus a
    // little for the floating-point arithmetic.
    EXPECT_NEAR(echo.at("rate_per_s").get<double>(), exchanges / seconds, 0.051);
    const json& latency = echo.at("latency_us");
    EXPECT_EQ(keys(latency), (std::set<std::string>{"min", "p50", "p99", "max"}));
    const double min = latency.at("min"), p50 = latency.at("p50"), p99 = latency.at("p99"), max = latency.at("max");
    EXPECT_GT(min, 0);
    EXPECT_LE(min, p50);
    EXPECT_LE(p50, p99);
    EXPECT_LE(p99, max);
    // One exchange lasts no longer than the run, and all of them no less than the fastest each.
    EXPECT_LE(max, seconds * 1e6 + 0.05);
    // Rounding can raise the minimum by up to 0.05 us, and the product repeats that error once per
    // exchange, so the slack grows with the count: 1 us for 20 exchanges.
    EXPECT_LE(min * exchanges, seconds * 1e6 + 0.05 * exchanges);
}

// The jiffies are taken as 64 bits so that the comparison still holds for JIFFIES, which is larger
// than 32 bits can store.
void expectStatusPassed(const json& status, unsigned state, std::uint64_t jiffies)
{
    EXPECT_EQ(keys(status), (std::set<std::string>{"name", "result", "state", "jiffies"}));
    EXPECT_EQ(status.at("result"), "pass");
    EXPECT_EQ(status.at("state"), state);
    EXPECT_EQ(status.at("jiffies"), jiffies);
}

// Keeps the order of the report, unlike keys(), so the callers also check that the echo case comes
// before the case that follows it.
std::vector<std::string> caseNames(const json& suite)
{
    std::vector<std::string> names;
    for (const json& c : suite.at("cases"))
        names.push_back(c.at("name"));
    return names;
}

// The JUnit suite without the check's cases, which come first: one per rule, "check.RULE" in the
// order of the JSON document's rules, each passed.
json otherCases(const json& suite, const json& check)
{
    const json& rules = check.at("rules");
    const json& cases = suite.at("cases");
    // A copy in which only the case list is replaced. The suite's own counts and time still cover
    // the rule cases, which is why callers expect "tests" to be the number of rules plus 2 while
    // two cases remain here.
    json rest = suite;
    rest["cases"] = json::array();
    // Too few cases is reported but does not end the function. The loop runs over the cases and
    // uses a rule only while i is below the number of rules, so neither list is read past its end.
    EXPECT_GE(cases.size(), rules.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (i >= rules.size()) {
            rest["cases"].push_back(cases[i]);
            continue;
        }
        EXPECT_EQ(cases[i].at("name"), "check." + rules[i].at("name").get<std::string>());
        EXPECT_EQ(cases[i].at("result"), "passed") << cases[i];
    }
    return rest;
}

// The echo run's figures among a suite's properties are the JSON document's of the same run.
void expectJunitFigures(const json& properties, const json& echo)
{
    // JUnit properties are text, so the JSON number is turned into its text form with dump()
    // before the two are compared.
    EXPECT_EQ(properties.at("echo.exchanges"), echo.at("exchanges").dump());
    EXPECT_EQ(properties.at("echo.failures"), echo.at("failures").dump());
    // Wider than the 0.05 of one rounding to a single decimal: two figures rounded separately from
    // the same rate may lie 0.1 apart.
    EXPECT_NEAR(std::stod(properties.at("echo.rate_per_s").get<std::string>()), echo.at("rate_per_s").get<double>(),
                0.1001);
    for (const char* figure : {"min", "p50", "p99", "max"}) {
        // No tolerance beyond floating-point noise: the two reports must give the same decimals
        // for a latency.
        EXPECT_DOUBLE_EQ(std::stod(properties.at(std::string("echo.latency_us.") + figure).get<std::string>()),
                         echo.at("latency_us").at(figure).get<double>())
            << figure;
    }
}

// A suite's time is its cases' together; each case has its own, the echo case the run's length.
void expectJunitTimes(const json& suite, const json& echo)
{
    double total = 0;
    for (const json& c : suite.at("cases")) {
        EXPECT_GE(c.at("time").get<double>(), 0) << c;
        total += c.at("time").get<double>();
        if (c.at("name") == "echo") {
            // Half a millisecond plus a little: the room that rounding to three decimals of a
            // second needs.
            EXPECT_NEAR(c.at("time").get<double>(), echo.at("seconds").get<double>(), 0.0005001) << c;
        }
    }
    // Each case's time may be off by half a millisecond and so may the suite's own, hence the
    // number of cases plus one. For a passed run with 81 rules, echo and status that is 84 times
    // 0.0005, or 0.042 s.
    EXPECT_NEAR(suite.at("time").get<double>(), total, 0.0005 * (suite.at("cases").size() + 1)) << suite;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(suite.at("hostname"), host);
    for (const json& c : suite.at("cases"))
        EXPECT_EQ(c.at("classname"), suite.at("name")) << "a port without dots is its own class name";
    // regex_match has to match the whole string, so this timestamp must end with the seconds. It
    // has no "Z", unlike "started" in the JSON document.
    EXPECT_TRUE(std::regex_match(suite.at("timestamp").get<std::string>(),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << suite.at("timestamp");
}

// A run that ended before any device was tested: the message is what standard error says.
void expectNoDeviceTested(const Outcome& outcome, const std::string& reason)
{
    // rfind with position 0 looks at the start of the string only, so this asks whether the text
    // begins with the program's prefix. It also makes sure the text is not empty before back() is
    // called on it.
    ASSERT_EQ(outcome.err.rfind("vusbprobe: ", 0), 0u) << outcome.describe();
    ASSERT_EQ(outcome.err.back(), '\n');
    // Cuts off the 11 characters of "vusbprobe: " and the final newline: "vusbprobe: abc\n" has 15
    // characters, and 15 - 12 leaves the 3 of "abc".
    const std::string message = outcome.err.substr(11, outcome.err.size() - 12);
    // The reason is a fragment that the message must contain. The full message is then compared
    // exactly with the JSON error and the JUnit case below, so the three outputs cannot differ
    // from each other.
    EXPECT_NE(message.find(reason), std::string::npos) << message;

    const json document = outcome.parsedJson();
    EXPECT_EQ(keys(document), REPORT_KEYS);
    expectHeader(document);
    EXPECT_TRUE(document.at("signal").is_null());
    EXPECT_EQ(document.at("result"), "error");
    // The seed is reported even though no exchange used it.
    EXPECT_EQ(document.at("seed"), SEED);
    EXPECT_EQ(document.at("devices"), json::array());
    EXPECT_EQ(document.at("error"), message);

    // Without a device there is no port to name a suite after, so one suite named after the
    // program holds a single case, "device", that carries the error. It counts as an error and not
    // as a failure, which is left to devices that were tested.
    const json junit = outcome.parsedJunit();
    ASSERT_EQ(junit.size(), 1u) << junit;
    const json& suite = junit.at(0);
    EXPECT_EQ(suite.at("name"), "vusbprobe");
    EXPECT_EQ(suite.at("tests"), 1);
    EXPECT_EQ(suite.at("failures"), 0);
    EXPECT_EQ(suite.at("errors"), 1);
    ASSERT_EQ(suite.at("cases").size(), 1u);
    const json& device = suite.at("cases").at(0);
    EXPECT_EQ(device.at("name"), "device");
    EXPECT_EQ(device.at("result"), "error");
    EXPECT_EQ(device.at("message"), message);
}

// The text output of a run that tested no device claims nothing.
void expectNoTextVerdict(const std::string& text)
{
    // Looks for the word anywhere in the output, so these endings may not print it even as part of
    // another line.
    EXPECT_EQ(text.find("pass"), std::string::npos) << text;
}

// One row of the table that drives the Reports tests. `devices` sets up boards on a fresh
// emulator, the arguments are run against it, the exit status is compared, and then `reports` or
// `text` examines the outcome, depending on the outputs asked for.
struct Ending {
    // Becomes part of the GoogleTest name, so it must be unique in the table and consist of
    // letters, digits and underscores.
    const char* name;
    // Called once for each run, up to four times in a test, so it must build the same boards every
    // time and keep nothing between calls.
    std::function<void(Emulator&)> devices;
    std::vector<std::string> arguments;  // the command and its options, without the outputs
    // The exit status expected from both runs. In the table 0 is a pass, 1 a failed board, 2 an
    // ambiguous selection, 3 no device and 4 a device that could not be opened or read.
    int status;
    // Checks the run with --json and --junit, and the run with the text output.
    std::function<void(const Outcome&, const Emulator&)> reports;
    std::function<void(const Outcome&, const Emulator&)> text;
    // Set for endings that rest on a node's file mode. Root may open a node whatever its mode, so
    // vusbprobe has to run as another user for the refusal to happen.
    bool unprivileged = false;
    // Run again under --all, which must give the same verdict; not for an ending of the selection
    // among boards without a selector, which --all does not make.
    bool sameUnderAll = true;
};

// GoogleTest finds this by the type of its argument, so it must stay in the namespace of Ending.
// Without it a failing test would print the row as raw bytes.
void PrintTo(const Ending& ending, std::ostream* out)
{
    *out << ending.name;
}

// State 7 and the large jiffies count are values that the status check has to carry unchanged into
// the reports.
void passingDevice(Emulator& emulator)
{
    Firmware firmware;
    firmware.setStatus(7, JIFFIES);
    emulator.addDevice(std::move(firmware));
}

void deviceFailingExchange3(Emulator& emulator)
{
    Firmware firmware;
    // Exchanges are numbered from 0, so this spoils the fourth one. The run stops there, which is
    // why the reports speak of 4 of 10 exchanges.
    firmware.faultAt(3, {Fault::Kind::WrongReturn, 9});
    // Another state and count than the passing device has, so that an answer mixed up between the
    // two would be noticed.
    firmware.setStatus(3, 1234);
    emulator.addDevice(std::move(firmware));
}

std::string wrongReturnVerdict()
{
    // The value sent in exchange 3 is the fourth of the seed's sequence, so four values are
    // generated and the last is taken.
    return "received wrong return 0x9 instead of 0x0 in exchange 3, value sent = 0x" + hex(runnerValues(SEED, 4)[3]);
}

// The members are given by position: name, devices, arguments, status, reports, text, then the two
// flags. A row that sets the last flag, sameUnderAll, must therefore also write out `unprivileged`
// before it.
const Ending ENDINGS[] = {
    {"passed",
     passingDevice,
     {"test", "--count", "20"},
     0,
     [](const Outcome& outcome, const Emulator& emulator) {
         EXPECT_EQ(outcome.err, "");
         // Compares what the device received with the sequence the seed gives, so the values and
         // their order are checked at the far end and not just in the report.
         EXPECT_EQ(outcome.echoValues(0), runnerValues(SEED, 20));
         const json document = outcome.parsedJson();
         EXPECT_EQ(keys(document), REPORT_KEYS);
         expectHeader(document);
         EXPECT_TRUE(document.at("signal").is_null());
         EXPECT_EQ(document.at("result"), "pass");
         const json& device = soleDevice(document, emulator);
         // Check, echo and status, in that order; the at(0), at(1) and at(2) below rely on it. An
         // ASSERT here leaves this lambda only, and the test goes on after it.
         ASSERT_EQ(device.at("checks").size(), 3u);
         expectCheckPassed(device.at("checks").at(0));
         const json& echo = device.at("checks").at(1);
         EXPECT_EQ(echo.at("name"), "echo");
         EXPECT_EQ(echo.at("result"), "pass");
         expectEchoFigures(echo, 20, 20);
         EXPECT_EQ(echo.at("failures"), 0);
         EXPECT_TRUE(echo.at("first_failure").is_null());
         EXPECT_EQ(echo.at("failures_by_kind"), noFailures());
         EXPECT_EQ(device.at("checks").at(2).at("name"), "status");
         expectStatusPassed(device.at("checks").at(2), 7, JIFFIES);

         const json junit = outcome.parsedJunit();
         ASSERT_EQ(junit.size(), 1u);
         const json& check = device.at("checks").at(0);
         const json suite = otherCases(junit.at(0), check);
         EXPECT_EQ(suite.at("name"), "1-1");
         // The rule cases plus echo and status: 81 + 2 = 83.
         EXPECT_EQ(suite.at("tests"), check.at("rules").size() + 2);
         EXPECT_EQ(suite.at("failures"), 0);
         EXPECT_EQ(suite.at("errors"), 0);
         const json& properties = suite.at("properties");
         // These 13 properties are the full set for a run without failures. The failed ending has
         // 14, the extra one being the kind of failure that occurred.
         EXPECT_EQ(keys(properties),
                   (std::set<std::string>{"seed", "port", "node", "manufacturer", "product", "serial", "echo.exchanges",
                                          "echo.failures", "echo.rate_per_s", "echo.latency_us.min",
                                          "echo.latency_us.p50", "echo.latency_us.p99", "echo.latency_us.max"}));
         EXPECT_EQ(properties.at("seed"), std::to_string(SEED));
         EXPECT_EQ(properties.at("port"), "1-1");
         EXPECT_EQ(properties.at("node"), emulator.node(0));
         EXPECT_EQ(properties.at("manufacturer"), MANUFACTURER);
         EXPECT_EQ(properties.at("product"), "Trevanko");
         EXPECT_EQ(properties.at("serial"), "Ostrelin");
         expectJunitFigures(properties, echo);
         EXPECT_EQ(caseNames(suite), (std::vector<std::string>{"echo", "status"}));
         // Goes through the suite as reported and not the reduced copy, so that the rule cases
         // have their class name checked as well.
         for (const json& c : junit.at(0).at("cases")) {
             EXPECT_EQ(c.at("result"), "passed") << c;
             EXPECT_EQ(c.at("classname"), "1-1") << c;
         }
         // Needs the suite as reported: its time includes the rule cases, which the reduced copy
         // no longer lists, so the sum would not match there.
         expectJunitTimes(junit.at(0), echo);
     },
     [](const Outcome& outcome, const Emulator& emulator) {
         EXPECT_EQ(outcome.err, "");
         const std::vector<std::string> text = lines(outcome.out);
         // One line each for the device, check, echo, timing, status and result. The indices below
         // depend on this number and this order.
         ASSERT_EQ(text.size(), 6u) << outcome.out;
         EXPECT_EQ(text[0], deviceLine(emulator.node(0), 1, addressOf(emulator.node(0)), "1-1"));
         EXPECT_EQ(text[1], "  check: pass, " + std::to_string(ruleNames().size()) + " rules");
         EXPECT_EQ(text[2], "  echo: pass, 20 of 20 exchanges, seed 5");
         const std::regex timing("  timing: [0-9]+\\.[0-9] exchanges/s; latency min ([0-9.]+) us, p50 ([0-9.]+) us, "
                                 "p99 ([0-9.]+) us, max ([0-9.]+) us");
         std::smatch figures;
         // The figures point into text[3], so that string must stay unchanged while they are read.
         ASSERT_TRUE(std::regex_match(text[3], figures, timing)) << text[3];
         // Groups 1 to 4 are min, p50, p99 and max. Each is compared with the next one, so the
         // loop ends at 3 to keep i + 1 on the last group.
         for (int i = 1; i < 4; ++i)
             EXPECT_LE(std::stod(figures[i]), std::stod(figures[i + 1])) << text[3];
         EXPECT_EQ(text[4], "  status: pass, state 7, jiffies 4294967297");
         EXPECT_EQ(text[5], "result: pass, seed 5");
     }},
    {"failed",
     deviceFailingExchange3,
     {"test", "--count", "10"},
     1,
     [](const Outcome& outcome, const Emulator& emulator) {
         EXPECT_EQ(outcome.err, "");
         // Known from the seed alone, so the expected reply and verdict can be written down
         // without reading them from the report.
         const unsigned value = runnerValues(SEED, 4)[3];
         const json document = outcome.parsedJson();
         EXPECT_EQ(document.at("result"), "fail");
         // Called for the checks it makes; the device it returns is not needed, because the checks
         // below are looked up by name.
         soleDevice(document, emulator);
         expectCheckPassed(check(document, "check"));
         const json& echo = check(document, "echo");
         EXPECT_EQ(echo.at("result"), "fail");
         expectEchoFigures(echo, 10, 4);
         EXPECT_EQ(echo.at("failures"), 1);
         // The reply is the command byte, the return byte spoiled to 9, and the value with its low
         // byte first: a value of 0x1234 would read "00 09 34 12".
         const std::string reply = "00 09 " + twoDigits(value & 0xFF) + " " + twoDigits(value >> 8);
         // Compares the whole object, so a missing or additional field fails too. "error" is null
         // because the transfer itself worked and just its content was wrong.
         EXPECT_EQ(echo.at("first_failure"), (json{{"exchange", 3}, {"value", value}, {"received", 4},
                                                   {"reply", reply}, {"error", nullptr},
                                                   {"verdict", wrongReturnVerdict()}}));
         json byKind = noFailures();
         byKind["wrong_return"] = 1;
         EXPECT_EQ(echo.at("failures_by_kind"), byKind);
         // Exchange 4 of the device is the status query after the echo run.
         expectStatusPassed(check(document, "status"), 3, 1234);

         const json junit = outcome.parsedJunit();
         ASSERT_EQ(junit.size(), 1u);
         const json suite = otherCases(junit.at(0), check(document, "check"));
         EXPECT_EQ(suite.at("tests"), check(document, "check").at("rules").size() + 2);
         EXPECT_EQ(suite.at("failures"), 1);
         EXPECT_EQ(suite.at("errors"), 0);
         EXPECT_EQ(caseNames(suite), (std::vector<std::string>{"echo", "status"}));
         const json& echoCase = suite.at("cases").at(0);
         EXPECT_EQ(echoCase.at("result"), "failure");
         EXPECT_EQ(echoCase.at("message"), "fail, 4 of 10 exchanges, seed 5: " + wrongReturnVerdict());
         // The status query still runs after a failed echo run and has a result of its own; the
         // suite then has one failure, not two.
         EXPECT_EQ(suite.at("cases").at(1).at("result"), "passed");
         const json& properties = suite.at("properties");
         // The property names the kind that failed. Kinds with a count of zero get none, which the
         // total of 14 on the next line confirms.
         EXPECT_EQ(properties.at("echo.failures_by_kind.wrong_return"), "1");
         EXPECT_EQ(keys(properties).size(), 14u) << properties;
         expectJunitFigures(properties, echo);
         expectJunitTimes(junit.at(0), echo);
     },
     [](const Outcome& outcome, const Emulator&) {
         const std::vector<std::string> text = lines(outcome.out);
         ASSERT_EQ(text.size(), 6u) << outcome.out;
         EXPECT_EQ(text[2], "  echo: fail, 4 of 10 exchanges, seed 5: " + wrongReturnVerdict());
         EXPECT_EQ(text[3].rfind("  timing: ", 0), 0u) << text[3];
         EXPECT_EQ(text[4], "  status: pass, state 3, jiffies 1234");
         EXPECT_EQ(text[5], "result: fail, seed 5");
     }},
    {"no_device",
     [](Emulator&) {},
     {"test"},
     3,
     [](const Outcome& outcome, const Emulator&) {
         // The IDs are part of the expected message, so a change of the IDs that are searched for
         // has to be made here as well.
         expectNoDeviceTested(outcome, "no device with the IDs 16c0:05dc is attached");
     },
     [](const Outcome& outcome, const Emulator&) { expectNoTextVerdict(outcome.out); }},
    {"cannot_open",
     [](Emulator& emulator) {
         emulator.addDevice(Firmware());
         // Leaves the node to its owner alone. The run as another user can then still find the
         // device but not open it.
         emulator.setNodeMode(0, 0600);
     },
     {"test"},
     4,
     [](const Outcome& outcome, const Emulator& emulator) {
         // The message names both the node and the port. The system's reason that follows is not
         // compared in this ending.
         expectNoDeviceTested(outcome, "cannot open " + emulator.node(0) + " (port 1-1)");
     },
     [](const Outcome& outcome, const Emulator&) { expectNoTextVerdict(outcome.out); },
     true},
    {"cannot_read_a_text",
     [](Emulator& emulator) {
         Firmware firmware;
         // Index 2 is the product text, as the expected message shows. EPIPE is how Linux reports
         // a control request that the device stalled, and "Broken pipe" is its text.
         firmware.failStringDescriptor(2, EPIPE);
         emulator.addDevice(std::move(firmware));
     },
     {"echo"},
     4,
     [](const Outcome& outcome, const Emulator&) {
         // With a single board wanted, a text that cannot be read ends the run with status 4.
         // Under --all the same kind of fault is a failure of that board with status 1, so this
         // row is not repeated there.
         expectNoDeviceTested(outcome, "reading its product text failed: Broken pipe");
     },
     [](const Outcome& outcome, const Emulator&) { expectNoTextVerdict(outcome.out); },
     false,
     false},
    {"ambiguous",
     [](Emulator& emulator) {
         // Two boards with the same identity and no selector on the command line, so nothing tells
         // which one is meant and neither is tested.
         emulator.addDevice(Firmware());
         emulator.addDevice(Firmware());
     },
     {"test"},
     2,
     [](const Outcome& outcome, const Emulator&) {
         expectNoDeviceTested(outcome, "several test devices are attached");
     },
     [](const Outcome& outcome, const Emulator&) { expectNoTextVerdict(outcome.out); },
     false,
     false},
    // A board whose serial text request stalls has broken firmware: under --all it fails as it
    // does when named alone, beside a board that passes.
    {"all_with_a_board_that_cannot_be_read",
     [](Emulator& emulator) {
         // The order matters: the board added first is node 0 at port 1-1, the second is node 1 at
         // port 1-2, and the reports list them in that order.
         emulator.addDevice(Firmware());
         Firmware unreadable;
         // Index 3 is the serial text. The manufacturer and product texts can still be read, so
         // the text output shows them with an empty serial.
         unreadable.failStringDescriptor(3, EPIPE);
         emulator.addDevice(std::move(unreadable));
     },
     {"echo", "--all", "--count", "10"},
     1,
     [](const Outcome& outcome, const Emulator& emulator) {
         // Every board under --all has a seed of its own. The second one's is the run's seed plus
         // this step, in 32-bit arithmetic that wraps on overflow: 5 gives 2654435774.
         const std::uint32_t secondSeed = SEED + 0x9E3779B9u;
         const std::string why = emulator.node(1) + " is not the test device: reading its serial text failed: "
                                                    "Broken pipe; echo and status not run";
         const json document = outcome.parsedJson();
         EXPECT_EQ(document.at("result"), "fail");
         // The trouble belongs to one board and is told in its "not_run"; the document's own error
         // stays null because the run itself went on.
         EXPECT_TRUE(document.at("error").is_null());
         ASSERT_EQ(document.at("devices").size(), 2u);
         const json& good = document.at("devices").at(0);
         expectDeviceFields(good, emulator.node(0), 1, addressOf(emulator.node(0)), "1-1", SEED);
         // The command is echo, so there is no descriptor check and no status, and the echo check
         // is at index 0.
         ASSERT_EQ(good.at("checks").size(), 1u);
         expectEchoFigures(good.at("checks").at(0), 10, 10);
         const json& unreadable = document.at("devices").at(1);
         EXPECT_EQ(unreadable.at("node"), emulator.node(1));
         EXPECT_EQ(unreadable.at("address"), addressOf(emulator.node(1)));
         EXPECT_EQ(unreadable.at("port"), "1-2");
         EXPECT_EQ(unreadable.at("serial"), "");
         EXPECT_EQ(unreadable.at("seed"), secondSeed);
         EXPECT_EQ(unreadable.at("checks"), json::array());
         EXPECT_EQ(unreadable.at("not_run"), why);
         // Shows from the device's side that no exchange was tried on the board that was turned
         // down.
         EXPECT_TRUE(outcome.echoValues(1).empty());

         const json junit = outcome.parsedJunit();
         ASSERT_EQ(junit.size(), 2u);
         EXPECT_EQ(junit.at(0).at("failures"), 0);
         EXPECT_EQ(caseNames(junit.at(0)), std::vector<std::string>{"echo"});
         const json& suite = junit.at(1);
         EXPECT_EQ(suite.at("name"), "1-2");
         EXPECT_EQ(suite.at("properties").at("node"), emulator.node(1));
         // The echo case that did not run and the "identity" case that says why. The first counts
         // as skipped and the second as the failure, so the reason is counted once.
         EXPECT_EQ(suite.at("tests"), 2);
         EXPECT_EQ(suite.at("failures"), 1);
         EXPECT_EQ(suite.at("errors"), 0);
         EXPECT_EQ(suite.at("skipped"), 1);
         EXPECT_EQ(suite.at("properties").at("seed"), std::to_string(secondSeed));
         EXPECT_EQ(caseNames(suite), (std::vector<std::string>{"echo", "identity"}));
         EXPECT_EQ(suite.at("cases").at(0).at("result"), "skipped");
         EXPECT_EQ(suite.at("cases").at(0).at("message"), "not run: " + why);
         EXPECT_EQ(suite.at("cases").at(1).at("result"), "failure");
         EXPECT_EQ(suite.at("cases").at(1).at("message"), "fail: " + why);
     },
     [](const Outcome& outcome, const Emulator& emulator) {
         const std::vector<std::string> text = lines(outcome.out);
         // Three lines for the good board (device, echo, timing), two for the other (device,
         // identity) and the result. The second board's lines therefore start at index 3.
         ASSERT_EQ(text.size(), 6u) << outcome.out;
         EXPECT_EQ(text[0], deviceLine(emulator.node(0), 1, addressOf(emulator.node(0)), "1-1"));
         EXPECT_EQ(text[1], "  echo: pass, 10 of 10 exchanges, seed 5");
         EXPECT_EQ(text[3], emulator.node(1) + " bus 1 address " + std::to_string(addressOf(emulator.node(1))) +
                                " port 1-2: \"" + MANUFACTURER + "\" \"Trevanko\" \"\"");
         EXPECT_EQ(text[4], "  identity: fail: " + emulator.node(1) +
                                " is not the test device: reading its serial text failed: Broken pipe; echo and "
                                "status not run");
         // The result line gives the seed of the run, not the second board's own, since the run's
         // seed is the one to pass to repeat it.
         EXPECT_EQ(text[5], "result: fail, seed 5");
     }},
    // A board that the lab keeps from being tested (here its node only root may open) is an
    // error, not a failure of its firmware.
    {"all_with_a_board_that_cannot_be_opened",
     [](Emulator& emulator) {
         emulator.addDevice(Firmware());
         emulator.addDevice(Firmware());
         // Only the second node is closed, so the first board is still tested under the same user
         // and must pass.
         emulator.setNodeMode(1, 0600);
     },
     {"echo", "--all", "--count", "10"},
     4,
     [](const Outcome& outcome, const Emulator& emulator) {
         // Just the beginning of the message. The lines below compare it as a prefix and leave
         // open what the reports add after it.
         const std::string why = "cannot open " + emulator.node(1) + " (port 1-2): Permission denied";
         const json document = outcome.parsedJson();
         // One board passed, yet the run as a whole is an error, because the other one was never
         // tested.
         EXPECT_EQ(document.at("result"), "error");
         EXPECT_TRUE(document.at("error").is_null());
         ASSERT_EQ(document.at("devices").size(), 2u);
         expectEchoFigures(document.at("devices").at(0).at("checks").at(0), 10, 10);
         const json& unusable = document.at("devices").at(1);
         EXPECT_EQ(unusable.at("port"), "1-2");
         EXPECT_EQ(unusable.at("checks"), json::array());
         EXPECT_EQ(unusable.at("not_run").get<std::string>().rfind(why, 0), 0u) << unusable;
         EXPECT_TRUE(outcome.echoValues(1).empty());

         const json junit = outcome.parsedJunit();
         ASSERT_EQ(junit.size(), 2u);
         EXPECT_EQ(caseNames(junit.at(0)), std::vector<std::string>{"echo"});
         const json& suite = junit.at(1);
         EXPECT_EQ(suite.at("name"), "1-2");
         EXPECT_EQ(suite.at("failures"), 0);
         EXPECT_EQ(suite.at("errors"), 1);
         EXPECT_EQ(suite.at("skipped"), 1);
         // The last case is called "board" here and "identity" where the firmware is at fault;
         // together with the error count this tells the two apart in a JUnit viewer.
         EXPECT_EQ(caseNames(suite), (std::vector<std::string>{"echo", "board"}));
         EXPECT_EQ(suite.at("cases").at(0).at("result"), "skipped");
         EXPECT_EQ(suite.at("cases").at(0).at("message").get<std::string>().rfind("not run: " + why, 0), 0u)
             << suite.at("cases").at(0);
         EXPECT_EQ(suite.at("cases").at(1).at("result"), "error");
         EXPECT_EQ(suite.at("cases").at(1).at("message").get<std::string>().rfind("error: " + why, 0), 0u)
             << suite.at("cases").at(1);
     },
     [](const Outcome& outcome, const Emulator&) {
         const std::vector<std::string> text = lines(outcome.out);
         ASSERT_EQ(text.size(), 6u) << outcome.out;
         EXPECT_EQ(text[1], "  echo: pass, 10 of 10 exchanges, seed 5");
         EXPECT_EQ(text[4].rfind("  board: error: cannot open ", 0), 0u) << text[4];
         EXPECT_EQ(text[5], "result: error, seed 5");
     },
     true},
};

// Runs one row of ENDINGS per test. The runs of a test, up to four, share the scratch directory,
// while each has an emulator of its own.
class Reports : public ::testing::TestWithParam<Ending> {
protected:
    // Each run on devices of its own, which get the next addresses on the bus; `underAll` runs
    // the ending's command line under --all.
    Outcome run(Emulator& emulator, const std::vector<std::string>& outputs, bool underAll = false)
    {
        const Ending& ending = GetParam();
        // The boards must exist before the program starts, as it looks for them right away.
        ending.devices(emulator);
        if (ending.unprivileged)
            emulator.shareWithOtherUsers();
        std::vector<std::string> arguments = underAll ? vusbprobe_test::withAll(ending.arguments) : ending.arguments;
        // Added to every run, so the values sent and the seeds reported can be computed in
        // advance.
        arguments.insert(arguments.end(), {"--seed", std::to_string(SEED)});
        arguments.insert(arguments.end(), outputs.begin(), outputs.end());
        return Probe(scratch.path).run(emulator, arguments, {.unprivileged = ending.unprivileged});
    }

    // The ending, run on its own board(s) set up anew under --all, gives the verdict `one` gave.
    void expectSameVerdictUnderAll(const Outcome& one, const std::vector<std::string>& outputs)
    {
        const std::vector<std::string>& arguments = GetParam().arguments;
        // A row that already has --all would just be repeated, so it is left out along with those
        // that opt out.
        if (!GetParam().sameUnderAll || std::find(arguments.begin(), arguments.end(), "--all") != arguments.end())
            return;
        const vusbprobe_test::RunVerdict verdict = vusbprobe_test::verdictOf(one);
        // A new emulator and not the one of the first run: faults are tied to exchange numbers, so
        // they have to meet a device that has not exchanged anything yet.
        Emulator emulator;
        vusbprobe_test::expectSameVerdict(vusbprobe_test::verdictOf(run(emulator, outputs, true)), verdict);
    }

    ScratchDirectory scratch;
};

TEST_P(Reports, EveryFieldOfEveryOutput)
{
    const Ending& ending = GetParam();
    // Skipped and not failed: without root the program cannot be started as another user, so the
    // refusal cannot be brought about.
    if (ending.unprivileged && geteuid() != 0)
        GTEST_SKIP() << "a node only root may open needs root, to run vusbprobe as nobody with setpriv";
    const std::vector<std::string> reportOutputs = {"--json", "--junit", "{junit}"};
    {
        Emulator emulator;
        const Outcome reports = run(emulator, reportOutputs);
        // Checked first and fatal: with another exit status the run ended differently, and the
        // field checks would bury that under follow-up failures.
        ASSERT_EQ(reports.status, ending.status) << reports.describe();
        ending.reports(reports, emulator);
        expectSameVerdictUnderAll(reports, reportOutputs);
    }
    Emulator emulator;
    const Outcome text = run(emulator, {});
    ASSERT_EQ(text.status, ending.status) << text.describe();
    ending.text(text, emulator);
    expectSameVerdictUnderAll(text, {});
}

// Uses the row's name as the suffix in place of a number, so a test can be selected by its ending,
// such as the one ending in "/passed".
INSTANTIATE_TEST_SUITE_P(Endings, Reports, ::testing::ValuesIn(ENDINGS),
                         [](const auto& info) { return std::string(info.param.name); });

// The first bad exchange as each output names it, for every kind of failure: the verdict, the bytes
// received and the library's error.
TEST(FirstFailure, IsNamedByItsKind)
{
    // Exchange 0 succeeds and exchange 1 is spoiled, so the value concerned is the second of the
    // sequence. This also shows that the exchanges are counted from 0.
    const unsigned value = runnerValues(SEED, 2)[1];
    const std::string sent = "0x" + hex(value);
    const struct {
        const char* what;
        Fault fault;
        // The number of bytes received or, for a failed transfer, the negative error number:
        // -EPIPE is -32 on Linux, and the verdict prints that figure.
        int received;
        // The bytes as text, compared only for replies that are not complete; rows with 4 received
        // bytes leave it empty. A reply cut to 3 bytes still has the command, the return and the
        // value's low byte.
        std::string reply;
        // Empty means that the report must say null. It is filled just for the failed transfer,
        // where the library has an error to give.
        std::optional<std::string> error;
        // The wrong value in the last row is the one sent with the lowest bit of both bytes
        // flipped, 0x1234 becoming 0x1335, so it differs from the value sent whatever that is.
        std::string verdict;
    } cases[] = {
        {"an empty reply", {Fault::Kind::ShortReply, 0}, 0, "", {},
         "only 0 bytes received in exchange 1, value sent = " + sent},
        {"a short reply", {Fault::Kind::ShortReply, 3}, 3, "00 00 " + twoDigits(value & 0xFF), {},
         "only 3 bytes received in exchange 1, value sent = " + sent},
        {"a failed transfer", {Fault::Kind::TransferError, EPIPE}, -EPIPE, "",
         "error sending control message: Broken pipe",
         "USB error: error sending control message: Broken pipe; only -32 bytes received in exchange 1, value sent = " +
             sent},
        {"a wrong command", {Fault::Kind::WrongCommand, 0x55}, 4, "", {},
         "received wrong command 0x55 instead of 0x0 in exchange 1, value sent = " + sent},
        {"a wrong return", {Fault::Kind::WrongReturn, 0x7}, 4, "", {},
         "received wrong return 0x7 instead of 0x0 in exchange 1, value sent = " + sent},
        {"a wrong value", {Fault::Kind::WrongEcho, static_cast<int>(value ^ 0x0101)}, 4, "", {},
         "received 0x" + hex(value ^ 0x0101) + " instead of " + sent + " in exchange 1"},
    };
    const ScratchDirectory scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A device of its own for each kind, since the fault is bound to exchange 1 of that
        // device.
        Firmware firmware;
        firmware.faultAt(1, c.fault);
        Emulator emulator;
        emulator.addDevice(std::move(firmware));
        const Outcome outcome =
            Probe(scratch.path).run(emulator, {"echo", "--count", "3", "--seed", std::to_string(SEED), "--json"});
        // Ends the whole test and not just this round, so the kinds after it are not tried. The
        // trace above names the one that failed.
        ASSERT_EQ(outcome.status, 1) << outcome.describe();
        const json document = outcome.parsedJson();
        const json& first = check(document, "echo").at("first_failure");
        EXPECT_EQ(first.at("exchange"), 1);
        EXPECT_EQ(first.at("value"), value);
        EXPECT_EQ(first.at("received"), c.received);
        if (c.received != 4) {
            EXPECT_EQ(first.at("reply"), c.reply);
        }
        EXPECT_EQ(first.at("error"), c.error ? json(*c.error) : json(nullptr));
        EXPECT_EQ(first.at("verdict"), c.verdict);
    }
}

// Of 100 exchanges, 5 come 50 ms late and one 1 s late: the 99th is one of the five, the 90th
// and the median are not late at all, the maximum is the one.
TEST(Figures, QuantilesAreOfTheirRanks)
{
    Firmware firmware;
    // Sorted by latency, the 94 undelayed exchanges take ranks 1 to 94, these five ranks 95 to 99
    // and the one below rank 100. The 50th is thus undelayed and the 99th is 50 ms late.
    for (const unsigned exchange : {10u, 30u, 50u, 70u, 90u})
        firmware.faultAt(exchange, {Fault::Kind::Late, 50});
    firmware.faultAt(60, {Fault::Kind::Late, 1000});
    Emulator emulator;
    emulator.addDevice(std::move(firmware));
    const ScratchDirectory scratch;
    const Outcome outcome = Probe(scratch.path).run(
        emulator, {"echo", "--count", "100", "--seed", std::to_string(SEED), "--json", "--junit", "{junit}"});
    // A late reply is still a correct one, so the run passes; lateness shows in the figures alone.
    ASSERT_EQ(outcome.status, 0) << outcome.describe();
    const json document = outcome.parsedJson();
    const json& echo = check(document, "echo");
    const json& latency = echo.at("latency_us");
    // The figures are in microseconds: 1e6 is the delay of 1 s and 5e4 below is that of 50 ms.
    EXPECT_GE(latency.at("max").get<double>(), 1e6) << latency;
    EXPECT_GE(latency.at("p99").get<double>(), 5e4) << latency;
    // Fails if the 99th percentile were taken one rank too high, which would give the single 1 s
    // exchange.
    EXPECT_LT(latency.at("p99").get<double>(), latency.at("max").get<double>()) << latency;
    EXPECT_LT(latency.at("p50").get<double>(), latency.at("p99").get<double>()) << latency;
    const json junit = outcome.parsedJunit();
    expectJunitFigures(junit.at(0).at("properties"), echo);
}

// A run that SIGTERM ends while its echo run is under way: every output says it was interrupted,
// by which signal and after how many exchanges; what ran before is reported as it ended.
TEST(Interrupted, EveryFieldOfEveryOutput)
{
    const ScratchDirectory scratch;
    const std::filesystem::path junitFile = scratch.path / "report.xml";
    // Set by the lambda below, whose return value is the number of exchanges.
    std::string out;
    // The runner until it catches the signal and has made more than one exchange (the texts below
    // say "exchanges"), then SIGTERM.
    auto interrupt = [&](Emulator& emulator, const std::vector<std::string>& outputs) {
        emulator.addDevice(Firmware());
        // At 200 us each, the 10000000 exchanges asked for would take over half an hour, so the
        // run cannot end by itself before the signal comes.
        emulator.setLatency(0, std::chrono::microseconds(200));
        // Counted anew from the emulator's events at each call, so it can serve both to wait for
        // progress and to get the final number.
        auto echoes = [&] { return vusbprobe_test::echoValues(emulator.events(), 0).size(); };
        std::vector<std::string> arguments = {"test", "--count", "10000000", "--seed", "5", "--wait", "10"};
        arguments.insert(arguments.end(), outputs.begin(), outputs.end());
        vusbprobe_test::Running running = vusbprobe_test::Probe(scratch.path).start(emulator, arguments);
        // A SIGTERM sent before the program has its handler in place would end it by the default
        // action, without any report.
        EXPECT_TRUE(running.waitUntil([&] { return running.catches(SIGTERM) && echoes() > 1; }));
        running.signal(SIGTERM);
        const Outcome outcome = running.finish();
        // 128 plus 15, the number of SIGTERM: the status a shell gives for a program ended by that
        // signal.
        EXPECT_EQ(outcome.status, 143);
        out = outcome.out;
        EXPECT_GT(echoes(), 0u);
        // Read after the program has ended, so the number no longer grows and must be exactly the
        // one in the report.
        return echoes();
    };

    {
        Emulator emulator;
        const std::size_t echoes = interrupt(emulator, {"--json", "--junit", junitFile.string()});
        const std::string summary = "interrupted by SIGTERM after " + std::to_string(echoes) + " exchanges";
        const json document = json::parse(out);
        EXPECT_EQ(keys(document), REPORT_KEYS);
        expectHeader(document);
        EXPECT_EQ(document.at("result"), "interrupted");
        EXPECT_EQ(document.at("signal"), "SIGTERM");
        const json& device = soleDevice(document, emulator);
        // The JSON lists just the checks that were started, so the status is absent here, while
        // the JUnit report below lists it as skipped.
        ASSERT_EQ(device.at("checks").size(), 2u) << device;
        expectCheckPassed(device.at("checks").at(0));
        const json& echo = device.at("checks").at(1);
        EXPECT_EQ(echo.at("name"), "echo");
        EXPECT_EQ(echo.at("result"), "interrupted");
        expectEchoFigures(echo, 10000000, static_cast<unsigned>(echoes));
        // Being interrupted is not a failure of the device: the exchanges made so far were all
        // good.
        EXPECT_EQ(echo.at("failures"), 0);
        EXPECT_TRUE(echo.at("first_failure").is_null());
        EXPECT_EQ(echo.at("failures_by_kind"), noFailures());

        // An outcome filled in by hand: parsedJunit needs just the path of the report that the run
        // wrote.
        Outcome outcome;
        outcome.junit = junitFile;
        const json junit = outcome.parsedJunit();
        ASSERT_EQ(junit.size(), 1u);
        const json suite = otherCases(junit.at(0), device.at("checks").at(0));
        EXPECT_EQ(suite.at("name"), "1-1");
        // The same cases as a run that ended: the check's rules, the echo run cut short an error,
        // the status that never started skipped.
        EXPECT_EQ(suite.at("tests"), device.at("checks").at(0).at("rules").size() + 2);
        EXPECT_EQ(suite.at("failures"), 0);
        EXPECT_EQ(suite.at("errors"), 1);
        EXPECT_EQ(suite.at("skipped"), 1);
        EXPECT_EQ(caseNames(suite), (std::vector<std::string>{"echo", "status"}));
        EXPECT_EQ(suite.at("cases").at(0).at("result"), "error");
        EXPECT_EQ(suite.at("cases").at(0).at("message"),
                  "interrupted by SIGTERM, " + std::to_string(echoes) + " of 10000000 exchanges, seed 5");
        EXPECT_EQ(suite.at("cases").at(1).at("result"), "skipped");
        EXPECT_EQ(suite.at("cases").at(1).at("message"), "not run: " + summary);
        EXPECT_EQ(suite.at("properties").at("interrupted"), summary);
        expectJunitFigures(suite.at("properties"), echo);
        expectJunitTimes(junit.at(0), echo);
    }
    Emulator emulator;
    // Counted again for this run. The number depends on when the signal arrives, so the one from
    // the first run cannot be used.
    const std::size_t echoes = interrupt(emulator, {});
    const std::vector<std::string> text = lines(out);
    // One line fewer than a run that ended by itself, because the status that never ran has none.
    ASSERT_EQ(text.size(), 5u) << out;
    EXPECT_EQ(text[0], deviceLine(emulator.node(0), 1, addressOf(emulator.node(0)), "1-1"));
    EXPECT_EQ(text[1], "  check: pass, " + std::to_string(ruleNames().size()) + " rules");
    EXPECT_EQ(text[2], "  echo: interrupted by SIGTERM, " + std::to_string(echoes) + " of 10000000 exchanges, seed 5");
    EXPECT_EQ(text[3].rfind("  timing: ", 0), 0u) << text[3];
    EXPECT_EQ(text[4], "result: interrupted by SIGTERM after " + std::to_string(echoes) + " exchanges, seed 5");
}

} // namespace

