// SPDX-License-Identifier: MIT
// Soak runs of the real vusbprobe against emulated devices: --keep-going counts of periodic faults,
// the timing figures of a device of known latency, --duration, and --all on several devices at once
// and on 64.
// The JSON output is read with a JSON parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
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
using Kind = Fault::Kind;
using namespace std::chrono_literals;
using vusbprobe_test::check;
using vusbprobe_test::Outcome;

class Soak : public vusbprobe_test::ProbeTest {};

// A fault that comes back: exchanges first, first + period, ... up to `count`.
struct Periodic {
    unsigned first;
    unsigned period;
    Fault fault;
};

struct KeepGoingCase {
    const char* name;
    std::vector<Periodic> faults;
    unsigned count;
    json failuresByKind;  // as the JSON output must count them
    unsigned failures;
    unsigned firstFailure;
};

void PrintTo(const KeepGoingCase& c, std::ostream* out)
{
    *out << c.name;
}

json counts(json transferErrors, unsigned shortReplies, unsigned wrongCommands, unsigned wrongReturns,
            unsigned wrongValues)
{
    return {{"transfer_error", transferErrors}, {"short_reply", shortReplies}, {"wrong_command", wrongCommands},
            {"wrong_return", wrongReturns}, {"wrong_value", wrongValues}};
}

const KeepGoingCase keepGoingCases[] = {
    // Exchanges 1, 11, ..., 191 and so on: 20 of each kind in 200.
    {"every kind every 10 exchanges",
     {{1, 10, {Kind::ShortReply, 3}},
      {3, 10, {Kind::WrongCommand, 0x55}},
      {5, 10, {Kind::WrongReturn, 1}},
      {7, 10, {Kind::SwappedEcho}},
      {9, 10, {Kind::TransferError, EPIPE}},
      {0, 20, {Kind::TransferError, EOVERFLOW}}},
     200,
     counts({{"EOVERFLOW", 10}, {"EPIPE", 20}}, 20, 20, 20, 20),
     110,
     0},
    // 0, 7, ..., 98: 15 in 100.
    {"an empty reply every 7 exchanges", {{0, 7, {Kind::ShortReply, 0}}}, 100, counts(json::object(), 15, 0, 0, 0), 15, 0},
    // The last 10 of 100.
    {"a wrong value from exchange 90 on", {{90, 1, {Kind::WrongEcho, 0x10000 - 1}}}, 100,
     counts(json::object(), 0, 0, 0, 10), 10, 90},
};

class KeepGoing : public Soak, public ::testing::WithParamInterface<KeepGoingCase> {};

TEST_P(KeepGoing, CountsEveryFailureByKindAndReportsTheFirst)
{
    const KeepGoingCase& c = GetParam();
    // The device counts exchanges over all its clients: a fresh one for each run.
    auto runOnFreshDevice = [&](const std::vector<std::string>& arguments) {
        Firmware firmware;
        for (const Periodic& periodic : c.faults)
            firmware.faultEvery(periodic.first, periodic.period, periodic.fault);
        Emulator emulator;
        emulator.addDevice(std::move(firmware));
        return run(emulator, arguments);
    };
    // Seed 7 sends no value that a swapped echo or an echo of 0xffff would leave right.
    const std::string count = std::to_string(c.count);
    const Outcome kept = runOnFreshDevice({"echo", "--count", count, "--seed", "7", "--keep-going", "--json"});
    ASSERT_EQ(kept.status, 1) << kept.describe();
    const json echo = check(kept.parsedJson(), "echo");
    EXPECT_EQ(echo.at("exchanges"), c.count);
    EXPECT_EQ(echo.at("failures"), c.failures);
    EXPECT_EQ(echo.at("failures_by_kind"), c.failuresByKind);
    EXPECT_EQ(echo.at("first_failure").at("exchange"), c.firstFailure);
    EXPECT_EQ(echo.at("keep_going"), true);

    // Without --keep-going the run ends at the first failure, as the window's does.
    const Outcome stopped = runOnFreshDevice({"echo", "--count", count, "--seed", "7", "--json"});
    ASSERT_EQ(stopped.status, 1) << stopped.describe();
    const json first = check(stopped.parsedJson(), "echo");
    EXPECT_EQ(first.at("exchanges"), c.firstFailure + 1);
    EXPECT_EQ(first.at("failures"), 1);
}

INSTANTIATE_TEST_SUITE_P(PeriodicFaults, KeepGoing, ::testing::ValuesIn(keepGoingCases), [](const auto& info) {
    std::string name = info.param.name;
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
});

TEST_F(Soak, KeepGoingTextGivesTheFirstFailureAndTheTotals)
{
    Firmware firmware;
    firmware.faultEvery(2, 4, {Kind::TransferError, EPIPE});
    firmware.faultEvery(3, 4, {Kind::WrongReturn, 9});
    Emulator emulator;
    emulator.addDevice(std::move(firmware));
    const Outcome outcome = run(emulator, {"echo", "--count", "40", "--seed", "1", "--keep-going"});
    ASSERT_EQ(outcome.status, 1) << outcome.describe();
    EXPECT_NE(outcome.out.find("echo: fail, 40 of 40 exchanges, seed 1: USB error: error sending control message: "
                               "Broken pipe; only -32 bytes received in exchange 2, value sent = 0x"),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("; 20 failures: 10 EPIPE, 10 wrong return\n"), std::string::npos) << outcome.out;
}

// Every exchange is timed around its own transfer, and the run as a whole: a device that answers
// after 2 ms makes no exchange shorter, and the run no shorter than all its exchanges. Only these
// lower bounds are checked; what a machine adds on top depends on its load, and figures of speed
// are the benchmark's.
TEST_F(Soak, TimingCoversEveryTransferOfADeviceOfKnownLatency)
{
    constexpr unsigned count = 200;
    constexpr double latency = 2000;
    Emulator emulator;
    emulator.setLatency(emulator.addDevice(Firmware()), std::chrono::microseconds(static_cast<int>(latency)));
    const Outcome outcome = run(emulator, {"echo", "--count", std::to_string(count), "--json"});
    ASSERT_EQ(outcome.status, 0) << outcome.describe();
    const json echo = check(outcome.parsedJson(), "echo");
    const json& timing = echo.at("latency_us");
    const double min = timing.at("min"), p50 = timing.at("p50"), p99 = timing.at("p99"), max = timing.at("max");
    EXPECT_GE(min, latency) << timing;
    EXPECT_LE(min, p50) << timing;
    EXPECT_LE(p50, p99) << timing;
    EXPECT_LE(p99, max) << timing;
    EXPECT_GE(echo.at("seconds").get<double>(), count * latency / 1e6) << echo;
    EXPECT_LE(echo.at("rate_per_s").get<double>(), 1e6 / latency) << echo;
}

TEST_F(Soak, TextShowsTheTimingOnOneLine)
{
    Emulator emulator;
    emulator.setLatency(emulator.addDevice(Firmware()), 500us);
    const Outcome outcome = run(emulator, {"echo", "--count", "20"});
    ASSERT_EQ(outcome.status, 0) << outcome.describe();
    const auto at = outcome.out.find("  timing: ");
    ASSERT_NE(at, std::string::npos) << outcome.out;
    const std::string line = outcome.out.substr(at, outcome.out.find('\n', at) - at);
    for (const char* part : {" exchanges/s; latency min ", " us, p50 ", " us, p99 ", " us, max "})
        EXPECT_NE(line.find(part), std::string::npos) << line;
}

TEST_F(Soak, DurationEndsOnTime)
{
    Emulator emulator;
    emulator.setLatency(emulator.addDevice(Firmware()), 1ms);
    const Outcome outcome = run(emulator, {"echo", "--duration", "1.5", "--json"});
    ASSERT_EQ(outcome.status, 0) << outcome.describe();
    const json echo = check(outcome.parsedJson(), "echo");
    EXPECT_EQ(echo.at("count"), nullptr);
    EXPECT_EQ(echo.at("duration_s"), 1.5);
    // The run ends with the first exchange after 1.5 s; however slow the machine, the exchanges of
    // 1 ms each fit in it.
    const double seconds = echo.at("seconds");
    EXPECT_GE(seconds, 1.5);
    EXPECT_GE(outcome.took, 1.5s);
    EXPECT_GE(echo.at("exchanges"), 1);
    EXPECT_LE(echo.at("exchanges").get<double>() * 1e-3, seconds);
}

TEST_F(Soak, AllTestsEveryDeviceAtOnceEachOnItsOwn)
{
    constexpr unsigned count = 200;
    constexpr std::uint32_t seed = 42;
    Emulator emulator;
    Firmware faulty;
    faulty.faultEvery(5, 10, {Kind::WrongCommand, 1});
    Firmware vanishing;
    vanishing.vanishAfter(50);
    const int devices[] = {emulator.addDevice(Firmware()), emulator.addDevice(std::move(faulty)),
                           emulator.addDevice(std::move(vanishing)), emulator.addDevice(Firmware())};
    for (const int device : devices)
        emulator.setLatency(device, 5ms);

    const Outcome outcome = run(emulator, {"echo", "--all", "--keep-going", "--count", std::to_string(count), "--seed",
                                           std::to_string(seed), "--json", "--junit", "{junit}"});
    ASSERT_EQ(outcome.status, 1) << outcome.describe();
    const json document = outcome.parsedJson();
    ASSERT_EQ(document.at("devices").size(), 4u) << document;
    EXPECT_EQ(document.at("result"), "fail");
    EXPECT_EQ(document.at("seed"), seed);
    const json junit = outcome.parsedJunit();
    ASSERT_EQ(junit.size(), 4u) << junit;
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE("device " + std::to_string(k));
        const json& device = document.at("devices").at(k);
        EXPECT_EQ(device.at("node"), emulator.node(devices[k]));
        // Device k has a seed of its own, named in the report, and got that seed's values.
        const std::uint32_t deviceSeed = seed + static_cast<std::uint32_t>(k) * 0x9E3779B9u;
        EXPECT_EQ(device.at("seed"), deviceSeed);
        const std::vector<unsigned> received = outcome.echoValues(devices[k]);
        EXPECT_EQ(received, vusbprobe_test::runnerValues(deviceSeed, received.size()));
        // JUnit has a suite per device named by its port, its seed and the echo run's figures.
        const json& suite = junit.at(k);
        EXPECT_EQ(suite.at("name"), device.at("port"));
        EXPECT_EQ(suite.at("properties").at("node"), device.at("node"));
        EXPECT_EQ(suite.at("properties").at("seed"), std::to_string(deviceSeed));
        const json& echo = suite.at("cases").at(0);
        ASSERT_EQ(echo.at("name"), "echo");
        EXPECT_EQ(echo.at("result"), k == 0 || k == 3 ? "passed" : "failure");
        EXPECT_EQ(suite.at("properties").at("echo.exchanges"), check(document, "echo", k).at("exchanges").dump());
        for (const char* figure : {"rate_per_s", "latency_us.min", "latency_us.p50", "latency_us.p99", "latency_us.max"})
            EXPECT_TRUE(suite.at("properties").contains(std::string("echo.") + figure)) << figure;
    }
    EXPECT_EQ(junit.at(1).at("properties").at("echo.failures_by_kind.wrong_command"), "20");
    const json& good = check(document, "echo", 0);
    EXPECT_EQ(good.at("result"), "pass");
    EXPECT_EQ(good.at("exchanges"), count);
    EXPECT_EQ(check(document, "echo", 3).at("result"), "pass");
    EXPECT_EQ(check(document, "echo", 3).at("exchanges"), count);

    const json& faultyEcho = check(document, "echo", 1);
    EXPECT_EQ(faultyEcho.at("result"), "fail");
    EXPECT_EQ(faultyEcho.at("exchanges"), count);
    EXPECT_EQ(faultyEcho.at("failures_by_kind").at("wrong_command"), count / 10);
    EXPECT_EQ(faultyEcho.at("first_failure").at("exchange"), 5);

    const json& gone = check(document, "echo", 2);
    EXPECT_EQ(gone.at("result"), "fail");
    EXPECT_EQ(gone.at("device_gone"), true);
    EXPECT_EQ(gone.at("exchanges"), 51);
    EXPECT_EQ(gone.at("first_failure").at("error"), "error sending control message: No such device");

    // Side by side: each device got echo requests while the others were still being served. One
    // after the other, each device's requests would all come before the next device's first.
    for (int k = 1; k < 4; ++k) {
        SCOPED_TRACE("device " + std::to_string(k));
        const auto isEchoOf = [](int device) {
            return [device](const testdevice::Event& event) {
                return event.device == device && event.kind == testdevice::Event::Kind::Control &&
                       event.request.request == CMD_ECHO;
            };
        };
        const auto firstOfThis = std::find_if(outcome.events.begin(), outcome.events.end(), isEchoOf(devices[k]));
        const auto lastOfPrevious =
            std::find_if(outcome.events.rbegin(), outcome.events.rend(), isEchoOf(devices[k - 1])).base();
        EXPECT_LT(firstOfThis, lastOfPrevious);
    }
}

// As many boards as a lab's hub tree holds: each board's process holds its own board's node and
// lock alone, so their number does not run any process out of descriptors.
TEST_F(Soak, AllOnSixtyFourBoardsPasses)
{
    constexpr int boards = 64;
    constexpr unsigned count = 50;
    Emulator emulator;
    for (int k = 0; k < boards; ++k)
        emulator.addDevice(Firmware());
    const Outcome outcome =
        run(emulator, {"echo", "--all", "--count", std::to_string(count), "--json", "--junit", "{junit}"});
    ASSERT_EQ(outcome.status, 0) << outcome.describe();
    const json document = outcome.parsedJson();
    EXPECT_EQ(document.at("result"), "pass");
    ASSERT_EQ(document.at("devices").size(), static_cast<std::size_t>(boards));
    for (int k = 0; k < boards; ++k) {
        SCOPED_TRACE("board " + std::to_string(k));
        const json& echo = check(document, "echo", k);
        EXPECT_EQ(echo.at("result"), "pass");
        EXPECT_EQ(echo.at("exchanges"), count);
        const std::uint32_t seed = document.at("devices").at(k).at("seed");
        const int device = std::stoi(document.at("devices").at(k).at("port").get<std::string>().substr(2)) - 1;
        EXPECT_EQ(outcome.echoValues(device), vusbprobe_test::runnerValues(seed, count));
    }
    const json junit = outcome.parsedJunit();
    ASSERT_EQ(junit.size(), static_cast<std::size_t>(boards));
    for (const json& suite : junit)
        EXPECT_EQ(suite.at("failures"), 0) << suite.at("name");
}

} // namespace
