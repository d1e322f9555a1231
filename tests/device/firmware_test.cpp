// SPDX-License-Identifier: MIT
// Which vendor exchanges misbehave when faults are set for one exchange, from one on, and periodically.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <stdexcept>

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

} // namespace
