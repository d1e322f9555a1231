// SPDX-License-Identifier: MIT
// Where the form goes: its design position when it fits on the screen that holds it, else just
// inside that screen's available area. The screens are the offscreen platform's, set by the test's
// configuration file; FORM_POSITION is where the form must end up on them, as "X,Y".
#include <QApplication>
#include <QTest>

#include "Unit1.h"
#include "emulator.h"

class FormPosition : public QObject {
    Q_OBJECT

private slots:
    void fitted_data();
    void fitted();
    void formOnTheseScreens();
};

void FormPosition::fitted_data()
{
    QTest::addColumn<QPoint>("designed");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QPoint>("expected");
    const QPoint designed(910, 478);  // a form of 334 x 194

    QTest::newRow("fits") << designed << QRect(0, 0, 1280, 1024) << designed;
    QTest::newRow("fits to the pixel") << designed << QRect(0, 0, 1244, 672) << designed;
    QTest::newRow("one pixel too narrow") << designed << QRect(0, 0, 1243, 1024) << QPoint(909, 478);
    QTest::newRow("too low only") << designed << QRect(0, 0, 1280, 600) << QPoint(910, 406);
    QTest::newRow("too small both ways") << designed << QRect(0, 0, 1024, 600) << QPoint(690, 406);
    QTest::newRow("panel on top and left") << QPoint(0, 0) << QRect(48, 32, 1232, 992) << QPoint(48, 32);
    QTest::newRow("screen to the right") << designed << QRect(1024, 0, 1920, 1080) << QPoint(1024, 478);
    QTest::newRow("smaller than the form") << designed << QRect(0, 0, 320, 180) << QPoint(0, 0);
}

void FormPosition::fitted()
{
    QFETCH(QPoint, designed);
    QFETCH(QRect, available);
    QFETCH(QPoint, expected);
    QCOMPARE(fittedFormPosition(designed, QSize(334, 194), available), expected);
}

void FormPosition::formOnTheseScreens()
{
    const QStringList expected = qEnvironmentVariable("FORM_POSITION").split(',');
    QCOMPARE(expected.size(), 2);
    testdevice::Emulator emulator;  // no device: the form only has to be placed
    emulator.start();
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.pos(), QPoint(expected[0].toInt(), expected[1].toInt()));
    form.close();
}

QTEST_MAIN(FormPosition)
#include "test_form_position.moc"
