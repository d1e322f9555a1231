// SPDX-License-Identifier: MIT
// The real formprobe on an X display and an emulated device, worked from the keyboard by
// drive_formprobe.sh: what reached the device, and that the program ended well.
#include <QTest>

#include <algorithm>
#include <vector>

#include "emulator.h"
#include "vusbdevice.h"

class FormprobeOnEmulator : public QObject {
    Q_OBJECT

private slots:
    void statusTestAndCloseTwice();
};

// Two runs, each a new process: the generator is seeded at every start, so they send other values.
void FormprobeOnEmulator::statusTestAndCloseTwice()
{
    std::vector<unsigned> echoValues[2];
    for (std::vector<unsigned>& values : echoValues) {
        testdevice::Firmware firmware;
        firmware.setStatus(0, 16);
        testdevice::Emulator emulator;
        const int device = emulator.addDevice(firmware);

        QCOMPARE(emulator.run({"sh", DRIVE_FORMPROBE, FORMPROBE, CLOSE_WINDOW}), 0);

        const std::vector<testdevice::Request> vendor = testdevice::vendorRequests(emulator.requests(device));
        // Enter on "Status", then Enter on "Test": one status query, then a passing echo test.
        QCOMPARE(vendor.size(), std::size_t(1 + 1001));
        QCOMPARE(int(vendor[0].request), int(CMD_STATUS));
        QCOMPARE(vendor[0].result, VUSBDEVICE_STATUS_REPLY_MIN);
        QVERIFY(std::all_of(vendor.begin() + 1, vendor.end(), [](const testdevice::Request& r) {
            return r.request == CMD_ECHO && r.result == VUSBDEVICE_ECHO_REPLY_MIN;
        }));
        QVERIFY(std::all_of(vendor.begin(), vendor.end(), [](const testdevice::Request& r) {
            return r.length == 256 && r.index == 0 && r.timeout == unsigned(VUSBDEVICE_TIMEOUT_MS);
        }));

        // The client that sent them was opened once and closed once.
        using Kind = testdevice::Event::Kind;
        const std::vector<testdevice::Event> events = emulator.events();
        const auto lastVendor = std::find_if(events.rbegin(), events.rend(), [](const testdevice::Event& e) {
            return e.kind == Kind::Control && e.request.requestType == VUSBDEVICE_REQUEST_TYPE;
        });
        QVERIFY(lastVendor != events.rend());
        const auto count = [&](Kind kind) {
            return std::count_if(events.begin(), events.end(), [&](const testdevice::Event& e) {
                return e.device == device && e.client == lastVendor->client && e.kind == kind;
            });
        };
        QCOMPARE(count(Kind::Open), std::ptrdiff_t(1));
        QCOMPARE(count(Kind::Close), std::ptrdiff_t(1));

        for (auto echo = vendor.begin() + 1; echo != vendor.end(); ++echo)
            values.push_back(echo->value);
    }
    QVERIFY(echoValues[0] != echoValues[1]);
}

QTEST_GUILESS_MAIN(FormprobeOnEmulator)
#include "test_formprobe_on_emulator.moc"
