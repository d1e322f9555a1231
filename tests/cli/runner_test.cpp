// SPDX-License-Identifier: MIT
// The runner's pure parts: the descriptor rules on bytes, the shown form of device texts and the
// echo values a seed gives.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "runner.h"
#include "texts.h"

namespace {

using namespace vusbprobe;

std::vector<std::string> failedRules(const std::vector<unsigned char>& bytes)
{
    CheckResult result;
    checkString("serial", bytes.data(), static_cast<int>(bytes.size()), "", result);
    std::vector<std::string> names;
    for (const Rule* rule : result.failed())
        names.push_back(rule->name);
    return names;
}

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

TEST(StringRules, AFailedReadIsOneRuleWithTheLibrarysText)
{
    CheckResult result;
    checkString("product", nullptr, -32, "error sending control message: Broken pipe", result);
    ASSERT_EQ(result.rules.size(), 1u);
    EXPECT_EQ(result.rules[0].name, "product.read");
    EXPECT_FALSE(result.rules[0].passed);
    EXPECT_EQ(result.rules[0].detail, "error sending control message: Broken pipe");
}

TEST(DeviceRules, AShortDescriptorFailsTheFieldsItLacks)
{
    const unsigned char bytes[] = {18, 1, 0x10, 0x01, 0xFF, 0, 0, 64};
    CheckResult result;
    checkDeviceDescriptor(bytes, sizeof bytes, "", result);
    std::vector<std::string> failed;
    for (const Rule* rule : result.failed())
        failed.push_back(rule->name + ": " + rule->detail);
    EXPECT_EQ(failed, std::vector<std::string>{"device.bNumConfigurations: bNumConfigurations none (only 8 bytes "
                                               "returned), none to configure"});
}

TEST(DeviceTexts, ShownWithoutControlCharacters)
{
    const struct {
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
    EchoValues a(7), b(7), c(8);
    std::vector<unsigned> first, second, other;
    std::set<unsigned> highBytes, lowBytes;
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

} // namespace
