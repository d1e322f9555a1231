// SPDX-License-Identifier: MIT
// Which vendor exchanges misbehave when faults are set for one exchange, from one on, and periodically.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "firmware.h"
#include "vusbdevice.h"

namespace {

using testdevice::Fault;
using testdevice::Firmware;
using Kind = Fault::Kind;

// One CMD_ECHO exchange with the value 0x1234, read back as the fault kind that explains its reply.
Kind echoOutcome(Firmware& firmware)
{
    unsigned char reply[34] = {};
    const int result = firmware.control(VUSBDEVICE_REQUEST_TYPE, CMD_ECHO, 0x1234, 0, reply, sizeof reply,
                                        VUSBDEVICE_TIMEOUT_MS).result;
    if (result < 0)
        return Kind::TransferError;
    switch (vusbdevice_check_echo(result, reply, 0x1234)) {
    case VUSBDEVICE_ECHO_SHORT_REPLY:
        return Kind::ShortReply;
    case VUSBDEVICE_ECHO_WRONG_COMMAND:
        return Kind::WrongCommand;
    case VUSBDEVICE_ECHO_WRONG_RETURN:
        return Kind::WrongReturn;
    case VUSBDEVICE_ECHO_WRONG_VALUE:
        return Kind::WrongEcho;
    }
    return Kind::None;
}

TEST(Firmware, FaultsComeAtOneExchangeFromOneOnAndPeriodically)
{
    Firmware firmware;
    firmware.faultEvery(1, 5, {Kind::ShortReply, 2});        // 1, 6, 11, 16, 21, ...
    firmware.faultEvery(3, 5, {Kind::TransferError, EPIPE});  // 3, 8, 13, 18, 23, ...
    firmware.faultAt(6, {Kind::WrongReturn, 7});              // wins over the periodic one
    firmware.faultFrom(20, {Kind::WrongCommand, 9});          // set last: wins from 20 on
    firmware.faultEvery(22, 4, {Kind::WrongEcho, 1});         // set later still: 22, 26, ...

    const std::map<unsigned, Kind> expected = {
        {1, Kind::ShortReply}, {3, Kind::TransferError}, {6, Kind::WrongReturn}, {8, Kind::TransferError},
        {11, Kind::ShortReply}, {13, Kind::TransferError}, {16, Kind::ShortReply}, {18, Kind::TransferError},
    };
    for (unsigned exchange = 0; exchange < 30; ++exchange) {
        Kind want = Kind::None;
        if (auto it = expected.find(exchange); it != expected.end())
            want = it->second;
        else if (exchange >= 22 && (exchange - 22) % 4 == 0)
            want = Kind::WrongEcho;
        else if (exchange >= 20)
            want = Kind::WrongCommand;
        EXPECT_EQ(echoOutcome(firmware), want) << "exchange " << exchange;
    }
    EXPECT_EQ(firmware.exchanges(), 30u);
}

TEST(Firmware, AFaultThatComesBackEveryZeroExchangesIsRefused)
{
    Firmware firmware;
    EXPECT_THROW(firmware.faultEvery(0, 0, {Kind::ShortReply}), std::invalid_argument);
}

// A hang and a drop-off last until the device is powered on again, and do not come back in the
// next run: each step is one echo exchange ('E'), a device descriptor read ('D') or a power-on ('P').
TEST(Firmware, HangsAndDropOffsLastUntilTheDeviceIsPoweredOnAgain)
{
    struct Step {
        char what;
        int result;  // of 'E' and 'D'
        bool waitsForTimeout = false;
        bool leavesBus = false;
    };
    const struct {
        const char* name;
        void (*set)(Firmware&);
        std::vector<Step> steps;
    } cases[] = {
        {"hang from exchange 1",
         [](Firmware& f) { f.hangFrom(1); },
         {{'E', 4}, {'E', -ETIMEDOUT, true}, {'D', -ETIMEDOUT, true}, {'E', -ETIMEDOUT, true}, {'P', 0},
          {'D', 18}, {'E', 4}, {'E', 4}}},
        {"drop-off at exchange 1",
         [](Firmware& f) { f.dropOffAt(1); },
         {{'E', 4}, {'E', -ENODEV, false, true}, {'E', -ENODEV}, {'D', -ENODEV}, {'P', 0}, {'D', 18}, {'E', 4},
          {'E', 4}}},
        {"hang not reached before the power-on",
         [](Firmware& f) { f.hangFrom(2); },
         {{'E', 4}, {'P', 0}, {'E', 4}, {'E', -ETIMEDOUT, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Firmware firmware;
        c.set(firmware);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            unsigned char reply[34] = {};
            testdevice::Answer answer{};
            if (step.what == 'P') {
                firmware.powerOn(std::chrono::steady_clock::now());
                continue;
            }
            if (step.what == 'E')
                answer = firmware.control(VUSBDEVICE_REQUEST_TYPE, CMD_ECHO, 0x1234, 0, reply, sizeof reply, 500);
            else
                answer = firmware.control(0x80, 6, 0x0100, 0, reply, sizeof reply, 500);
            EXPECT_EQ(answer.result, step.result);
            EXPECT_EQ(answer.waitsForTimeout, step.waitsForTimeout);
            EXPECT_EQ(answer.leavesBus, step.leavesBus);
        }
    }
}

std::uint64_t statusJiffies(Firmware& firmware)
{
    unsigned char reply[34] = {};
    EXPECT_EQ(firmware.control(VUSBDEVICE_REQUEST_TYPE, CMD_STATUS, 0, 0, reply, sizeof reply, 500).result, 8);
    return vusbdevice_status_jiffies(reply);
}

// The tick counter counts milliseconds from the last power-on; a fixed value stands still.
TEST(Firmware, TheTickCounterCountsFromThePowerOnUnlessItIsFixed)
{
    using std::chrono::steady_clock;
    Firmware firmware;
    EXPECT_EQ(statusJiffies(firmware), 0u);
    firmware.powerOn(steady_clock::now() - std::chrono::seconds(100));
    const std::uint64_t running = statusJiffies(firmware);
    EXPECT_GE(running, 100000u);
    EXPECT_GE(statusJiffies(firmware), running);
    firmware.setState(7);
    EXPECT_GE(statusJiffies(firmware), running);
    firmware.powerOn(steady_clock::now());
    EXPECT_LT(statusJiffies(firmware), running);

    firmware.setStatus(9, 16);
    firmware.powerOn(steady_clock::now() - std::chrono::seconds(100));
    EXPECT_EQ(statusJiffies(firmware), 16u);
}

} // namespace

namespace {

// One standard request and what the device answers: the byte count, or -errno, and for a reply
// its first byte.
struct StandardStep {
    const char* what;
    std::uint8_t requestType, request;
    std::uint16_t value, index;
    int result;
    int firstByte = -1;
};

} // namespace

// The requests that change the device's state, as a correct device answers them, in one run: what
// each sets shows in the GET_CONFIGURATION, GET_INTERFACE and GET_STATUS after it.
TEST(Firmware, AnswersTheStandardRequestsThatSetAsACorrectDeviceDoes)
{
    using namespace testdevice;
    const StandardStep steps[] = {
        {"configured by the host", STANDARD_IN_DEVICE, GET_CONFIGURATION, 0, 0, 1, CONFIGURATION_VALUE},
        {"no configuration index 1", STANDARD_IN_DEVICE, GET_DESCRIPTOR, 0x0201, 0, -EPIPE},
        {"unconfigure", STANDARD_OUT_DEVICE, SET_CONFIGURATION, 0, 0, 0},
        {"unconfigured", STANDARD_IN_DEVICE, GET_CONFIGURATION, 0, 0, 1, 0},
        {"no interface while unconfigured", STANDARD_IN_INTERFACE, GET_INTERFACE, 0, 0, -EPIPE},
        {"no configuration 2", STANDARD_OUT_DEVICE, SET_CONFIGURATION, 2, 0, -EPIPE},
        {"configure", STANDARD_OUT_DEVICE, SET_CONFIGURATION, CONFIGURATION_VALUE, 0, 0},
        {"configured", STANDARD_IN_DEVICE, GET_CONFIGURATION, 0, 0, 1, CONFIGURATION_VALUE},
        {"alternate setting 0", STANDARD_OUT_INTERFACE, SET_INTERFACE, 0, 0, 0},
        {"no alternate setting 1", STANDARD_OUT_INTERFACE, SET_INTERFACE, 1, 0, -EPIPE},
        {"in alternate setting 0", STANDARD_IN_INTERFACE, GET_INTERFACE, 0, 0, 1, 0},
        {"halt", STANDARD_OUT_ENDPOINT, SET_FEATURE, ENDPOINT_HALT, INTERRUPT_ENDPOINT, 0},
        {"halted", STANDARD_IN_ENDPOINT, GET_STATUS, 0, INTERRUPT_ENDPOINT, 2, 1},
        {"clear the halt", STANDARD_OUT_ENDPOINT, CLEAR_FEATURE, ENDPOINT_HALT, INTERRUPT_ENDPOINT, 0},
        {"not halted", STANDARD_IN_ENDPOINT, GET_STATUS, 0, INTERRUPT_ENDPOINT, 2, 0},
        {"no endpoint 0x82", STANDARD_OUT_ENDPOINT, SET_FEATURE, ENDPOINT_HALT, 0x82, -EPIPE},
        {"halted again", STANDARD_OUT_ENDPOINT, SET_FEATURE, ENDPOINT_HALT, INTERRUPT_ENDPOINT, 0},
        {"a new configuration clears the halt", STANDARD_OUT_DEVICE, SET_CONFIGURATION, CONFIGURATION_VALUE, 0, 0},
        {"not halted after it", STANDARD_IN_ENDPOINT, GET_STATUS, 0, INTERRUPT_ENDPOINT, 2, 0},
        {"no remote wake-up to enable", STANDARD_OUT_DEVICE, SET_FEATURE, 1, 0, -EPIPE},
    };
    Firmware firmware;
    for (const StandardStep& step : steps) {
        unsigned char reply[64] = {};
        const std::uint16_t length = step.requestType & 0x80 ? sizeof reply : 0;
        const int result =
            firmware.control(step.requestType, step.request, step.value, step.index, reply, length, 1000).result;
        EXPECT_EQ(result, step.result) << step.what;
        if (step.firstByte >= 0 && result > 0) {
            EXPECT_EQ(reply[0], step.firstByte) << step.what;
        }
    }
}

namespace {

using testdevice::Refusal;

// A GET_DESCRIPTOR of `length` bytes: wValue is the type, then the index.
testdevice::Answer getDescriptor(Firmware& firmware, std::uint16_t value, std::vector<unsigned char>& reply,
                                 std::uint16_t length)
{
    reply.assign(length, 0);
    return firmware.control(testdevice::STANDARD_IN_DEVICE, testdevice::GET_DESCRIPTOR, value, 0, reply.data(), length,
                            1000);
}

constexpr std::uint16_t DEVICE_DESCRIPTOR = 0x0100;

} // namespace

// Each way of getting a request it must stall wrong, for the one request it is set for: a vendor
// request it does not know, then a read of its device descriptor, then a descriptor type it does
// not have. A correct device stalls both and sends the same descriptor before and after.
TEST(Firmware, GetsTheRequestsItMustStallWrongAsItIsSet)
{
    constexpr int BCD_DEVICE_LOW = 12;
    const struct {
        const char* name;
        void (*set)(Firmware&);
        int vendor;
        bool vendorWaits;
        int device;  // the read's result
        int release; // its bcdDevice low byte
        int type;
    } cases[] = {
        {"correct", [](Firmware&) {}, -EPIPE, false, 18, 0x00, -EPIPE},
        {"answers the vendor request", [](Firmware& f) { f.answerInsteadOfStall(Refusal::VendorRequest); }, 0, false,
         18, 0x00, -EPIPE},
        {"ignores the vendor request", [](Firmware& f) { f.ignoreInsteadOfStall(Refusal::VendorRequest); }, -ETIMEDOUT,
         true, 18, 0x00, -EPIPE},
        {"ignores the descriptor type", [](Firmware& f) { f.ignoreInsteadOfStall(Refusal::DescriptorType); }, -EPIPE,
         false, 18, 0x00, -ETIMEDOUT},
        {"wedged after the vendor stall", [](Firmware& f) { f.wedgeAfterStall(Refusal::VendorRequest); }, -EPIPE, false,
         -ETIMEDOUT, -1, -ETIMEDOUT},
        {"changed after the vendor stall", [](Firmware& f) { f.changeAfterStall(Refusal::VendorRequest); }, -EPIPE,
         false, 18, 0x01, -EPIPE},
        {"changed after a descriptor stall only", [](Firmware& f) { f.changeAfterStall(Refusal::DescriptorType); },
         -EPIPE, false, 18, 0x00, -EPIPE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Firmware firmware;
        c.set(firmware);
        std::vector<unsigned char> reply(255);
        const testdevice::Answer vendor =
            firmware.control(VUSBDEVICE_REQUEST_TYPE, 0xFF, 0, 0, reply.data(), 255, 1000);
        EXPECT_EQ(vendor.result, c.vendor);
        EXPECT_EQ(vendor.waitsForTimeout, c.vendorWaits);
        EXPECT_EQ(getDescriptor(firmware, DEVICE_DESCRIPTOR, reply, 18).result, c.device);
        if (c.device == 18) {
            EXPECT_EQ(reply[BCD_DEVICE_LOW], c.release);
        }
        EXPECT_EQ(getDescriptor(firmware, 0x1F00, reply, 255).result, c.type);
        // What the host read when the device was plugged in stays.
        EXPECT_EQ(firmware.deviceDescriptor()[BCD_DEVICE_LOW], 0x00);
    }
}

// A cut reply is the descriptor's first bytes, and only where wLength is shorter than the descriptor.
TEST(Firmware, CutsOnlyTheRepliesShorterThanTheDescriptor)
{
    Firmware firmware;
    firmware.cutReply(1, 4);
    const std::vector<unsigned char> whole = firmware.deviceDescriptor();
    const struct {
        std::uint16_t length;
        int result;
    } cases[] = {{8, 4}, {2, 2}, {17, 4}, {18, 18}, {255, 18}};
    std::vector<unsigned char> reply;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        ASSERT_EQ(getDescriptor(firmware, DEVICE_DESCRIPTOR, reply, c.length).result, c.result);
        EXPECT_TRUE(std::equal(reply.begin(), reply.begin() + c.result, whole.begin()));
    }
    // Another type's header comes whole.
    EXPECT_EQ(getDescriptor(firmware, 0x0200, reply, 9).result, 9);
}
