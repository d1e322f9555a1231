// SPDX-License-Identifier: MIT
// The device module on the real libusb-0.1 against emulated test devices. The binary runs under
// umockdev's preload, so libusb's /dev/bus/usb is the emulator's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "emulator.h"
#include "vusbdevice.h"

namespace {

using testdevice::Emulator;
using testdevice::Event;
using testdevice::Fault;
using testdevice::Firmware;
using testdevice::Identity;
using testdevice::Request;
using testdevice::vendorRequests;

// The USB standard request that reads a descriptor; with request type 0x80 it marks the string
// reads among the logged requests.
constexpr int GET_DESCRIPTOR = 6;

// The search as the programs call it, with the host's own statement of the identity.
int openExpected(usb_dev_handle** handle)
{
    return usbOpenDevice(handle, VUSBDEVICE_VENDOR_ID, VUSBDEVICE_PRODUCT_ID, VUSBDEVICE_MANUFACTURER,
                         VUSBDEVICE_PRODUCT, VUSBDEVICE_SERIAL);
}

// Gives the path in the same form as Emulator::node, so the two can be compared as strings.
std::string nodeOf(const struct usb_device* device)
{
    return std::string("/dev/bus/usb/") + device->bus->dirname + "/" + device->filename;
}

// The device nodes in the order libusb lists them.
std::vector<std::string> listOrder()
{
    // Walks the lists of libusb's latest scan, so a scan must have run before.
    std::vector<std::string> nodes;
    for (const struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
        for (const struct usb_device* device = bus->devices; device; device = device->next)
            nodes.push_back(nodeOf(device));
    }
    return nodes;
}

// Holds one emulator and one handle per test. A test adds its devices and starts the emulator
// before it searches, because the device setters throw once serving has begun and libusb finds no
// more than what is there when it scans.
class EmulatedDevice : public ::testing::Test {
protected:
    // The emulator member is constructed before SetUp runs, so the testbed and its bus 1 exist
    // when libusb is initialised.
    void SetUp() override { vusbdevice_initialize(); }
    void TearDown() override
    {
        // A test that closes the handle itself must set it to null, or it would be closed twice.
        // This all happens before the emulator member is destroyed.
        if (handle)
            usb_close(handle);
        vusbdevice_finalize();
    }

    // The member's name hides the free function, so the call needs the leading colons.
    int openExpected() { return ::openExpected(&handle); }

    int vendorRequest(int request, int value, unsigned char* reply, int length, int timeout = VUSBDEVICE_TIMEOUT_MS)
    {
        // Returns the number of bytes received, or a negative errno value when the transfer fails.
        return usb_control_msg(handle, VUSBDEVICE_REQUEST_TYPE, request, value, 0, reinterpret_cast<char*>(reply),
                               length, timeout);
    }

    Emulator emulator;
    usb_dev_handle* handle = nullptr;
};

TEST_F(EmulatedDevice, IsFoundByIdentityAndReceivesTheVendorRequestsAsSent)
{
    Firmware firmware;
    // The tick count needs more than 32 bits: a decoder that dropped the upper half would give 1.
    firmware.setStatus(0x5A, (1ull << 32) + 1);
    emulator.addDevice(std::move(firmware));
    emulator.start();

    ASSERT_EQ(openExpected(), VUSBDEVICE_OK);
    ASSERT_NE(handle, nullptr);

    unsigned char echo[VUSBDEVICE_REPLY_BUFFER_SIZE] = {};
    // The device sends 4 bytes however large the buffer is. The two bytes of 0x1A80 differ, so
    // swapping them would give 0x801A and be noticed.
    ASSERT_EQ(vendorRequest(CMD_ECHO, 0x1A80, echo, sizeof echo), 4);
    EXPECT_EQ(echo[0], CMD_ECHO);
    EXPECT_EQ(echo[1], 0);
    EXPECT_EQ(vusbdevice_echo_value(echo), 0x1A80u);

    unsigned char status[256] = {};
    ASSERT_EQ(vendorRequest(CMD_STATUS, 0, status, sizeof status), 8);
    EXPECT_EQ(status[2], 0x5A);
    EXPECT_EQ(vusbdevice_status_jiffies(status), (1ull << 32) + 1);

    // The search has already made string reads on this device; vendorRequests leaves them out, so
    // the two exchanges above remain.
    const auto vendor = vendorRequests(emulator.requests(0));
    ASSERT_EQ(vendor.size(), 2u);
    // Each tuple holds the recorded request, then the expected request code, value, buffer length
    // and result. The echo asked for 34 bytes and got 4, the status asked for 256 and got 8.
    for (const auto& [sent, request, value, length, result] :
         {std::tuple{vendor[0], CMD_ECHO, 0x1A80, 34, 4}, std::tuple{vendor[1], CMD_STATUS, 0, 256, 8}}) {
        EXPECT_EQ(sent.requestType, 0xC0);
        EXPECT_EQ(sent.request, request);
        EXPECT_EQ(sent.value, value);
        EXPECT_EQ(sent.index, 0);
        EXPECT_EQ(sent.length, length);
        EXPECT_EQ(sent.timeout, 5000u);
        EXPECT_EQ(sent.result, result);
    }

    // The three texts were read as the module reads them.
    std::vector<int> stringIndexes;
    for (const Request& r : emulator.requests(0)) {
        if (r.requestType == 0x80 && r.request == GET_DESCRIPTOR) {
            EXPECT_EQ(r.index, VUSBDEVICE_LANGID);
            EXPECT_EQ(r.length, 256);
            EXPECT_EQ(r.timeout, 1000u);
            stringIndexes.push_back(r.value);
        }
    }
    // The high byte is descriptor type 3, a string, and the low byte is the index of the text:
    // 0x302 asks for text 2.
    EXPECT_EQ(stringIndexes, (std::vector<int>{0x301, 0x302, 0x303}));

    // Discovery read both descriptors; every node opened was closed again.
    usb_close(handle);
    // Set to null so that TearDown does not close the handle again; the test closes it early to
    // get the last Close into the log.
    handle = nullptr;
    // A Close is logged a moment after usb_close returns, so the events are not complete before
    // this wait.
    ASSERT_TRUE(emulator.waitUntilClosed());
    const auto events = emulator.events();
    unsigned readBytes = 0, opens = 0, closes = 0;
    for (const Event& event : events) {
        readBytes += event.kind == Event::Kind::Read ? event.readBytes : 0;
        opens += event.kind == Event::Kind::Open;
        closes += event.kind == Event::Kind::Close;
    }
    Firmware reference;
    // These are lower bounds, as libusb may read a node more than once.
    EXPECT_GE(readBytes, reference.deviceDescriptor().size() + reference.configurationDescriptor().size());
    // One open comes from libusb's scan, which reads the descriptors, and one from the search that
    // opens the device.
    EXPECT_GE(opens, 2u);
    EXPECT_EQ(opens, closes);
    const std::string log = emulator.logText();
    EXPECT_NE(log.find(" control 0xc0 0x0 0x1a80 0x0 34 5000 4\n"), std::string::npos) << log;
    // Reading the text back must give one event per line, as many as were recorded.
    EXPECT_EQ(testdevice::parseLog(log).size(), events.size());
}

TEST_F(EmulatedDevice, TheRightOneIsOpenedAmongSeveralOnTwoBuses)
{
    // Each of the three wrong identities differs from the expected one in a single field, so it is
    // that field which has to rule the device out.
    Identity otherVendor = Identity::expected();
    otherVendor.vendorId = 0x1234;
    Identity wrongProduct = Identity::expected();
    wrongProduct.product = "Trevank";
    Identity wrongSerial = Identity::expected();
    wrongSerial.serial = "ostrelin";

    const int unrelated = emulator.addDevice(Firmware(otherVendor), 1);
    const int productDiffers = emulator.addDevice(Firmware(wrongProduct), 1);
    const int right = emulator.addDevice(Firmware(), 2);
    const int serialDiffers = emulator.addDevice(Firmware(wrongSerial), 2);
    emulator.start();

    ASSERT_EQ(openExpected(), VUSBDEVICE_OK);
    EXPECT_EQ(nodeOf(usb_device(handle)), emulator.node(right));

    unsigned char echo[VUSBDEVICE_REPLY_BUFFER_SIZE] = {};
    ASSERT_EQ(vendorRequest(CMD_ECHO, 0x4242, echo, sizeof echo), 4);
    EXPECT_EQ(vendorRequests(emulator.requests(right)).size(), 1u);
    // The vendor ID comes from the descriptors, which are logged as reads and not as requests, so
    // this device has no requests at all. The other two have matching IDs and were asked for
    // texts, so just their vendor requests must be missing.
    EXPECT_TRUE(emulator.requests(unrelated).empty());
    for (int other : {productDiffers, serialDiffers})
        EXPECT_TRUE(vendorRequests(emulator.requests(other)).empty());

    // The walk goes in libusb's list order: each device with the IDs before the right one was
    // opened, its texts read up to the first that differed, and closed again.
    EXPECT_FALSE(emulator.waitUntilClosed(std::chrono::milliseconds(0)));
    usb_close(handle);
    handle = nullptr;
    ASSERT_TRUE(emulator.waitUntilClosed());
    struct Probed {
        int device;
        std::size_t requests;  // the texts read
    };
    // The texts are compared in the order manufacturer, product, serial. A wrong product ends that
    // after 2 reads, a wrong serial after 3.
    const std::map<std::string, Probed> probed = {{emulator.node(productDiffers), {productDiffers, 2}},
                                                  {emulator.node(serialDiffers), {serialDiffers, 3}}};
    for (const std::string& node : listOrder()) {
        // The search stops at its first match, so devices listed after the right one were not
        // probed and have no count to check.
        if (node == emulator.node(right))
            break;
        if (auto it = probed.find(node); it != probed.end()) {
            EXPECT_EQ(emulator.requests(it->second.device).size(), it->second.requests) << node;
        }
    }
}

// One emulator per case, so no fixture (only one emulator may exist at a time).
TEST(EmulatedDevices, AnyDifferentTextOrIdMeansNoMatch)
{
    struct Case {
        const char* what;
        void (*change)(Identity&);
    };
    // Each case changes one field. The manufacturer's last character becomes 'x', or 'y' if it was
    // 'x' already, so the text differs whatever it was.
    const Case cases[] = {
        {"vendor ID", [](Identity& i) { i.vendorId = 0x16C1; }},
        {"product ID", [](Identity& i) { i.productId = 0x05DD; }},
        // Same length: the longest text allowed has no room for one more character.
        {"manufacturer", [](Identity& i) { i.manufacturer.back() = i.manufacturer.back() == 'x' ? 'y' : 'x'; }},
        {"product", [](Identity& i) { i.product = "trevanko"; }},
        {"serial", [](Identity& i) { i.serial = "Ostrelin "; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Emulator emulator;
        Identity identity = Identity::expected();
        c.change(identity);
        emulator.addDevice(Firmware(identity));
        emulator.start();
        // libusb settles on the testbed's device folder only if it exists when usb_init runs.
        vusbdevice_initialize();
        // A marker that is compared but not dereferenced: it shows that a search without a match
        // leaves the caller's handle as it was, which a null pointer could not tell from being set
        // to null.
        usb_dev_handle* const untouched = reinterpret_cast<usb_dev_handle*>(0x1);
        usb_dev_handle* handle = untouched;
        EXPECT_EQ(openExpected(&handle), VUSBDEVICE_NO_MATCH);
        EXPECT_EQ(handle, untouched);
        // libusb is finished with before the emulator goes at the end of the pass, and the next
        // pass initialises it anew on its own testbed.
        vusbdevice_finalize();
        // Without this check the case would also pass if the device had been missing from the
        // scan.
        EXPECT_FALSE(emulator.events().empty()) << "libusb never saw the device";
        EXPECT_TRUE(vendorRequests(emulator.requests(0)).empty());
        EXPECT_TRUE(emulator.waitUntilClosed());
    }
}

TEST_F(EmulatedDevice, AFailingStringReadIsReported)
{
    Firmware firmware;
    firmware.failStringDescriptor(testdevice::PRODUCT_INDEX, EPIPE);
    emulator.addDevice(std::move(firmware));
    emulator.start();

    // A text that cannot be read ends in its own error code, distinct from VUSBDEVICE_NO_MATCH,
    // and the handle stays null.
    EXPECT_EQ(openExpected(), VUSBDEVICE_STRING_FAILED);
    EXPECT_EQ(handle, nullptr);

    // Opened by IDs alone, the same read gives libusb's negative code.
    ASSERT_EQ(usbOpenDevice(&handle, VUSBDEVICE_VENDOR_ID, VUSBDEVICE_PRODUCT_ID, nullptr, nullptr, nullptr),
              VUSBDEVICE_OK);
    char text[256];
    EXPECT_EQ(usbGetStringAscii(handle, testdevice::PRODUCT_INDEX, VUSBDEVICE_LANGID, text, 255), -EPIPE);
    EXPECT_STREQ(usb_strerror(), "error sending control message: Broken pipe");
    // The fault is tied to one index: the serial number still reads in full, 8 characters.
    EXPECT_EQ(usbGetStringAscii(handle, testdevice::SERIAL_INDEX, VUSBDEVICE_LANGID, text, 255), 8);
    EXPECT_STREQ(text, VUSBDEVICE_SERIAL);
}

TEST_F(EmulatedDevice, AThousandRandomEchoesComeBack)
{
    emulator.addDevice(Firmware());
    emulator.start();
    ASSERT_EQ(openExpected(), VUSBDEVICE_OK);

    // The fixed seed gives the same values in each run, so a failure at some exchange can be
    // repeated.
    std::mt19937 generator(20261221);
    // Covers the whole range of the 16-bit value field, both ends included.
    std::uniform_int_distribution<int> values(0, 0xFFFF);
    std::vector<int> sent;
    for (int i = 0; i < 1000; ++i) {
        const int value = values(generator);
        sent.push_back(value);
        unsigned char reply[VUSBDEVICE_REPLY_BUFFER_SIZE] = {};
        ASSERT_EQ(vendorRequest(CMD_ECHO, value, reply, sizeof reply), 4) << "exchange " << i;
        ASSERT_EQ(reply[0], CMD_ECHO);
        ASSERT_EQ(reply[1], 0);
        ASSERT_EQ(vusbdevice_echo_value(reply), static_cast<unsigned>(value)) << "exchange " << i;
    }
    const auto vendor = vendorRequests(emulator.requests(0));
    ASSERT_EQ(vendor.size(), sent.size());
    // The replies could match by themselves; this compares what the device received, in order,
    // with what was sent.
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(vendor[i].value, sent[i]);
}

TEST_F(EmulatedDevice, ASilentDeviceFailsOnlyAfterTheCallersTimeout)
{
    Firmware firmware;
    // Faults count vendor exchanges from 0 and leave out the string reads of the search: the first
    // echo is exchange 0 and works, the second is exchange 1 and gets no answer.
    firmware.faultAt(1, {Fault::Kind::Silent});
    emulator.addDevice(std::move(firmware));
    emulator.start();
    ASSERT_EQ(openExpected(), VUSBDEVICE_OK);

    unsigned char reply[VUSBDEVICE_REPLY_BUFFER_SIZE] = {};
    ASSERT_EQ(vendorRequest(CMD_ECHO, 1, reply, sizeof reply), 4);
    const auto before = std::chrono::steady_clock::now();
    // The 200 ms replace the default timeout, which shows that the caller's own value decides.
    EXPECT_EQ(vendorRequest(CMD_ECHO, 2, reply, sizeof reply, 200), -ETIMEDOUT);
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_STREQ(usb_strerror(), "error sending control message: Connection timed out");
    // There is no upper bound, since a loaded machine may take longer.
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_EQ(vendorRequests(emulator.requests(0)).back().timeout, 200u);

    // The device answers again afterwards.
    EXPECT_EQ(vendorRequest(CMD_ECHO, 3, reply, sizeof reply), 4);
}

// A device that is slow to answer holds up no other: while its one transfer is pending, the others
// make all of theirs, each taking no less than its device's latency.
TEST_F(EmulatedDevice, DevicesWithALatencyAnswerAfterItAndInParallel)
{
    // The other devices need about 6 times 20 ms, or 120 ms, which leaves a wide margin before the
    // slow answer at 2 s.
    constexpr auto slowLatency = std::chrono::seconds(2);
    constexpr auto latency = std::chrono::milliseconds(20);
    constexpr int devices = 4;
    constexpr int exchanges = 6;
    const int slow = emulator.addDevice(Firmware());
    emulator.setLatency(slow, slowLatency);
    for (int i = 1; i < devices; ++i)
        emulator.setLatency(emulator.addDevice(Firmware()), latency);
    emulator.start();
    // The devices share one identity, so the search by identity could not tell them apart; the
    // test scans and opens them itself.
    usb_find_busses();
    usb_find_devices();
    // By device number: libusb lists a bus's devices in an order of its own.
    std::vector<usb_dev_handle*> handles(devices);
    for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
        for (struct usb_device* device = bus->devices; device; device = device->next) {
            for (int i = 0; i < devices; ++i) {
                if (emulator.node(i) == std::string("/dev/bus/usb/") + bus->dirname + "/" + device->filename)
                    handles[i] = usb_open(device);
            }
        }
    }
    // A device that was not found or not opened leaves a null here, and the threads below must not
    // use it.
    ASSERT_EQ(std::count(handles.begin(), handles.end(), nullptr), 0);

    using Clock = std::chrono::steady_clock;
    auto exchange = [&](int device, int value) {
        unsigned char reply[VUSBDEVICE_REPLY_BUFFER_SIZE] = {};
        const auto before = Clock::now();
        const int received = usb_control_msg(handles[device], VUSBDEVICE_REQUEST_TYPE, CMD_ECHO, value, 0,
                                             reinterpret_cast<char*>(reply), sizeof reply, VUSBDEVICE_TIMEOUT_MS);
        // A failed exchange counts as taking no time, so it falls below the latency and fails the
        // checks made later on the main thread.
        return received == 4 ? Clock::now() - before : Clock::duration::zero();
    };
    // Atomic because the main thread reads it while the slow client may still be running; slowTook
    // needs no such care, being read after the join.
    std::atomic<bool> slowAnswered = false;
    Clock::duration slowTook{};
    std::thread slowClient([&] {
        slowTook = exchange(slow, 0);
        slowAnswered = true;
    });
    // The slow device has its request before the others start.
    while (emulator.requests(slow).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Starting from the maximum lets the first exchange set the value. Each thread writes its own
    // element, so no lock is needed.
    std::vector<Clock::duration> shortest(devices, Clock::duration::max());
    std::vector<std::thread> threads;
    for (int i = 1; i < devices; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < exchanges; ++n)
                shortest[i] = std::min(shortest[i], exchange(i, n));
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Read after the fast threads have ended but before the slow one is joined; after that join
    // the flag would be set in any case.
    const bool othersDoneFirst = !slowAnswered;
    slowClient.join();
    // These handles are not the fixture's, so TearDown would not close them.
    for (usb_dev_handle* open : handles)
        usb_close(open);

    EXPECT_TRUE(othersDoneFirst);
    EXPECT_GE(slowTook, slowLatency);
    for (int i = 1; i < devices; ++i)
        EXPECT_GE(shortest[i], latency) << "device " << i;
}

TEST_F(EmulatedDevice, AVanishedDeviceFailsEveryLaterTransfer)
{
    Firmware firmware;
    // Exchanges 0 to 2 are answered and number 3 finds the device gone.
    firmware.vanishAfter(3);
    emulator.addDevice(std::move(firmware));
    emulator.start();
    ASSERT_EQ(openExpected(), VUSBDEVICE_OK);

    unsigned char reply[VUSBDEVICE_REPLY_BUFFER_SIZE] = {};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(vendorRequest(CMD_ECHO, i, reply, sizeof reply), 4);
    EXPECT_EQ(vendorRequest(CMD_ECHO, 3, reply, sizeof reply), -ENODEV);
    EXPECT_STREQ(usb_strerror(), "error sending control message: No such device");
    EXPECT_EQ(vendorRequest(CMD_STATUS, 0, reply, sizeof reply), -ENODEV);
    char text[256];
    // String reads fail like the vendor requests, though they are not counted as exchanges.
    EXPECT_EQ(usbGetStringAscii(handle, testdevice::PRODUCT_INDEX, VUSBDEVICE_LANGID, text, 255), -ENODEV);
}

// As on the kernel: the transfer the device leaves the bus in fails with ESHUTDOWN, later ones
// with ENODEV.
TEST_F(EmulatedDevice, ADeviceLeavingMidTransferFailsItWithShutdown)
{
    emulator.addDevice(Firmware());
    emulator.vanishAt(0, 2, std::chrono::hours(1));
    emulator.start();
    ASSERT_EQ(openExpected(), VUSBDEVICE_OK);

    unsigned char reply[VUSBDEVICE_REPLY_BUFFER_SIZE] = {};
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(vendorRequest(CMD_ECHO, i, reply, sizeof reply), 4);
    EXPECT_EQ(vendorRequest(CMD_ECHO, 2, reply, sizeof reply), -ESHUTDOWN);
    EXPECT_EQ(vendorRequest(CMD_ECHO, 3, reply, sizeof reply), -ENODEV);
    const auto events = emulator.events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const Event& event) { return event.request.result == -ESHUTDOWN; }),
              1)
        << emulator.logText();
}

// Claims of an interface as usbfs answers them: one open of the node holds it until it releases
// it or closes the node.
TEST_F(EmulatedDevice, AnInterfaceIsClaimedByOneOpenAtATime)
{
    emulator.addDevice(Firmware());
    emulator.start();
    ASSERT_EQ(openExpected(), VUSBDEVICE_OK);
    usb_dev_handle* second = usb_open(usb_device(handle));
    ASSERT_NE(second, nullptr);

    EXPECT_EQ(usb_claim_interface(handle, 0), 0);
    EXPECT_EQ(usb_claim_interface(handle, 0), 0) << "a claim again by its holder";
    EXPECT_EQ(usb_claim_interface(second, 0), -EBUSY);
    EXPECT_EQ(usb_release_interface(second, 0), -EINVAL) << "a release by another open";
    EXPECT_EQ(usb_claim_interface(second, 1), -ENOENT) << "the device has one interface";
    EXPECT_EQ(usb_release_interface(handle, 0), 0);
    EXPECT_EQ(usb_claim_interface(second, 0), 0);

    // Closing the node gives up its claims.
    usb_close(second);
    usb_close(handle);
    handle = nullptr;
    ASSERT_TRUE(emulator.waitUntilClosed());
    ASSERT_EQ(openExpected(), VUSBDEVICE_OK);
    EXPECT_EQ(usb_claim_interface(handle, 0), 0);
}

// A configuration that libusb-0.1's scan would ask an impossible read of is refused up front,
// never an abort mid-run.
TEST(EmulatedDevices, AConfigurationShorterThanItsHeaderIsRefused)
{
    for (const std::uint8_t total : {0, 4, 7}) {
        Firmware firmware;
        firmware.setConfigurationByte(2, total);
        firmware.setConfigurationByte(3, 0);
        Emulator emulator;
        emulator.addDevice(std::move(firmware));
        EXPECT_THROW(emulator.start(), std::invalid_argument) << int(total);
    }
    Firmware eight;
    eight.setConfigurationByte(2, 8);
    Emulator emulator;
    emulator.addDevice(std::move(eight));
    EXPECT_NO_THROW(emulator.start());
}

TEST(EmulatorLog, ReadsItsLineFormatAndRejectsOthers)
{
    // Has each kind of event, two clients on two devices, and both positive and negative results.
    const std::string text = "0 0 open\n"
                             "0 0 read 18\n"
                             "1 3 control 0xc0 0x0 0x1a2b 0x0 34 5000 4\n"
                             "1 3 control 0xc0 0x1 0x0 0x0 256 200 -110\n"
                             "0 0 close\n"
                             "1 3 reset -19\n";
    const auto events = testdevice::parseLog(text);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[1].readBytes, 18u);
    EXPECT_EQ(events[2].device, 1);
    EXPECT_EQ(events[2].client, 3u);
    EXPECT_EQ(events[2].request.value, 0x1a2b);
    EXPECT_EQ(events[3].request.timeout, 200u);
    EXPECT_EQ(events[3].request.result, -110);
    EXPECT_EQ(events[4].kind, Event::Kind::Close);
    EXPECT_EQ(events[5].kind, Event::Kind::Reset);
    EXPECT_EQ(events[5].request.result, -19);

    // In turn: an unknown word, a missing byte count, a client that is no number, a missing
    // result, a type without 0x, a type above one byte, a reset without result and a result with
    // leading zeros.
    for (const char* bad : {"0 0 opened\n", "0 0 read\n", "0 x open\n", "0 0 control 0xc0 0x0 0x1 0x0 34 5000\n",
                            "0 0 control c0 0x0 0x1 0x0 34 5000 4\n", "0 0 control 0x1c0 0x0 0x1 0x0 34 5000 4\n",
                            "0 0 reset\n", "0 0 reset 007\n"}) {
        EXPECT_THROW(testdevice::parseLog(bad), std::runtime_error) << bad;
    }
}

} // namespace
