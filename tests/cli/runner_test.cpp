// SPDX-License-Identifier: MIT
// The runner's pure parts: the descriptor rules on bytes, the shown form of device texts, the
// echo values a seed gives and the encoding of a board's result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "checks/runner_check.h"
#include "checks/runner_echo.h"
#include "result_codec.h"
#include "texts.h"

namespace {

using namespace vusbprobe;

// Runs the string rules on a raw descriptor and gives the names of the rules that ran and failed,
// in the order they were recorded. A rule that was skipped is left out, so an empty list means
// that nothing failed, not that every rule was applied.
std::vector<std::string> failedRules(const std::vector<unsigned char>& bytes)
{
    CheckResult result;
    // The length passed here is the number of bytes received, which is apart from bLength, the
    // first of those bytes. A case can make the two disagree.
    checkString("serial", bytes.data(), static_cast<int>(bytes.size()), "", result);
    std::vector<std::string> names;
    for (const Rule& rule : result.rules) {
        if (rule.ran && !rule.passed)
            names.push_back(rule.name);
    }
    return names;
}

// Each case is a whole string descriptor: bLength, the type 3, then UTF-16 units with the low byte
// first. The pair 3D D8 00 DE is 0xD83D and 0xDE00, which gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600. The lists are compared whole, so a rule that fails beyond the expected ones, or in
// another order, fails the test too.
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
    for (const auto& c : cases)
        EXPECT_EQ(failedRules(c.bytes), c.failed) << c.what;
}

// A negative length stands for a failed read, and there are no bytes to look at. The check must
// then record a single rule, named after the field with ".read", instead of going on to the rules
// that need the bytes.
TEST(StringRules, AFailedReadIsOneRuleWithTheLibrarysText)
{
    CheckResult result;
    checkString("product", nullptr, -32, "error sending control message: Broken pipe", result);
    // Fatal, unlike the checks after it, because they index the first rule.
    ASSERT_EQ(result.rules.size(), 1u);
    EXPECT_EQ(result.rules[0].name, "product.read");
    EXPECT_FALSE(result.rules[0].passed);
    EXPECT_EQ(result.rules[0].detail, "error sending control message: Broken pipe");
}

// The descriptor claims 18 bytes in its first byte but ends after 8, at the packet size of 64.
// bNumConfigurations would be the byte at offset 17, so it counts as missing and must not be read
// from beyond the buffer.
TEST(DeviceRules, AShortDescriptorFailsTheFieldsItLacks)
{
    const unsigned char bytes[] = {18, 1, 0x10, 0x01, 0xFF, 0, 0, 64};
    CheckResult result;
    checkDeviceDescriptor(bytes, sizeof bytes, "", result);
    std::vector<std::string> failed;
    for (const Rule* rule : result.failed())
        failed.push_back(rule->name + ": " + rule->detail);
    // The names and details are compared as one list: the fields that did arrive must not fail,
    // and the detail has to say how many bytes came back.
    EXPECT_EQ(failed, std::vector<std::string>{"device.bNumConfigurations: bNumConfigurations none (only 8 bytes "
                                               "returned), none to configure"});
}

// The text must match as a whole: "12" is full speed, but "12 " with a space after it is refused.
// 5000 and 20000 both count as Super while 4999 does not, and a text that gives no speed yields an
// empty optional rather than a default speed.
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

// Device texts are Latin-1 bytes. The printable form writes 0x00-0x1f and 0x7f-0x9f as \xNN and
// doubles a backslash, so that an escape can be told from the same characters sent by the device.
// The quoted form also escapes the double quote. The JSON form keeps control characters and only
// converts to UTF-8: 0xE9 becomes 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | (0xE9 & 0x3F) = 0xA9.
TEST(DeviceTexts, ShownWithoutControlCharacters)
{
    const struct {
        // These are std::string and not char pointers because one text has a NUL in the middle,
        // where a C string would end.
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
    for (const auto& c : cases) {
        // A failure names the case by its printable form, so the raw control characters are not
        // added to the message as a label.
        EXPECT_EQ(printable(c.text), c.printable) << c.printable;
        EXPECT_EQ(quoted(c.text), c.quoted) << c.printable;
        EXPECT_EQ(utf8FromLatin1(c.text), c.json) << c.printable;
    }
}

// Lower-case digits with a leading zero, and a space between bytes but none at the end; no bytes
// give an empty text.
TEST(DeviceBytes, AreTwoDigitsEach)
{
    EXPECT_EQ(hexBytes({0x00, 0x0a, 0x12, 0xff}), "00 0a 12 ff");
    EXPECT_EQ(hexBytes({}), "");
}

// The values depend on the seed alone and cover 0..65535 in both bytes.
TEST(EchoValues, FollowTheSeed)
{
    EchoValues a(7), b(7), c(8);
    std::vector<unsigned> first, second, other;
    std::set<unsigned> highBytes, lowBytes;
    // With 20000 values each of the 256 byte values is expected about 78 times, so a missing one
    // points to lost bits and not to chance. The seeds are fixed, so the outcome is the same on
    // each run.
    for (int i = 0; i < 20000; ++i) {
        first.push_back(a.next());
        second.push_back(b.next());
        other.push_back(c.next());
        highBytes.insert(first.back() >> 8);
        lowBytes.insert(first.back() & 0xFF);
    }
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
    // Every byte value comes up in both bytes: the values are not cut to fewer bits.
    EXPECT_EQ(highBytes.size(), 256u);
    EXPECT_EQ(lowBytes.size(), 256u);
}

// A seed sends what it sent before, so that a failure is re-run by its seed: the top 16 bits of
// std::mt19937's numbers, past its first regeneration of state, and the 10000th number of seed 5489
// that the standard gives (4123659995).
TEST(EchoValues, AreTheTopBitsOfMt19937)
{
    // The seeds include both ends of the 32-bit range, 0 and 0xFFFFFFFF.
    for (const std::uint32_t seed : {0u, 1u, 7u, 0xFFFFFFFFu}) {
        EchoValues values(seed);
        std::mt19937 reference(seed);
        // The generator's state is 624 words, so 2000 numbers go through several regenerations.
        // The comparison is fatal because after one wrong value the rest of the sequence would
        // only repeat the failure.
        for (int i = 0; i < 2000; ++i)
            ASSERT_EQ(values.next(), reference() >> 16) << "seed " << seed << ", value " << i;
    }
    EchoValues standard(5489);
    // Counting from 1 discards 9999 values, which makes the next one the 10000th.
    for (int i = 1; i < 10000; ++i)
        standard.next();
    // The expected value is 4123659995 >> 16 = 62922.
    EXPECT_EQ(standard.next(), 4123659995u >> 16);
}

} // namespace

namespace {

// Whether two values of a field are the same; arrays by their elements.
template <typename T>
bool same(const T& a, const T& b)
{
    return a == b;
}
// Chosen over the general template for array fields such as EchoFailure's reply, where == would
// compare addresses instead of contents.
template <typename T, std::size_t N>
bool same(const T (&a)[N], const T (&b)[N])
{
    // Both arrays have the same N, so the end of the first one bounds the second as well.
    return std::equal(std::begin(a), std::end(a), std::begin(b));
}

// The field number counts from 0 in the order of the bindings: field 4 of EchoFailure is reply.
// Taking references keeps an array an array, which the overload above needs.
template <typename T>
void expectFieldSet(const char* what, std::size_t field, const T& set, const T& blank)
{
    EXPECT_FALSE(same(set, blank)) << what << " field " << field << " is left at its default";
}

// Every field of `set` differs from the default one in `blank`, the fields in their order.
template <typename Set, typename Blank>
void expectEveryFieldSet(const char* what, const Set& set, const Blank& blank)
{
    // The lambda is called at once to turn the tuple's size into the indices 0 to size - 1; the
    // fold over the comma then compares the fields from left to right.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (expectFieldSet(what, I, std::get<I>(set), std::get<I>(blank)), ...);
    }(std::make_index_sequence<std::tuple_size_v<Set>>{});
}

// Each result struct with every field set to a value that no default has. The bindings name every
// field, so a field added to a struct stops this from compiling until it is set here too, and
// then the round trip fails until the codec carries it.
EchoFailure everyField(EchoFailure failure)
{
    // The bindings refer to the parameter, which is a copy, so assigning to them fills the struct
    // that is returned. The argument's type selects the overload.
    auto& [exchange, value, received, fault, reply, error, transfer] = failure;
    exchange = 41;
    value = 0xBEEF;
    received = -32;
    fault = VUSBDEVICE_ECHO_SHORT_REPLY;
    // The last two bytes are the value 0xBEEF, low byte first.
    reply[0] = 1, reply[1] = 9, reply[2] = 0xEF, reply[3] = 0xBE;
    // The byte 0xff never occurs in UTF-8, so the codec has to carry texts as bytes.
    error = "broken \xff";
    // Needs more than 32 bits: cut to 32 it would arrive as 0.
    transfer = 1ull << 40;
    const EchoFailure blank;
    const auto& [b0, b1, b2, b3, b4, b5, b6] = blank;
    expectEveryFieldSet("EchoFailure", std::tie(exchange, value, received, fault, reply, error, transfer),
                        std::tie(b0, b1, b2, b3, b4, b5, b6));
    return failure;
}

FailureCounts everyField(FailureCounts counts)
{
    auto& [transferErrors, shortReplies, wrongCommands, wrongReturns, wrongValues] = counts;
    // Two entries, so that a codec that carries just the first is noticed. The counts below differ
    // from each other, which shows up any two that are swapped.
    transferErrors = {{32, 4}, {110, 1}};
    shortReplies = 1;
    wrongCommands = 2;
    wrongReturns = 3;
    wrongValues = 5;
    const FailureCounts blank;
    const auto& [b0, b1, b2, b3, b4] = blank;
    expectEveryFieldSet("FailureCounts", std::tie(transferErrors, shortReplies, wrongCommands, wrongReturns, wrongValues),
                        std::tie(b0, b1, b2, b3, b4));
    return counts;
}

EchoInterval everyField(EchoInterval interval)
{
    auto& [startSeconds, seconds, exchanges, failures, p50, p99, max] = interval;
    startSeconds = 1;
    seconds = 1.75;
    exchanges = 63456;
    failures = 5;
    p50 = 950;
    p99 = 1300;
    max = 4000000;
    const EchoInterval blank;
    const auto& [b0, b1, b2, b3, b4, b5, b6] = blank;
    expectEveryFieldSet("EchoInterval", std::tie(startSeconds, seconds, exchanges, failures, p50, p99, max),
                        std::tie(b0, b1, b2, b3, b4, b5, b6));
    return interval;
}

Recovery everyField(Recovery recovery)
{
    auto& [exchange, lostExchanges, gone, method, oldNode, newNode, seconds, error, cannotBeDone] = recovery;
    exchange = 5000;
    lostExchanges = 3;
    gone = true;
    method = "power-cycle";
    oldNode = "/dev/bus/usb/001/002";
    newNode = "/dev/bus/usb/001/003";
    seconds = 0.125;
    error = "not back";
    cannotBeDone = true;
    const Recovery blank;
    const auto& [b0, b1, b2, b3, b4, b5, b6, b7, b8] = blank;
    expectEveryFieldSet("Recovery",
                        std::tie(exchange, lostExchanges, gone, method, oldNode, newNode, seconds, error, cannotBeDone),
                        std::tie(b0, b1, b2, b3, b4, b5, b6, b7, b8));
    return recovery;
}

EchoResult everyField(EchoResult echo)
{
    auto& [count, durationSeconds, keepGoing, exchanges, failures, firstFailure, failuresByKind, deviceGone, latency,
           seconds, intervals, recoveries, stopSignal] = echo;
    count = 200000;
    durationSeconds = 2.5;
    keepGoing = true;
    exchanges = 123456;
    failures = 9;
    // Nested structs come from their own overloads, so their fields are held to the same rule.
    firstFailure = everyField(EchoFailure());
    failuresByKind = everyField(FailureCounts());
    deviceGone = true;
    for (const std::uint64_t nanoseconds : {90u, 1000u, 1001u, 250000u, 4000000u})
        latency.record(nanoseconds);
    seconds = 2.75;
    // Two different entries, so that both the number and the order of the elements have to
    // survive.
    intervals = {{0, 1, 60000, 4, 900, 1200, 5000}, everyField(EchoInterval())};
    recoveries = {everyField(Recovery())};
    stopSignal = 15;
    const EchoResult blank;
    const auto& [b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12] = blank;
    expectEveryFieldSet("EchoResult",
                        std::tie(count, durationSeconds, keepGoing, exchanges, failures, firstFailure, failuresByKind,
                                 deviceGone, latency, seconds, intervals, recoveries, stopSignal),
                        std::tie(b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12));
    return echo;
}

StatusResult everyField(StatusResult status)
{
    auto& [passed, received, state, jiffies, error, seconds, transfer] = status;
    passed = true;
    received = 7;
    state = 3;
    // The low 40 bits are all set, so a loss of any of them, or a cut to 32 bits, changes the
    // number.
    jiffies = (1ull << 40) - 1;
    error = "too short";
    seconds = 0.004;
    transfer = 12;
    const StatusResult blank;
    const auto& [b0, b1, b2, b3, b4, b5, b6] = blank;
    expectEveryFieldSet("StatusResult", std::tie(passed, received, state, jiffies, error, seconds, transfer),
                        std::tie(b0, b1, b2, b3, b4, b5, b6));
    return status;
}

Rule everyField(Rule rule)
{
    auto& [name, passed, detail, bytes, ran, section, warning] = rule;
    name = "serial.utf16";
    passed = true;
    detail = "unit 3 \xff";
    bytes = {0x12, 0x03, 0xff};
    // Set to false where the other flags are true: the comparison below demands a value other than
    // the default, and ran starts out as true.
    ran = false;
    section = "USB 2.0 §9.6.7";
    warning = true;
    const Rule blank;
    const auto& [b0, b1, b2, b3, b4, b5, b6] = blank;
    expectEveryFieldSet("Rule", std::tie(name, passed, detail, bytes, ran, section, warning),
                        std::tie(b0, b1, b2, b3, b4, b5, b6));
    return rule;
}

SentRequest everyField(SentRequest sent)
{
    // A USB request for the device descriptor, 18 bytes long. Its index would normally be 0; the
    // language ID is there because no field may keep its default.
    auto& [requestType, request, value, index, length, result] = sent;
    requestType = 0x80;
    request = 6;
    value = 0x0100;
    index = 0x0409;
    length = 18;
    result = 18;
    const SentRequest blank;
    const auto& [b0, b1, b2, b3, b4, b5] = blank;
    expectEveryFieldSet("SentRequest", std::tie(requestType, request, value, index, length, result),
                        std::tie(b0, b1, b2, b3, b4, b5));
    return sent;
}

CheckResult everyField(CheckResult check)
{
    auto& [rules, requests, seconds, strict, verbose] = check;
    // The first rule leaves out warning and has passed and ran the other way round from the
    // second, so each of the three flags travels with both values.
    rules = {{"device.bLength", false, "9 bytes", {9}, true, "USB 2.0 §9.6.1"}, everyField(Rule())};
    // The second request ended in an error, so a negative result has to keep its sign.
    requests = {everyField(SentRequest()), {0x80, 0, 0, 0, 2, -32}};
    seconds = 0.03;
    strict = true;
    verbose = true;
    const CheckResult blank;
    const auto& [b0, b1, b2, b3, b4] = blank;
    expectEveryFieldSet("CheckResult", std::tie(rules, requests, seconds, strict, verbose),
                        std::tie(b0, b1, b2, b3, b4));
    return check;
}

BoardResult everyField(BoardResult result)
{
    auto& [seed, check, echo, status, notRun, untested, captureError] = result;
    // The top bit is set, so the seed needs all 32 bits.
    seed = 0x9E3779B9u;
    check = everyField(CheckResult());
    echo = everyField(EchoResult());
    status = everyField(StatusResult());
    notRun = "why";
    untested = 137;
    captureError = ENOSPC;
    const BoardResult blank;
    const auto& [b0, b1, b2, b3, b4, b5, b6] = blank;
    expectEveryFieldSet("BoardResult", std::tie(seed, check, echo, status, notRun, untested, captureError),
                        std::tie(b0, b1, b2, b3, b4, b5, b6));
    return result;
}

BoardReport everyField(BoardReport report)
{
    auto& [result, linesError] = report;
    result = everyField(BoardResult());
    linesError = ENOSPC;
    const BoardReport blank;
    const auto& [b0, b1] = blank;
    expectEveryFieldSet("BoardReport", std::tie(result, linesError), std::tie(b0, b1));
    return report;
}

} // namespace

// A board's process of --all hands its report to the parent: every field arrives as it was.
TEST(BoardReport, EveryFieldArrivesAsItWas)
{
    // The decoder returns an optional, and an empty one is unequal to any report, so a refusal
    // fails here without being dereferenced.
    const BoardReport sent = everyField(BoardReport());
    EXPECT_EQ(decodeBoardReport(encodeBoardReport(sent)), sent);

    // Each optional part also when it is empty, and a histogram without values stays empty, so
    // that merging it changes nothing.
    BoardReport idle;
    // The echo part is present but holds defaults, while the other parts keep theirs: present and
    // empty must not arrive as absent.
    idle.result.echo = EchoResult();
    const BoardReport got = decodeBoardReport(encodeBoardReport(idle)).value();
    EXPECT_EQ(got, idle);
    LatencyHistogram merged;
    merged.record(500);
    // If the empty histogram came back with a minimum of 0 that counted as a value, the merge
    // would pull the minimum down from 500.
    merged.merge(got.result.echo->latency);
    EXPECT_EQ(merged.min(), 500u);
}

// What a process that died while it wrote left, or nothing at all, is no report.
TEST(BoardReport, APartOfOneIsRefused)
{
    const std::string whole = encodeBoardReport(everyField(BoardReport()));
    // The lengths run from nothing to one byte short of the whole, so even the loss of the last
    // byte has to be detected.
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, whole.size() / 2, whole.size() - 1})
        EXPECT_EQ(decodeBoardReport(whole.substr(0, length)), std::nullopt) << length;
}
