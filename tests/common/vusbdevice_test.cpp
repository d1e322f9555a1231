// SPDX-License-Identifier: MIT
// The device module over the libusb stand-in: every device here is a firmware model on a scripted bus.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakeusb.h"
#include "firmware.h"
#include "vusbdevice.h"

namespace {

using testdevice::Firmware;
using testdevice::Identity;

// Brings the module's private initialisation count back to 0, whatever ran before in this process
// (bounded, so that a finalize that never refuses fails the tests instead of hanging them).
void finalizeAll()
{
    // Finalising stops at the first refusal: a held count of 2 takes three calls, two that succeed
    // and a third that is refused. A count already at 0 costs one refused call.
    for (int i = 0; i < 100 && vusbdevice_finalize() == VUSBDEVICE_OK; ++i) {
    }
}

// The module initialised once over an empty bus list; each test gives its initialisation back, so
// the tests run in any order and in one process or many.
class Module : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake is reset before the module initialises, so buses, devices and call counters
        // from an earlier test cannot reach this one.
        fakeusb::reset();
        ASSERT_EQ(vusbdevice_initialize(), VUSBDEVICE_OK);
    }

    void TearDown() override
    {
        // Exactly the one initialisation from SetUp must still be held here, so a test that
        // finalises on its own fails. The two counters are checked for every test built on this
        // fixture, so handle misuse shows up even where the test body doesn't look for it.
        EXPECT_EQ(vusbdevice_finalize(), VUSBDEVICE_OK);
        EXPECT_EQ(fakeusb::badCloses(), 0);
        EXPECT_EQ(fakeusb::transfersWithoutOpenHandle(), 0);
    }
};

// ---- usbGetStringAscii ----

constexpr std::uint8_t STRING_INDEX = 4;
constexpr std::size_t BUFFER_SIZE = 300;  // more than any buflen + 1 below, the rest is guard
constexpr char GUARD = 'X';

// A string descriptor whose length byte counts exactly the given UTF-16 units.
std::vector<unsigned char> descriptor(std::initializer_list<std::uint16_t> units)
{
    // Two header bytes plus two per unit: four units give a length byte of 10. The length must fit
    // one byte, so 126 units (254) is the most this helper can describe; 127 would wrap to 0.
    std::vector<unsigned char> bytes{static_cast<unsigned char>(2 + 2 * units.size()), USB_DT_STRING};
    for (std::uint16_t unit : units) {
        // UTF-16 units travel low byte first, so 0x043A becomes 3A 04.
        bytes.push_back(static_cast<unsigned char>(unit));
        bytes.push_back(static_cast<unsigned char>(unit >> 8));
    }
    return bytes;
}

// Header {length, 3} followed by `count` units 'A'..'Z' repeated.
std::vector<unsigned char> letters(unsigned char length, int count)
{
    // The length byte is independent of the units that follow, so a reply can contradict its own
    // header: letters(6, 4) is 10 bytes long but declares 6.
    std::vector<unsigned char> bytes{length, USB_DT_STRING};
    for (int i = 0; i < count; ++i) {
        bytes.push_back(static_cast<unsigned char>('A' + i % 26));
        bytes.push_back(0);
    }
    return bytes;
}

// Expected text for letters(). Both use the same 'A' + i % 26 rule and have to change together.
std::string lettersText(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += static_cast<char>('A' + i % 26);
    return text;
}

// One raw reply and what decoding it must give. `count` is the return value and `text` the bytes
// stored before the terminator; both include zero units, so `text` needs an explicit length when
// it holds one.
struct StringCase {
    const char* name;
    std::vector<unsigned char> reply;
    int buflen;
    int count;
    std::string text;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name in its
// output instead of a dump of the struct's bytes.
void PrintTo(const StringCase& c, std::ostream* os)
{
    *os << c.name;
}

// Module already derives from ::testing::Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class StringDecoding : public Module, public ::testing::WithParamInterface<StringCase> {};

TEST_P(StringDecoding, StoresTextTerminatedWithinBuflen)
{
    const StringCase& c = GetParam();
    fakeusb::addBus();
    fakeusb::Device& device = fakeusb::addDevice(1);
    device.firmware.setStringDescriptor(STRING_INDEX, c.reply);
    // The handle comes straight from usb_open, not from usbOpenDevice, so a failure here points at
    // the decoding and not at the search.
    usb_dev_handle* handle = usb_open(device.record());

    std::vector<char> buf(BUFFER_SIZE, GUARD);
    const int count = usbGetStringAscii(handle, STRING_INDEX, VUSBDEVICE_LANGID, buf.data(), c.buflen);

    EXPECT_EQ(count, c.count);
    // This has to stop the test: a negative count would turn into a huge length in the string
    // constructor below and index before the start of the buffer.
    ASSERT_GE(count, 0);
    // Built from the count and not up to the first zero, so that a zero unit inside the text is
    // compared too.
    EXPECT_EQ(std::string(buf.data(), count), c.text);
    EXPECT_EQ(buf[count], '\0');
    // buf holds buflen + 1 bytes, and at least one.
    const std::size_t owned = std::min<long long>(std::max(c.buflen, 0) + 1LL, BUFFER_SIZE);
    // A buflen of 4 owns 5 bytes and leaves 295 guards; a negative one counts as 0 and owns just
    // the terminator. The sum above is done in long long because INT_MAX + 1 would overflow an
    // int; that case is then clamped to 300 and leaves no guard to check.
    EXPECT_TRUE(std::all_of(buf.begin() + owned, buf.end(), [](char b) { return b == GUARD; }))
        << "written past buflen + 1 bytes";
    usb_close(handle);
}

// The text ends at whichever is smallest: buflen, the units the length byte covers, or the units
// that arrived. A length byte of 255 covers (255 - 2) / 2 = 126 units even when 150 are sent, and
// letters(20, 2) yields 2 because only 6 bytes arrive. A unit with a nonzero high byte becomes
// '?', whatever its low byte: 0x8041 must not come out as 'A'. Malformed or truncated replies give
// an empty text with count 0, not an error.
const StringCase stringCases[] = {
    {"FourCharactersBuflen256", descriptor({'A', 'B', 'C', 'D'}), 256, 4, "ABCD"},
    {"FourCharactersBuflenExactly4", descriptor({'A', 'B', 'C', 'D'}), 4, 4, "ABCD"},
    {"FourCharactersBuflen3", descriptor({'A', 'B', 'C', 'D'}), 3, 3, "ABC"},
    {"FourCharactersBuflen2", descriptor({'A', 'B', 'C', 'D'}), 2, 2, "AB"},
    {"FourCharactersBuflen0", descriptor({'A', 'B', 'C', 'D'}), 0, 0, ""},
    {"BuflenMinus1", descriptor({'A', 'B', 'C', 'D'}), -1, 0, ""},
    {"BuflenIntMin", descriptor({'A', 'B', 'C', 'D'}), INT_MIN, 0, ""},
    {"BuflenIntMax", descriptor({'A', 'B', 'C', 'D'}), INT_MAX, 4, "ABCD"},
    {"LongestDescriptorBuflen255", letters(255, 126), 255, 126, lettersText(126)},
    {"LongestDescriptorBuflen125", letters(255, 126), 125, 125, lettersText(125)},
    {"ReplyFillsScratchBuffer", letters(255, 150), 255, 126, lettersText(126)},
    {"LengthByteShorterThanReply", letters(6, 4), 255, 2, "AB"},
    {"LengthByteLongerThanReply", letters(20, 2), 255, 2, "AB"},
    {"OddLengthByteDropsHalfUnit", letters(7, 3), 255, 2, "AB"},
    {"OddReplyDropsHalfUnit", {10, USB_DT_STRING, 'A', 0, 'B'}, 255, 1, "A"},
    {"HighByteBecomesQuestionMark", descriptor({0x043A, 'x', 0x0100, 0xFFFF}), 255, 4, "?x??"},
    {"HighByteWithOnlyBit7BecomesQuestionMark", descriptor({0x8041, 0x8000}), 255, 2, "??"},
    {"LatinSmallEStaysOneByte", descriptor({0xE9}), 255, 1, "\xE9"},
    {"ZeroUnitIsStoredAndCounted", descriptor({'A', 0, 'B'}), 255, 3, std::string("A\0B", 3)},
    {"HeaderOnly", descriptor({}), 255, 0, ""},
    {"LengthByteZero", letters(0, 2), 255, 0, ""},
    {"LengthByteOne", letters(1, 2), 255, 0, ""},
    {"EmptyReply", {}, 255, 0, ""},
    {"OneByteReply", {10}, 255, 0, ""},
    {"TwoByteReply", {10, USB_DT_STRING}, 255, 0, ""},
    {"ThreeByteReply", {10, USB_DT_STRING, 'A'}, 255, 0, ""},
    {"NotAStringDescriptor", {10, USB_DT_DEVICE, 'A', 0, 'B', 0, 'C', 0, 'D', 0}, 255, 0, ""},
};

// The case name becomes part of the test name, so names must be unique and use letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Replies, StringDecoding, ::testing::ValuesIn(stringCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The parameter is a positive errno value; the fake transfer fails with it and the function hands
// it back negated.
class StringTransferError : public Module, public ::testing::WithParamInterface<int> {};

TEST_P(StringTransferError, ReturnsNegativeCodeAndStoresNothing)
{
    const int error = GetParam();
    fakeusb::addBus();
    fakeusb::Device& device = fakeusb::addDevice(1);
    device.firmware.failStringDescriptor(STRING_INDEX, error);
    usb_dev_handle* handle = usb_open(device.record());

    std::vector<char> buf(BUFFER_SIZE, GUARD);
    EXPECT_EQ(usbGetStringAscii(handle, STRING_INDEX, VUSBDEVICE_LANGID, buf.data(), 255), -error);
    // Not even a terminator is stored, unlike an empty text, which sets buf[0] to zero. A caller
    // must therefore look at the return value before reading the buffer.
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](char b) { return b == GUARD; }));
    usb_close(handle);
}

// strerrorname_np is a glibc extension that returns the symbolic name, such as "EPIPE", which is
// also valid as a test name.
INSTANTIATE_TEST_SUITE_P(Errnos, StringTransferError, ::testing::Values(EPIPE, ETIMEDOUT, ENODEV),
                         [](const auto& info) { return std::string(strerrorname_np(info.param)); });

// Arguments of one call whose control request is then checked field by field.
struct RequestCase {
    int index;
    int langid;
};

void PrintTo(const RequestCase& c, std::ostream* os)
{
    *os << "index " << c.index << ", language " << c.langid;
}

class StringRequest : public Module, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(StringRequest, IsOneGetDescriptorForTheIndexAndLanguage)
{
    const RequestCase c = GetParam();
    fakeusb::addBus();
    fakeusb::Device& device = fakeusb::addDevice(1);
    usb_dev_handle* handle = usb_open(device.record());
    char buf[256];

    // The result is ignored on purpose, since only the request sent matters here. A buflen of 255
    // fits the 256-byte array because the terminator may take one byte more.
    usbGetStringAscii(handle, c.index, c.langid, buf, 255);

    const std::vector<testdevice::Request>& requests = device.firmware.requests();
    // One request in total: no separate query for the length or for the supported languages. The
    // assertion also protects the indexing below.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestType, USB_ENDPOINT_IN);
    EXPECT_EQ(requests[0].request, USB_REQ_GET_DESCRIPTOR);
    // wValue carries the descriptor type, 3 for a string, in its high byte and the index in its
    // low byte: index 255 gives 0x03FF.
    EXPECT_EQ(requests[0].value, 0x0300 + c.index);
    EXPECT_EQ(requests[0].index, c.langid);
    // A length byte can declare at most 255 bytes, so 256 has room for the longest string
    // descriptor.
    EXPECT_EQ(requests[0].length, 256);
    // libusb-0.1 takes timeouts in milliseconds, so this is one second.
    EXPECT_EQ(requests[0].timeout, 1000u);
    usb_close(handle);
}

// Index 0 and index 255 are the two ends of the byte that holds the index.
INSTANTIATE_TEST_SUITE_P(Requests, StringRequest,
                         ::testing::Values(RequestCase{0, 0}, RequestCase{1, 0x0409}, RequestCase{255, 0x0407}));

// ---- usbOpenDevice ----

// One scripted device. All five identity values match unless a helper below changes one.
struct ScriptedDevice {
    Identity identity = Identity::expected();
    int bus = 1;
    int openError = 0;
    std::uint8_t failingString = 0;  // index whose string descriptor read fails, 0 for none
    // Positive errno for the failing read; it is used only when failingString is not 0.
    int stringError = 0;
};

ScriptedDevice right()
{
    return {};
}

// Both ids are set together; the texts still match, so a mismatch in such a case can only come
// from the ids.
ScriptedDevice ids(std::uint16_t vendorId, std::uint16_t productId)
{
    ScriptedDevice d;
    d.identity.vendorId = vendorId;
    d.identity.productId = productId;
    return d;
}

ScriptedDevice manufacturer(std::string text)
{
    ScriptedDevice d;
    d.identity.manufacturer = std::move(text);
    return d;
}

ScriptedDevice product(std::string text)
{
    ScriptedDevice d;
    d.identity.product = std::move(text);
    return d;
}

ScriptedDevice serial(std::string text)
{
    ScriptedDevice d;
    d.identity.serial = std::move(text);
    return d;
}

// EACCES is what opening a device node without permission reports.
ScriptedDevice unopenable()
{
    ScriptedDevice d;
    d.openError = EACCES;
    return d;
}

// The index must not be 0, because 0 in failingString means that no read fails.
ScriptedDevice failingRead(std::uint8_t index, int error)
{
    ScriptedDevice d;
    d.failingString = index;
    d.stringError = error;
    return d;
}

// Takes and returns the device by value, so it wraps any other helper, as in onBus(1,
// serial("Other")).
ScriptedDevice onBus(int bus, ScriptedDevice d)
{
    d.bus = bus;
    return d;
}

// The device's texts, as bits of Visit::textsRead.
constexpr int MANUFACTURER_TEXT = 1;
// The bit positions follow the order in which texts are compared; the test finds text t with 1 <<
// t, so bit 0 has to stay the manufacturer, bit 1 the product and bit 2 the serial.
constexpr int PRODUCT_TEXT = 2;
constexpr int SERIAL_TEXT = 4;

// What the search did with one device.
struct Visit {
    // Counts attempts, including those that fail: a device that cannot be opened has 1 here and 0
    // closes.
    int openCalls;
    // Stays 0 for the device that is taken, since its handle goes to the caller, who closes it.
    int closes;
    int textsRead;  // the string descriptors requested, in the order manufacturer, product, serial
};

// The ids are compared before anything is opened, so a device with other ids, or one after the
// device taken, is never touched.
constexpr Visit skipped{0, 0, 0};
// Has the same numbers as `opened`; only the expected result and `returned` of the case tell the
// two apart.
constexpr Visit openFailed{1, 0, 0};
constexpr Visit opened{1, 0, 0};  // taken without reading texts
constexpr Visit taken{1, 0, MANUFACTURER_TEXT | PRODUCT_TEXT | SERIAL_TEXT};
// Texts compared in turn, the last of the first `count` differed or could not be read.
constexpr Visit closedAfter(int count)
{
    // closedAfter(2) gives (1 << 2) - 1 = 3: manufacturer and product were asked for, the serial
    // was not. A read that fails still counts, because its request was sent.
    return {1, 1, (1 << count) - 1};
}
// For calls with some null names, where the texts read need not be an unbroken run from the
// manufacturer on.
constexpr Visit takenReading(int texts)
{
    return {1, 0, texts};
}
constexpr Visit closedReading(int texts)
{
    return {1, 1, texts};
}

// Text arguments of one usbOpenDevice call; a null pointer means that this text is not compared.
struct Names {
    const char* vendorName;
    const char* productName;
    const char* serial;
};

constexpr Names expectedNames{VUSBDEVICE_MANUFACTURER, VUSBDEVICE_PRODUCT, VUSBDEVICE_SERIAL};
constexpr Names noNames{nullptr, nullptr, nullptr};
// The longest text a string descriptor holds, and so the longest manufacturer text allowed.
const std::string LONGEST_TEXT(126, 'm');
// Points into LONGEST_TEXT's storage, so that string must be defined earlier in this file and must
// not change afterwards.
const Names longestManufacturer{LONGEST_TEXT.c_str(), VUSBDEVICE_PRODUCT, VUSBDEVICE_SERIAL};

// The table below fills these fields by position, so a new field belongs at the end with a default
// value.
struct OpenCase {
    const char* name;
    std::vector<ScriptedDevice> devices;  // the walk takes bus 1's devices first, each bus in this order
    int result;
    std::vector<Visit> visits;  // per device, in the order of `devices`
    // An index into `devices`, or -1 when no handle may be handed out and the caller's pointer
    // must stay as it was.
    int returned = -1;          // the device whose handle is handed out
    Names names = expectedNames;
    // Ids are int, as in the function's parameters, so a case can pass values that no 16-bit
    // descriptor field can hold.
    int vendorId = VUSBDEVICE_VENDOR_ID;
    int productId = VUSBDEVICE_PRODUCT_ID;
};

void PrintTo(const OpenCase& c, std::ostream* os)
{
    *os << c.name;
}

class OpenDevice : public Module, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenDevice, ResultComesFromTheLastDeviceWithTheIds)
{
    const OpenCase& c = GetParam();
    int buses = 0;
    // Buses are created up to the highest number used: a single device on bus 3 leaves buses 1 and
    // 2 empty, and a case without devices has no bus at all.
    for (const ScriptedDevice& scripted : c.devices)
        buses = std::max(buses, scripted.bus);
    for (int i = 0; i < buses; ++i)
        fakeusb::addBus();
    // The pointers are kept while further devices are added, so addDevice must not move the
    // devices it has already returned.
    std::vector<fakeusb::Device*> devices;
    for (const ScriptedDevice& scripted : c.devices) {
        fakeusb::Device& device = fakeusb::addDevice(scripted.bus, Firmware(scripted.identity));
        device.openError = scripted.openError;
        if (scripted.failingString != 0)
            device.firmware.failStringDescriptor(scripted.failingString, scripted.stringError);
        devices.push_back(&device);
    }

    // The address of a local object gives a distinct non-null pointer, so any write to the
    // caller's handle shows, even one that sets it to null.
    int callersObject = 0;
    usb_dev_handle* const untouched = reinterpret_cast<usb_dev_handle*>(&callersObject);
    usb_dev_handle* handle = untouched;
    const int result = usbOpenDevice(&handle, c.vendorId, c.productId, c.names.vendorName, c.names.productName,
                                     c.names.serial);

    EXPECT_EQ(result, c.result);
    // Stops the test on a table row with too few or too many visits, since the loop indexes both
    // lists with the same i.
    ASSERT_EQ(c.visits.size(), devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE("device " + std::to_string(i));
        const fakeusb::Device& device = *devices[i];
        EXPECT_EQ(device.openCalls(), c.visits[i].openCalls);
        EXPECT_EQ(device.closes(), c.visits[i].closes);

        // Bytes 14, 15 and 16 of a USB device descriptor hold the string indexes of manufacturer,
        // product and serial number.
        const std::vector<unsigned char> descriptor = device.firmware.deviceDescriptor();
        const std::vector<int> textIndexes{descriptor[14], descriptor[15], descriptor[16]};
        std::vector<int> expectedValues, values;
        for (int t = 0; t < 3; ++t) {
            if (c.visits[i].textsRead & (1 << t))
                expectedValues.push_back(USB_DT_STRING << 8 | textIndexes[t]);
        }
        for (const testdevice::Request& request : device.firmware.requests()) {
            values.push_back(request.value);
            EXPECT_EQ(request.index, VUSBDEVICE_LANGID);
        }
        // Comparing whole lists catches a repeated, extra or misordered request as well as a
        // missing one. With textsRead 5, the expected list holds the manufacturer's value followed
        // by the serial's.
        EXPECT_EQ(values, expectedValues);
    }
    // A successful search leaves exactly one open handle, that of the expected device, and it is
    // the test's to close. Otherwise every handle opened on the way must have been closed again.
    if (c.returned >= 0) {
        EXPECT_EQ(fakeusb::deviceOf(handle), devices[c.returned]);
        EXPECT_EQ(fakeusb::openHandles(), 1);
        usb_close(handle);
    } else {
        EXPECT_EQ(handle, untouched);
        EXPECT_EQ(fakeusb::openHandles(), 0);
    }
}

// Each device that has the ids replaces the result of the one before it, until one is taken;
// devices with other ids leave it alone. So an unopenable device followed by one with a wrong text
// gives the latter's result. With vendor and product names both null, no text is read and even a
// given serial is ignored. The two id cases at the end fail if ids are cut to 16 bits: adding
// 0x10000 leaves the low bits unchanged, and -1 would become 0xFFFF.
const OpenCase openCases[] = {
    {"NoDevices", {}, VUSBDEVICE_NO_MATCH, {}},
    {"OnlyOtherIds", {ids(0x16C0, 0x05DD), ids(0x16C1, 0x05DC)}, VUSBDEVICE_NO_MATCH, {skipped, skipped}},
    {"OneRightDevice", {right()}, VUSBDEVICE_OK, {taken}, 0},
    {"OnlyMatchCannotBeOpened", {unopenable()}, VUSBDEVICE_OPEN_FAILED, {openFailed}},
    {"WrongManufacturer", {manufacturer("other.example.org")}, VUSBDEVICE_NO_MATCH, {closedAfter(1)}},
    {"EmptyManufacturerIsReadAndDiffers", {manufacturer("")}, VUSBDEVICE_NO_MATCH, {closedAfter(1)}},
    {"LongestManufacturerMatches", {manufacturer(LONGEST_TEXT)}, VUSBDEVICE_OK, {taken}, 0, longestManufacturer},
    {"ManufacturerOneShortOfTheLongest", {manufacturer(LONGEST_TEXT.substr(1))}, VUSBDEVICE_NO_MATCH,
     {closedAfter(1)}, -1, longestManufacturer},
    {"ProductDiffersInCase", {product("trevanko")}, VUSBDEVICE_NO_MATCH, {closedAfter(2)}},
    {"ProductIsAPrefix", {product("Trevank")}, VUSBDEVICE_NO_MATCH, {closedAfter(2)}},
    {"ProductHasMore", {product("TrevankoX")}, VUSBDEVICE_NO_MATCH, {closedAfter(2)}},
    {"WrongSerial", {serial("Ostrelim")}, VUSBDEVICE_NO_MATCH, {closedAfter(3)}},
    {"ManufacturerReadFails", {failingRead(testdevice::MANUFACTURER_INDEX, EPIPE)}, VUSBDEVICE_STRING_FAILED,
     {closedAfter(1)}},
    {"ProductReadFails", {failingRead(testdevice::PRODUCT_INDEX, ETIMEDOUT)}, VUSBDEVICE_STRING_FAILED,
     {closedAfter(2)}},
    {"SerialReadFails", {failingRead(testdevice::SERIAL_INDEX, ENODEV)}, VUSBDEVICE_STRING_FAILED,
     {closedAfter(3)}},
    {"FirstWrongProductSecondRight", {product("Other"), right()}, VUSBDEVICE_OK, {closedAfter(2), taken}, 1},
    {"FirstOfTwoRightIsTaken", {right(), right()}, VUSBDEVICE_OK, {taken, skipped}, 0},
    {"FirstUnopenableSecondRight", {unopenable(), right()}, VUSBDEVICE_OK, {openFailed, taken}, 1},
    {"UnopenableThenOtherIds", {unopenable(), ids(0x1234, 0x5678)}, VUSBDEVICE_OPEN_FAILED, {openFailed, skipped}},
    {"ReadFailureThenWrongText", {failingRead(testdevice::MANUFACTURER_INDEX, EPIPE), product("Other")},
     VUSBDEVICE_NO_MATCH, {closedAfter(1), closedAfter(2)}},
    {"WrongTextThenUnopenable", {serial("Other"), unopenable()}, VUSBDEVICE_OPEN_FAILED,
     {closedAfter(3), openFailed}},
    {"UnopenableThenReadFailure", {unopenable(), failingRead(testdevice::SERIAL_INDEX, EPIPE)},
     VUSBDEVICE_STRING_FAILED, {openFailed, closedAfter(3)}},
    {"RightDeviceOnALaterBus", {ids(0x1234, 0x5678), onBus(2, right())}, VUSBDEVICE_OK, {skipped, taken}, 1},
    {"EmptyBusesBeforeTheDevice", {onBus(3, right())}, VUSBDEVICE_OK, {taken}, 0},
    {"BusOneIsWalkedFirst", {onBus(2, right()), onBus(1, right())}, VUSBDEVICE_OK, {skipped, taken}, 1},
    {"WrongOnBusOneRightOnBusTwo", {onBus(2, right()), onBus(1, serial("Other"))}, VUSBDEVICE_OK,
     {taken, closedAfter(3)}, 0},
    {"WithoutNamesTextsAreNotRead", {product("Other")}, VUSBDEVICE_OK, {opened}, 0, noNames},
    {"WithoutNamesUnopenableIsPassed", {unopenable(), serial("Other")}, VUSBDEVICE_OK, {openFailed, opened}, 1,
     noNames},
    {"WithoutNamesOnlyUnopenable", {unopenable()}, VUSBDEVICE_OPEN_FAILED, {openFailed}, -1, noNames},
    {"WithoutNamesNoMatch", {ids(0x1234, 0x5678)}, VUSBDEVICE_NO_MATCH, {skipped}, -1, noNames},
    {"WithoutNamesSerialIsNotUsed", {serial("Other")}, VUSBDEVICE_OK, {opened}, 0,
     {nullptr, nullptr, VUSBDEVICE_SERIAL}},
    // A mixed call: each null name matches any text, whose descriptor is not read.
    {"NullSerialMatchesAnySerial", {serial("Other")}, VUSBDEVICE_OK, {takenReading(MANUFACTURER_TEXT | PRODUCT_TEXT)},
     0, {VUSBDEVICE_MANUFACTURER, VUSBDEVICE_PRODUCT, nullptr}},
    {"NullProductMatchesAnyProduct", {product("Other")}, VUSBDEVICE_OK,
     {takenReading(MANUFACTURER_TEXT | SERIAL_TEXT)}, 0, {VUSBDEVICE_MANUFACTURER, nullptr, VUSBDEVICE_SERIAL}},
    {"NullProductSerialStillCompared", {serial("Other")}, VUSBDEVICE_NO_MATCH,
     {closedReading(MANUFACTURER_TEXT | SERIAL_TEXT)}, -1, {VUSBDEVICE_MANUFACTURER, nullptr, VUSBDEVICE_SERIAL}},
    {"NullManufacturerMatchesAnyManufacturer", {manufacturer("other.example.org")}, VUSBDEVICE_OK,
     {takenReading(PRODUCT_TEXT | SERIAL_TEXT)}, 0, {nullptr, VUSBDEVICE_PRODUCT, VUSBDEVICE_SERIAL}},
    {"OnlyProductNamed", {manufacturer("other.example.org"), right()}, VUSBDEVICE_OK,
     {takenReading(PRODUCT_TEXT), skipped}, 0, {nullptr, VUSBDEVICE_PRODUCT, nullptr}},
    {"CallersIdsAndNames", {ids(0x1234, 0x5678), right()}, VUSBDEVICE_OK, {taken, skipped}, 0,
     expectedNames, 0x1234, 0x5678},
    {"VendorIdBeyond16Bits", {right()}, VUSBDEVICE_NO_MATCH, {skipped}, -1, expectedNames,
     VUSBDEVICE_VENDOR_ID + 0x10000},
    {"NegativeProductIdIsNot0xFFFF", {ids(VUSBDEVICE_VENDOR_ID, 0xFFFF)}, VUSBDEVICE_NO_MATCH, {skipped}, -1,
     expectedNames, VUSBDEVICE_VENDOR_ID, -1},
};

INSTANTIATE_TEST_SUITE_P(Buses, OpenDevice, ::testing::ValuesIn(openCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Texts must be requested at the indexes named in the device descriptor, not at fixed ones.
TEST_F(Module, OpenDeviceReadsTextsAtTheDescriptorsIndexesInEnglish)
{
    fakeusb::addBus();
    Firmware firmware;
    // 200 does not fit a signed 8-bit value, so an index that passes through a signed char would
    // give a wrong request.
    firmware.setStringIndexes(7, 9, 200);
    // Decoys where a search that assumed the usual indexes would look.
    for (std::uint8_t index : {1, 2, 3})
        firmware.setStringDescriptor(index, Firmware::stringDescriptor("decoy"));
    // The firmware is moved into the fake device, so the requests are read from device.firmware
    // and no longer from the local object.
    fakeusb::Device& device = fakeusb::addDevice(1, std::move(firmware));

    usb_dev_handle* handle = nullptr;
    ASSERT_EQ(usbOpenDevice(&handle, VUSBDEVICE_VENDOR_ID, VUSBDEVICE_PRODUCT_ID, VUSBDEVICE_MANUFACTURER,
                            VUSBDEVICE_PRODUCT, VUSBDEVICE_SERIAL),
              VUSBDEVICE_OK);
    std::vector<std::pair<int, int>> asked;
    for (const testdevice::Request& request : device.firmware.requests())
        asked.emplace_back(request.value, request.index);
    // Each pair is wValue and wIndex: 200 is 0xC8, hence 0x03C8, and 0x0409 is the language id for
    // US English.
    EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{0x0307, 0x0409}, {0x0309, 0x0409}, {0x03C8, 0x0409}}));
    usb_close(handle);
}

TEST_F(Module, OpenDeviceComparesEightBitTexts)
{
    // The hex escape ends at the dot, which is no hex digit. 0xE9 is negative where char is
    // signed, so the comparison must treat the device's byte and the caller's char alike.
    const char* vendorName = "caf\xE9.example.org";
    fakeusb::addBus();
    Identity identity = Identity::expected();
    identity.manufacturer = vendorName;
    fakeusb::addDevice(1, Firmware(identity));

    usb_dev_handle* handle = nullptr;
    ASSERT_EQ(usbOpenDevice(&handle, VUSBDEVICE_VENDOR_ID, VUSBDEVICE_PRODUCT_ID, vendorName, VUSBDEVICE_PRODUCT,
                            VUSBDEVICE_SERIAL),
              VUSBDEVICE_OK);
    usb_close(handle);
}

// The module is initialised once, in SetUp, and the device appears between two calls. The second
// call finds it only if the search refreshes the bus list itself.
TEST_F(Module, OpenDeviceRescansTheBusesOnEveryCall)
{
    usb_dev_handle* handle = nullptr;
    ASSERT_EQ(usbOpenDevice(&handle, VUSBDEVICE_VENDOR_ID, VUSBDEVICE_PRODUCT_ID, VUSBDEVICE_MANUFACTURER,
                            VUSBDEVICE_PRODUCT, VUSBDEVICE_SERIAL),
              VUSBDEVICE_NO_MATCH);

    fakeusb::addBus();
    fakeusb::Device& plugged = fakeusb::addDevice(1);
    ASSERT_EQ(usbOpenDevice(&handle, VUSBDEVICE_VENDOR_ID, VUSBDEVICE_PRODUCT_ID, VUSBDEVICE_MANUFACTURER,
                            VUSBDEVICE_PRODUCT, VUSBDEVICE_SERIAL),
              VUSBDEVICE_OK);
    EXPECT_EQ(fakeusb::deviceOf(handle), &plugged);
    usb_close(handle);
}

// ---- initialisation ----

// Starts and ends with the module's count at 0.
class Initialization : public ::testing::Test {
protected:
    // Not derived from Module, whose SetUp would already hold one initialisation; these tests need
    // to see the count move from 0.
    void SetUp() override
    {
        fakeusb::reset();
        finalizeAll();
    }
    // A test may end with initialisations still held, as the nested one does; they are released
    // here.
    void TearDown() override { finalizeAll(); }

    // Shows from outside whether the module is initialised: over an empty bus list the answer is
    // VUSBDEVICE_NO_MATCH, otherwise VUSBDEVICE_NOT_INITIALIZED. The handle is dropped, so this
    // must not be called while a matching device is on the bus.
    static int search()
    {
        usb_dev_handle* handle = nullptr;
        return usbOpenDevice(&handle, VUSBDEVICE_VENDOR_ID, VUSBDEVICE_PRODUCT_ID, VUSBDEVICE_MANUFACTURER,
                             VUSBDEVICE_PRODUCT, VUSBDEVICE_SERIAL);
    }
};

// The count goes 0, 1, 2, 1, 0 and then 1 again. libusb is initialised only on the steps from 0 to
// 1, so the fake sees two init calls for three initialisations.
TEST_F(Initialization, NestedInitialisationsInitLibusbOnceAndAgainAfterTheLastRelease)
{
    EXPECT_EQ(vusbdevice_initialize(), VUSBDEVICE_OK);
    EXPECT_EQ(vusbdevice_initialize(), VUSBDEVICE_OK);
    EXPECT_EQ(fakeusb::calls().init, 1);

    EXPECT_EQ(vusbdevice_finalize(), VUSBDEVICE_OK);
    EXPECT_EQ(search(), VUSBDEVICE_NO_MATCH) << "one initialisation is still held";
    EXPECT_EQ(vusbdevice_finalize(), VUSBDEVICE_OK);
    EXPECT_EQ(search(), VUSBDEVICE_NOT_INITIALIZED);
    EXPECT_EQ(vusbdevice_finalize(), VUSBDEVICE_NOT_INITIALIZED);

    EXPECT_EQ(vusbdevice_initialize(), VUSBDEVICE_OK);
    EXPECT_EQ(fakeusb::calls().init, 2);
    EXPECT_EQ(search(), VUSBDEVICE_NO_MATCH);
}

TEST_F(Initialization, UnbalancedFinalizeLeavesTheCountAtZero)
{
    // Both calls are refused without changing anything. Had they taken the count to -2, the single
    // initialisation below would not be enough for the search to work.
    EXPECT_EQ(vusbdevice_finalize(), VUSBDEVICE_NOT_INITIALIZED);
    EXPECT_EQ(vusbdevice_finalize(), VUSBDEVICE_NOT_INITIALIZED);

    // One initialisation is enough again: the count did not go below 0.
    EXPECT_EQ(vusbdevice_initialize(), VUSBDEVICE_OK);
    EXPECT_EQ(fakeusb::calls().init, 1);
    EXPECT_EQ(search(), VUSBDEVICE_NO_MATCH);
    EXPECT_EQ(vusbdevice_finalize(), VUSBDEVICE_OK);
    EXPECT_EQ(vusbdevice_finalize(), VUSBDEVICE_NOT_INITIALIZED);
}

TEST_F(Initialization, OperationsBeforeInitialisationCallNoLibusb)
{
    fakeusb::addBus();
    fakeusb::Device& device = fakeusb::addDevice(1);
    // The handle is opened directly on the fake, because the module would refuse. It is valid, so
    // the refusal further down can only come from the missing initialisation.
    usb_dev_handle* open = usb_open(device.record());
    // Taken after the test's own usb_open, so that this call does not count against the module.
    const int callsBefore = fakeusb::calls().total();

    usb_dev_handle* handle = nullptr;
    // With null names the device on the bus would match by its ids alone, so only the
    // initialisation check keeps it from being opened.
    EXPECT_EQ(usbOpenDevice(&handle, VUSBDEVICE_VENDOR_ID, VUSBDEVICE_PRODUCT_ID, nullptr, nullptr, nullptr),
              VUSBDEVICE_NOT_INITIALIZED);
    EXPECT_EQ(handle, nullptr);

    std::vector<char> buf(BUFFER_SIZE, GUARD);
    EXPECT_EQ(usbGetStringAscii(open, testdevice::PRODUCT_INDEX, VUSBDEVICE_LANGID, buf.data(), 255),
              VUSBDEVICE_NOT_INITIALIZED);
    // A refused read leaves the buffer untouched, as a failed transfer does.
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](char b) { return b == GUARD; }));

    EXPECT_EQ(fakeusb::calls().total(), callsBefore);
    // Closed only after the totals are compared, so that the test's own close cannot affect them.
    usb_close(open);
}

} // namespace
