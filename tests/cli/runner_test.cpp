// SPDX-License-Identifier: MIT
// The runner's pure parts: the descriptor rules on bytes, the shown form of device texts and the
// echo values a seed gives.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "board_processes.h"
#include "runner.h"
#include "texts.h"

namespace {

using namespace vusbprobe;

// Feeds the bytes to checkString as a read that succeeded, its length being the vector's size. The
// names come back in the order failed() gives them, so a case with two broken rules has to list
// them in that order.
std::vector<std::string> failedRules(const std::vector<unsigned char>& bytes)
{
    CheckResult result;
    checkString("serial", bytes.data(), static_cast<int>(bytes.size()), "", result);
    std::vector<std::string> names;
    for (const Rule* rule : result.failed())
        names.push_back(rule->name);
    return names;
}

// Each case starts with bLength and the descriptor type 3, then UTF-16 units with the low byte
// first: 0x3D, 0xD8 is the high surrogate 0xD83D and 0x00, 0xDE the low one 0xDE00. Together they
// give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
TEST(StringRules, SurrogatesMustComeInPairs)
{
    const struct {
        const char* what;
        std::vector<unsigned char> bytes;
        std::vector<std::string> failed;
    } cases[] = {
        {"a pair (U+1F600)", {6, 3, 0x3D, 0xD8, 0x00, 0xDE}, {}},
        {"a pair between characters", {10, 3, 'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 'b', 0}, {}},
        {"a high one last", {6, 3, 'a', 0, 0x3D, 0xD8}, {"serial.utf16"}},
        {"a high one before a character", {8, 3, 0x3D, 0xD8, 'a', 0, 'b', 0}, {"serial.utf16"}},
        {"two high ones", {6, 3, 0x3D, 0xD8, 0x3D, 0xD8}, {"serial.utf16"}},
        {"a low one alone", {4, 3, 0x00, 0xDE}, {"serial.utf16"}},
        // The low half lies beyond bLength: it is not part of the string.
        {"a pair cut by bLength", {4, 3, 0x3D, 0xD8, 0x00, 0xDE}, {"serial.bLength_matches", "serial.utf16"}},
        {"a NUL unit and a bad pair", {6, 3, 0, 0, 0x00, 0xDE}, {"serial.utf16", "serial.no_nul"}},
        {"the empty string", {2, 3}, {}},
    };
    // The whole list is compared, so a rule that fails beyond the expected ones is caught as well.
    for (const auto& c : cases)
        EXPECT_EQ(failedRules(c.bytes), c.failed) << c.what;
}

TEST(StringRules, AFailedReadIsOneRuleWithTheLibrarysText)
{
    CheckResult result;
    // A negative length stands for the failed read and there are no bytes to look at, so the other
    // string rules must not add failures of their own.
    checkString("product", nullptr, -32, "error sending control message: Broken pipe", result);
    ASSERT_EQ(result.rules.size(), 1u);
    EXPECT_EQ(result.rules[0].name, "product.read");
    EXPECT_FALSE(result.rules[0].passed);
    EXPECT_EQ(result.rules[0].detail, "error sending control message: Broken pipe");
}

TEST(DeviceRules, AShortDescriptorFailsTheFieldsItLacks)
{
    // bLength says 18, but the array ends after the byte at offset 7, the packet size of 64.
    // bNumConfigurations, at offset 17, is therefore out of reach, and it must be reported as
    // absent rather than read past the end.
    const unsigned char bytes[] = {18, 1, 0x10, 0x01, 0xFF, 0, 0, 64};
    CheckResult result;
    checkDeviceDescriptor(bytes, sizeof bytes, "", result);
    std::vector<std::string> failed;
    // Joining name and detail pins the wording of the message along with the rule that failed.
    for (const Rule* rule : result.failed())
        failed.push_back(rule->name + ": " + rule->detail);
    EXPECT_EQ(failed, std::vector<std::string>{"device.bNumConfigurations: bNumConfigurations none (only 8 bytes "
                                               "returned), none to configure"});
}

// The text must match as a whole: "12" is a speed while "12 " is not, and a number close to a
// known one, such as 4999, gives none. Both 5000 and 20000 map to Super.
TEST(DeviceRules, TheSpeedIsReadAsSysfsWritesIt)
{
    const struct {
        const char* text;
        std::optional<Speed> speed;
    } cases[] = {
        {"1.5", Speed::Low},    {"12", Speed::Full},     {"480", Speed::High}, {"5000", Speed::Super},
        {"20000", Speed::Super}, {"4999", std::nullopt}, {"", std::nullopt},   {"12 ", std::nullopt},
        {"unknown", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(speedFromSysfs(c.text), c.speed) << '"' << c.text << '"';
}

TEST(DeviceTexts, ShownWithoutControlCharacters)
{
    const struct {
        // These are std::string and not const char* because one case holds a NUL, which would end
        // a C string early.
        std::string text, printable, quoted, json;
    } cases[] = {
        {"Trevanko", "Trevanko", "\"Trevanko\"", "Trevanko"},
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07", "\"\\x1b]0;owned\\x07\"", "\x1b]0;owned\x07"},
        {"a\"b\\c", "a\"b\\\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
        {std::string("n\0l", 3), "n\\x00l", "\"n\\x00l\"", std::string("n\0l", 3)},
        {"\x7f\x85\x9f", "\\x7f\\x85\\x9f", "\"\\x7f\\x85\\x9f\"", "\x7f\xc2\x85\xc2\x9f"},
        {"caf\xe9 \xff", "caf\xc3\xa9 \xc3\xbf", "\"caf\xc3\xa9 \xc3\xbf\"", "caf\xc3\xa9 \xc3\xbf"},
        // The ends of the escaped ranges and the characters just beside them.
        {"\x1f \x7e\x80\xa0", "\\x1f ~\\x80\xc2\xa0", "\"\\x1f ~\\x80\xc2\xa0\"", "\x1f ~\xc2\x80\xc2\xa0"},
    };
    // The device's bytes are taken as Latin-1. For 0x85 the two shown forms give the four
    // characters \x85, while the JSON form keeps the character itself as UTF-8, C2 85. A backslash
    // is doubled when shown, so a device's own "\x85" can't pass for an escape. The messages use
    // the printable form to keep control characters out of the test's output.
    for (const auto& c : cases) {
        EXPECT_EQ(printable(c.text), c.printable) << c.printable;
        EXPECT_EQ(quoted(c.text), c.quoted) << c.printable;
        EXPECT_EQ(utf8FromLatin1(c.text), c.json) << c.printable;
    }
}

TEST(DeviceBytes, AreTwoDigitsEach)
{
    EXPECT_EQ(hexBytes({0x00, 0x0a, 0x12, 0xff}), "00 0a 12 ff");
    EXPECT_EQ(hexBytes({}), "");
}

// The values depend on the seed alone and cover 0..65535 in both bytes.
TEST(EchoValues, FollowTheSeed)
{
    // Two generators share a seed and must agree value for value; the third shows that another
    // seed gives another sequence.
    EchoValues a(7), b(7), c(8);
    std::vector<unsigned> first, second, other;
    std::set<unsigned> highBytes, lowBytes;
    // With 20000 draws each of the 256 byte values is due about 78 times, so evenly spread values
    // leave none out. The seed is fixed, so the outcome is the same on every run.
    for (int i = 0; i < 20000; ++i) {
        first.push_back(a.next());
        second.push_back(b.next());
        other.push_back(c.next());
        // The shift is not masked: a value above 65535 would add an entry beyond 255 and push the
        // set past 256.
        highBytes.insert(first.back() >> 8);
        lowBytes.insert(first.back() & 0xFF);
    }
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
    // Every byte value comes up in both bytes: the values are not cut to fewer bits.
    EXPECT_EQ(highBytes.size(), 256u);
    EXPECT_EQ(lowBytes.size(), 256u);
}

} // namespace

// A board's process of --all hands its result to the parent: every field arrives as it was.
TEST(BoardResult, ArrivesWhole)
{
    DeviceResult sent;
    sent.device.node = "/dev/bus/usb/002/007";
    // The lone 0xff is not valid UTF-8, so the detail has to travel as raw bytes.
    sent.check = CheckResult{{{"device.bLength", true, "", {}}, {"serial.utf16", false, "unit 3 \xff", {0x12, 0x03, 0xff}}}};
    EchoResult echo;
    echo.durationSeconds = 2.5;
    echo.keepGoing = true;
    echo.exchanges = 123456;
    echo.failures = 9;
    echo.firstFailure = EchoFailure{41, 0xBEEF, -32, VUSBDEVICE_ECHO_SHORT_REPLY, {0, 0, 0xEF, 0xBE}, "broken"};
    // In order: transfer errors by errno, short replies, wrong commands, wrong returns, wrong
    // values. The counts differ from each other so that two swapped fields would show.
    echo.failuresByKind = {{{32, 4}, {110, 1}}, 1, 2, 3, 5};
    echo.deviceGone = true;
    for (const std::uint64_t latency : {90u, 1000u, 1001u, 250000u, 4000000u})
        echo.latency.record(latency);
    echo.seconds = 2.75;
    echo.intervals = {{0, 1, 60000, 4, 900, 1200, 5000}, {1, 1.75, 63456, 5, 950, 1300, 4000000}};
    echo.stopSignal = 15;
    sent.echo = echo;
    // The jiffies need 40 bits; cut to 32 they would arrive as 0xFFFFFFFF.
    sent.status = StatusResult{false, 7, 3, (1ull << 40) - 1, "too short"};
    sent.notRun = "why";
    sent.cannotOpen = true;

    vusbdevice_found device;
    device.node = "/dev/bus/usb/002/007";
    const DeviceResult got = decodeResult(encodeResult(sent), device);
    EXPECT_EQ(got.device.node, device.node);
    // The checks below dereference all three parts, so the test has to stop here if one is absent.
    ASSERT_TRUE(got.check && got.echo && got.status);
    ASSERT_EQ(got.check->rules.size(), 2u);
    EXPECT_EQ(got.check->rules[1].detail, "unit 3 \xff");
    EXPECT_EQ(got.check->rules[1].bytes, sent.check->rules[1].bytes);
    EXPECT_FALSE(got.check->rules[1].passed);
    const EchoResult& e = *got.echo;
    EXPECT_EQ(e.count, 0u);
    // The durations are multiples of a quarter, which a double holds exactly, so they can be
    // compared without a tolerance.
    EXPECT_EQ(e.durationSeconds, 2.5);
    EXPECT_TRUE(e.keepGoing);
    EXPECT_EQ(e.exchanges, 123456u);
    EXPECT_EQ(e.failures, 9u);
    ASSERT_TRUE(e.firstFailure);
    EXPECT_EQ(e.firstFailure->exchange, 41u);
    EXPECT_EQ(e.firstFailure->value, 0xBEEFu);
    EXPECT_EQ(e.firstFailure->received, -32);
    EXPECT_EQ(e.firstFailure->fault, VUSBDEVICE_ECHO_SHORT_REPLY);
    EXPECT_EQ(e.firstFailure->reply[3], 0xBE);
    EXPECT_EQ(e.firstFailure->error, "broken");
    EXPECT_EQ(e.failuresByKind.transferErrors, sent.echo->failuresByKind.transferErrors);
    EXPECT_EQ(e.failuresByKind.shortReplies, 1u);
    EXPECT_EQ(e.failuresByKind.wrongCommands, 2u);
    EXPECT_EQ(e.failuresByKind.wrongReturns, 3u);
    EXPECT_EQ(e.failuresByKind.wrongValues, 5u);
    EXPECT_TRUE(e.deviceGone);
    EXPECT_EQ(e.latency.buckets(), sent.echo->latency.buckets());
    EXPECT_EQ(e.latency.min(), 90u);
    EXPECT_EQ(e.latency.max(), 4000000u);
    // Quantiles are compared with the sender's own and not with fixed numbers, so this holds
    // whatever the width of the buckets.
    for (const double q : {0.0, 0.5, 0.99, 1.0})
        EXPECT_EQ(e.latency.quantile(q), sent.echo->latency.quantile(q)) << q;
    EXPECT_EQ(e.seconds, 2.75);
    ASSERT_EQ(e.intervals.size(), 2u);
    EXPECT_EQ(e.intervals[1].startSeconds, 1);
    EXPECT_EQ(e.intervals[1].seconds, 1.75);
    EXPECT_EQ(e.intervals[1].exchanges, 63456u);
    EXPECT_EQ(e.intervals[1].failures, 5u);
    EXPECT_EQ(e.intervals[1].p50, 950u);
    EXPECT_EQ(e.intervals[1].p99, 1300u);
    EXPECT_EQ(e.intervals[1].max, 4000000u);
    EXPECT_EQ(e.stopSignal, 15);
    EXPECT_FALSE(got.status->passed);
    EXPECT_EQ(got.status->received, 7);
    EXPECT_EQ(got.status->state, 3u);
    EXPECT_EQ(got.status->jiffies, (1ull << 40) - 1);
    EXPECT_EQ(got.status->error, "too short");
    EXPECT_EQ(got.notRun, "why");
    EXPECT_TRUE(got.cannotOpen);

    // An empty histogram stays empty, so that merging it changes nothing.
    DeviceResult idle;
    idle.echo = EchoResult();
    LatencyHistogram merged;
    merged.record(500);
    // If the empty histogram arrived with a minimum of 0, the merge would pull the minimum down
    // from 500.
    merged.merge(decodeResult(encodeResult(idle), device).echo->latency);
    EXPECT_EQ(merged.min(), 500u);
}
