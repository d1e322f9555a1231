// SPDX-License-Identifier: MIT
// The form TForm1 in-process on the offscreen platform, with its device emulated behind the real
// libusb-0.1.
#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSizeGrip>
#include <QStatusBar>
#include <QTest>
#include <QXmlStreamReader>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>

#include "Unit1.h"
#include "emulator.h"
#include "vusbdevice.h"

// Clicks, key presses and close calls go to a real form, and the outcome is read from two places:
// the memo's text and the requests and events the emulator recorded. A test describes its devices
// as Firmware values, which carry the status to report and the faults to play, builds a Bench from
// them, acts on the form and compares. Request counts matter as much as the text, since they show
// where a sequence of exchanges stopped. Firmware values also travel through Qt Test's data
// tables, which is why both types are declared as metatypes before any column uses them.
Q_DECLARE_METATYPE(testdevice::Firmware)
Q_DECLARE_METATYPE(std::vector<testdevice::Firmware>)

namespace {

using testdevice::Emulator;
using testdevice::Event;
using testdevice::Fault;
using testdevice::Firmware;
using testdevice::Request;

// Requests in one complete echo test. Faults count exchanges from 0, so the last one has index
// 1000.
constexpr int ECHO_EXCHANGES = 1001;
// The length field of a vendor request: the room offered for a reply, not the number of bytes a
// good reply has.
constexpr int REPLY_BUFFER_SIZE = 256;

// The exchange counts vendor requests from 0, so 7 strikes the eighth. What value means depends on
// the kind: a byte count for ShortReply, an errno for TransferError, the number sent back for
// WrongEcho.
Firmware withFault(unsigned exchange, Fault::Kind kind, int value = 0)
{
    Firmware firmware;
    firmware.faultAt(exchange, {kind, value});
    return firmware;
}

Firmware withStatus(std::uint8_t state, std::uint64_t jiffies)
{
    Firmware firmware;
    firmware.setStatus(state, jiffies);
    return firmware;
}

// An emulated bus and a form created on it. Each form opens its device when it is created, so the
// emulator comes first and goes last; the form is closed before it goes, which closes the device.
class Bench {
public:
    // An empty list gives a bus without devices. vendorRequests() asks for device 0, so a test
    // with an empty list must not call it.
    explicit Bench(const std::vector<Firmware>& devices)
    {
        for (const Firmware& firmware : devices)
            emulator.addDevice(firmware);
        emulator.start();
        form = std::make_unique<TForm1>();
    }
    // The vector type is spelled out so that the constructor above is chosen; a bare {firmware}
    // could initialise a Firmware just as well.
    explicit Bench(const Firmware& firmware) : Bench(std::vector<Firmware>{firmware}) {}
    ~Bench() { form->close(); }

    // The vendor requests the first device received, in order.
    std::vector<Request> vendorRequests() const { return testdevice::vendorRequests(emulator.requests(0)); }

    QString memo() const { return form->Memo1->toPlainText(); }

    // Shows the form and waits until it is the active window, as a user would first meet it.
    bool activate() const
    {
        form->show();
        // False means the wait timed out, so callers must check it: until the window is active,
        // QApplication::focusWidget() can be null and there is nothing to send keys to.
        return QTest::qWaitForWindowActive(form.get());
    }

    // Members are destroyed in reverse order of declaration. Swapping these two would take the
    // emulator away while the form still exists.
    Emulator emulator;
    std::unique_ptr<TForm1> form;
};

int countEvents(const std::vector<Event>& events, Event::Kind kind, unsigned client)
{
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const Event& e) {
        return e.device == 0 && e.kind == kind && e.client == client;
    }));
}

// Clients of the first device that were opened and not closed yet.
std::set<unsigned> openClients(const std::vector<Event>& events)
{
    // Replays the events in their order: open 1, open 2, close 1 leaves {2}. Control events change
    // nothing.
    std::set<unsigned> open;
    for (const Event& e : events) {
        if (e.device != 0)
            continue;
        if (e.kind == Event::Kind::Open)
            open.insert(e.client);
        else if (e.kind == Event::Kind::Close)
            open.erase(e.client);
    }
    return open;
}

// The geometry of every widget of the form definition, by name, and the form's frame position,
// as the definition file states them.
struct Definition {
    // Holds the form itself under its own name as well as its children.
    QMap<QString, QRect> geometries;
    QPoint framePosition;
};

Definition readDefinition(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    Definition definition;
    QXmlStreamReader xml(&file);
    QStringList widgets;  // the widgets around the current element, innermost last
    QString property;
    // Emptied at every rect or point, so numbers of an earlier one cannot leak into the next; a
    // coordinate that is absent then reads as 0.
    QMap<QString, int> numbers;
    while (!xml.atEnd()) {
        xml.readNext();
        // readElementText() moves on to the closing tag of x, y, width or height, so those end
        // tags never reach the branch below.
        if (xml.isStartElement()) {
            if (xml.name() == u"widget")
                widgets << xml.attributes().value("name").toString();
            else if (xml.name() == u"property")
                property = xml.attributes().value("name").toString();
            else if (xml.name() == u"rect" || xml.name() == u"point")
                numbers.clear();
            else if (QStringList{"x", "y", "width", "height"}.contains(xml.name().toString()))
                numbers[xml.name().toString()] = xml.readElementText().toInt();
        } else if (xml.isEndElement()) {
            // A rectangle is stored at its end tag, when all four numbers are known. It belongs to
            // the innermost open widget; dropping a widget at its end tag makes the surrounding
            // one current again.
            if (xml.name() == u"widget")
                widgets.removeLast();
            else if (xml.name() == u"rect" && property == "geometry")
                definition.geometries[widgets.last()] =
                    QRect(numbers["x"], numbers["y"], numbers["width"], numbers["height"]);
            else if (xml.name() == u"point" && property == "framePosition")
                definition.framePosition = QPoint(numbers["x"], numbers["y"]);
        }
    }
    // atEnd() is also true after a parse error, so without this check a malformed file would pass
    // as a shorter definition.
    if (xml.hasError())
        qFatal("%s: %s", qPrintable(path), qPrintable(xml.errorString()));
    return definition;
}

// Checks the fields that both commands share; value and result are left to the caller. A failing
// QCOMPARE returns from this function only, so a caller that goes on must ask
// QTest::currentTestFailed().
void verifyVendorRequest(const Request& request, int bRequest)
{
    QCOMPARE(int(request.requestType), VUSBDEVICE_REQUEST_TYPE);
    QCOMPARE(int(request.request), bRequest);
    QCOMPARE(int(request.index), 0);
    QCOMPARE(int(request.length), REPLY_BUFFER_SIZE);
    QCOMPARE(int(request.timeout), VUSBDEVICE_TIMEOUT_MS);
}

} // namespace

// Qt Test runs a slot once for each row of the _data slot that bears its name. The class keeps no
// members: every run builds its own Bench, so no test depends on another.
class FormTest : public QObject {
    Q_OBJECT

private slots:
    void layout();
    void focusAndTabOrder();
    void enterClicksFocusedButton_data();
    void enterClicksFocusedButton();
    void withoutDevice_data();
    void withoutDevice();
    void echoTestPasses();
    void failedExchangeEndsTest_data();
    void failedExchangeEndsTest();
    void statusShowsJiffies_data();
    void statusShowsJiffies();
    void statusWithoutLine_data();
    void statusWithoutLine();
    void closeClosesDeviceOnce();
};

void FormTest::layout()
{
    // The braces matter: with parentheses, Bench bench(Firmware()) would declare a function.
    Bench bench{Firmware()};
    TForm1& form = *bench.form;

    // Later children lie on top of earlier ones.
    QStringList stacking;
    // Direct children only, or inner widgets such as the memo's viewport would join the list.
    for (QWidget* child : form.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        stacking << child->objectName();
    QCOMPARE(stacking, QStringList({"Memo1", "Button1", "StatusBar1", "Button2"}));

    // Every component where the definition puts it, and the buttons whole on the form and not
    // hidden by the memo they lie on.
    const Definition definition = readDefinition(FORM_DEFINITION);
    // The four children and the form. The loop below starts from the children, so it would not
    // notice an extra entry in the file.
    QCOMPARE(definition.geometries.size(), 5);
    for (QWidget* child : form.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        QCOMPARE(child->geometry(), definition.geometries.value(child->objectName()));
    // Siblings share the form's coordinates, so their rectangles compare directly. QRect's
    // bottomRight() is the last pixel inside, so both corners belong to the button, and childAt()
    // finds whatever lies on top there.
    for (QPushButton* button : {form.Button1, form.Button2}) {
        QVERIFY(form.rect().contains(button->geometry()));
        QVERIFY(form.Memo1->geometry().contains(button->geometry()));
        for (const QPoint corner : {button->geometry().topLeft(), button->geometry().bottomRight()})
            QCOMPARE(form.childAt(corner), button);
    }
    QVERIFY(!form.Button1->geometry().intersects(form.Button2->geometry()));
    // The status bar runs along the whole bottom edge.
    QCOMPARE(form.StatusBar1->geometry().bottomLeft(), form.rect().bottomLeft());
    QCOMPARE(form.StatusBar1->width(), form.width());

    QCOMPARE(form.windowTitle(), QString("Form1"));
    QCOMPARE(form.Button1->text(), QString("Status"));
    QCOMPARE(form.Button2->text(), QString("Test"));
    QVERIFY(!form.Button1->isDefault());
    QVERIFY(!form.Button2->isDefault());
    QCOMPARE(bench.memo(), QString());
    QVERIFY(!form.Memo1->isReadOnly());
    QCOMPARE(form.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(form.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    QVERIFY(!form.StatusBar1->isSizeGripEnabled());
    QVERIFY(form.StatusBar1->findChildren<QSizeGrip*>().isEmpty());
    QCOMPARE(form.StatusBar1->focusPolicy(), Qt::NoFocus);
    QCOMPARE(form.StatusBar1->currentMessage(), QString());

    // A window of its own with a title, a system menu, minimise and close but no maximise, as
    // the window manager is asked to draw it; a resize leaves its size alone.
    QCOMPARE(form.windowType(), Qt::Window);
    const struct {
        Qt::WindowType hint;
        bool wanted;
    } hints[] = {{Qt::WindowTitleHint, true},          {Qt::WindowSystemMenuHint, true},
                 {Qt::WindowMinimizeButtonHint, true}, {Qt::WindowCloseButtonHint, true},
                 {Qt::WindowMaximizeButtonHint, false}, {Qt::FramelessWindowHint, false},
                 {Qt::WindowStaysOnTopHint, false}};
    // One check line serves every row, so the message gives the hint in hexadecimal to tell which
    // one failed.
    for (const auto& [hint, wanted] : hints)
        QVERIFY2(form.windowFlags().testFlag(hint) == wanted, qPrintable(QString::number(hint, 16)));

    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // For a window, pos() includes the frame while geometry() does not, hence the comparison with
    // framePosition.
    QCOMPARE(form.pos(), definition.framePosition);
    const QSize designed = definition.geometries.value(form.objectName()).size();
    QCOMPARE(form.size(), designed);
    // A form of 334 x 194 is asked here to become 500 x 300.
    form.resize(designed + QSize(166, 106));
    QCOMPARE(form.size(), designed);
}

void FormTest::focusAndTabOrder()
{
    Bench bench{Firmware()};
    TForm1& form = *bench.form;
    QVERIFY(bench.activate());
    QCOMPARE(QApplication::focusWidget(), form.Button1);

    // One full round from Button1 back to itself. The order differs from the stacking order, and
    // the status bar is not a stop.
    const QList<QWidget*> forward{form.Memo1, form.Button2, form.Button1};
    for (QWidget* next : forward) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), form.Button2);
    // Passing through the memo left no tab character in it.
    QCOMPARE(bench.memo(), QString());
}

void FormTest::enterClicksFocusedButton_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    // Qt gives the two keys different codes, so handling one does not cover the other.
    QTest::newRow("Enter on the keypad") << int(Qt::Key_Enter);
}

void FormTest::enterClicksFocusedButton()
{
    QFETCH(int, key);
    Bench bench{withStatus(0, 16)};
    TForm1& form = *bench.form;
    QVERIFY(bench.activate());

    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    QCOMPARE(bench.memo(), QString("jiffies=16"));
    QCOMPARE(bench.vendorRequests().size(), std::size_t(1));
    QCOMPARE(int(bench.vendorRequests()[0].request), int(CMD_STATUS));

    // In the memo Enter is a line break, not a command.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form.Memo1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    // Still the one status query: the list holds everything since the start, so a command sent
    // from the memo would make it longer.
    QCOMPARE(bench.vendorRequests().size(), std::size_t(1));

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form.Button2);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    // The earlier status query plus a full echo test: 1 + 1001 = 1002.
    QCOMPARE(bench.vendorRequests().size(), std::size_t(1 + ECHO_EXCHANGES));
    // The line break typed above is in the memo too, so only the end is compared.
    QVERIFY(bench.memo().endsWith("\ntest successful"));
}

void FormTest::withoutDevice_data()
{
    QTest::addColumn<std::vector<Firmware>>("devices");
    testdevice::Identity otherSerial = testdevice::Identity::expected();
    // All but the serial number stays as expected, so nothing else can be the reason the device is
    // passed over.
    otherSerial.serial = "Ostrelim";
    QTest::newRow("no device") << std::vector<Firmware>{};
    QTest::newRow("another serial number") << std::vector<Firmware>{Firmware(otherSerial)};
}

void FormTest::withoutDevice()
{
    QFETCH(std::vector<Firmware>, devices);
    Bench bench{devices};
    TForm1& form = *bench.form;
    // The message is there before any click, as the form looks for its device when created. The
    // clicks below must not add a second line.
    QCOMPARE(bench.memo(), QString("usbOpenDevice error"));

    form.Button2->click();
    form.Button1->click();
    QCOMPARE(bench.memo(), QString("usbOpenDevice error"));
    if (!devices.empty())
        QVERIFY(bench.vendorRequests().empty());
}

void FormTest::echoTestPasses()
{
    Bench bench{Firmware()};
    bench.form->Button2->click();
    QCOMPARE(bench.memo(), QString("test successful"));

    const std::vector<Request> requests = bench.vendorRequests();
    QCOMPARE(requests.size(), std::size_t(ECHO_EXCHANGES));
    std::set<unsigned> values;
    // With 1001 even draws about 500 fall in the upper half, with a standard deviation near 16, so
    // the limits of 400 and 600 are some six deviations away.
    int upperHalf = 0;
    for (const Request& request : requests) {
        verifyVendorRequest(request, CMD_ECHO);
        // Stops at the first bad request; otherwise the loop would go on and could report the same
        // mismatch 1001 times.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(request.value <= 65534);
        QCOMPARE(request.result, VUSBDEVICE_ECHO_REPLY_MIN);
        values.insert(request.value);
        upperHalf += request.value >= 32768;
    }
    // Uniform over 0..65534: about half of the values lie in the upper half and few repeat.
    QVERIFY2(upperHalf > 400 && upperHalf < 600, qPrintable(QString::number(upperHalf)));
    // 1001 draws from 65535 values form about 500,000 pairs, so some 8 repeats and 993 distinct
    // values are expected; 950 leaves ample room.
    QVERIFY2(values.size() > 950, qPrintable(QString::number(values.size())));
}

void FormTest::failedExchangeEndsTest_data()
{
    QTest::addColumn<Firmware>("firmware");
    // The index of the fault plus one: the failing exchange is itself recorded, and none may
    // follow it. A fault at 500 gives 501 requests.
    QTest::addColumn<int>("exchanges");

    using Kind = Fault::Kind;
    // 65535 is never sent, so echoing it is always wrong.
    QTest::newRow("3-byte reply to the first") << withFault(0, Kind::ShortReply, 3) << 1;
    QTest::newRow("empty reply to the 501st") << withFault(500, Kind::ShortReply, 0) << 501;
    // The count equals that of a passing test, so here only the memo tells the two apart.
    QTest::newRow("command byte 1 in the last") << withFault(1000, Kind::WrongCommand, 1) << 1001;
    QTest::newRow("return code 5 in the 8th") << withFault(7, Kind::WrongReturn, 5) << 8;
    QTest::newRow("value 65535 echoed to the first") << withFault(0, Kind::WrongEcho, 65535) << 1;
    QTest::newRow("stall in the 4th") << withFault(3, Kind::TransferError, EPIPE) << 4;
    Firmware vanishing;
    // Ten requests are answered; the eleventh is still recorded but fails, which makes 11.
    vanishing.vanishAfter(10);
    QTest::newRow("device gone after 10") << vanishing << 11;
}

void FormTest::failedExchangeEndsTest()
{
    QFETCH(Firmware, firmware);
    QFETCH(int, exchanges);
    Bench bench{firmware};

    bench.form->Button2->click();
    QCOMPARE(bench.memo(), QString("test FAILED"));
    QCOMPARE(bench.vendorRequests().size(), std::size_t(exchanges));
}

void FormTest::statusShowsJiffies_data()
{
    QTest::addColumn<Firmware>("firmware");
    QTest::addColumn<QString>("line");

    QTest::newRow("16") << withStatus(0, 16) << "jiffies=16";
    // Cut to 32 bits, this would show as 1.
    QTest::newRow("2^32 + 1") << withStatus(0, (std::uint64_t(1) << 32) + 1) << "jiffies=4294967297";
    QTest::newRow("2^40 - 1") << withStatus(0, (std::uint64_t(1) << 40) - 1) << "jiffies=1099511627775";
    // The state is 165 in decimal; the exact comparison fails if it appears anywhere in the line.
    QTest::newRow("state not shown") << withStatus(0xA5, 0) << "jiffies=0";
    Firmware wrongCommand = withStatus(0, 16);
    // Exchange 0 is the status query itself, the first vendor request of this test. The same kind
    // of fault ends an echo test, but here the line must still appear.
    wrongCommand.faultAt(0, {Fault::Kind::WrongCommand, 9});
    QTest::newRow("command byte not examined") << wrongCommand << "jiffies=16";
    Firmware wrongReturn = withStatus(0, 16);
    wrongReturn.faultAt(0, {Fault::Kind::WrongReturn, 9});
    QTest::newRow("return code not examined") << wrongReturn << "jiffies=16";
}

void FormTest::statusShowsJiffies()
{
    QFETCH(Firmware, firmware);
    QFETCH(QString, line);
    Bench bench{firmware};

    bench.form->Button1->click();
    QCOMPARE(bench.memo(), line);
    const std::vector<Request> requests = bench.vendorRequests();
    QCOMPARE(requests.size(), std::size_t(1));
    verifyVendorRequest(requests[0], CMD_STATUS);
    QCOMPARE(int(requests[0].value), 0);
}

void FormTest::statusWithoutLine_data()
{
    QTest::addColumn<Firmware>("firmware");

    // The first query answers in full, so the memo has a line to keep.
    QTest::newRow("7-byte reply") << withFault(1, Fault::Kind::ShortReply, 7);
    QTest::newRow("empty reply") << withFault(1, Fault::Kind::ShortReply, 0);
    QTest::newRow("stall") << withFault(1, Fault::Kind::TransferError, EPIPE);
}

void FormTest::statusWithoutLine()
{
    QFETCH(Firmware, firmware);
    // QFETCH yields a local copy, so the status is added to the row's fault without changing the
    // table.
    firmware.setStatus(0, 16);
    Bench bench{firmware};

    bench.form->Button1->click();
    QCOMPARE(bench.memo(), QString("jiffies=16"));
    bench.form->Button1->click();
    QCOMPARE(bench.memo(), QString("jiffies=16"));
    // Two requests show that the second click did reach the device, and that the unchanged memo is
    // not merely a button that did nothing.
    QCOMPARE(bench.vendorRequests().size(), std::size_t(2));
}

void FormTest::closeClosesDeviceOnce()
{
    Bench bench{Firmware()};
    TForm1& form = *bench.form;
    QVERIFY(bench.activate());

    // The search's own opens are closed a moment later; the form's handle stays open.
    QTRY_COMPARE(openClients(bench.emulator.events()).size(), std::size_t(1));
    // The temporary set lives until the end of the statement, long enough to copy the client
    // number out of it.
    const unsigned handle = *openClients(bench.emulator.events()).begin();

    QVERIFY(form.close());
    // Waits before counting, so that the close has been recorded when the events are read.
    QVERIFY(bench.emulator.waitUntilClosed());
    QVERIFY(form.isHidden());
    QCOMPARE(countEvents(bench.emulator.events(), Event::Kind::Close, handle), 1);

    // A closed form leaves the device alone: closing again and both buttons do nothing.
    form.close();
    form.Button1->click();
    form.Button2->click();
    QVERIFY(bench.emulator.waitUntilClosed());
    // A second close of the handle would make this 2. Bench's destructor closes the form once
    // more, so every test relies on a repeated close being harmless.
    QCOMPARE(countEvents(bench.emulator.events(), Event::Kind::Close, handle), 1);
    QVERIFY(bench.vendorRequests().empty());
    QCOMPARE(bench.memo(), QString());
}

// Creates the QApplication that widgets need. The moc output is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(FormTest)
#include "test_form.moc"
