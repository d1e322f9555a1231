// SPDX-License-Identifier: MIT
#include "Unit1.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>

#include <algorithm>
#include <chrono>
#include <random>

#include "ui_Unit1.h"

namespace {

constexpr int ECHO_EXCHANGES = 1001;
constexpr int LARGEST_ECHO_VALUE = 65534;
constexpr int REPLY_BUFFER_SIZE = 256;

// The program's random generator, seeded from the clock by FormCreate.
std::mt19937 random_generator;

} // namespace

QPoint fittedFormPosition(QPoint designed, QSize size, const QRect& available)
{
    if (available.contains(QRect(designed, size)))
        return designed;
    // A form larger than the area keeps its top left corner inside it.
    const int x = std::max(available.left(), std::min(designed.x(), available.right() + 1 - size.width()));
    const int y = std::max(available.top(), std::min(designed.y(), available.bottom() + 1 - size.height()));
    return {x, y};
}

TForm1::TForm1(QWidget* parent) : QWidget(parent)
{
    Ui::TForm1 definition;
    definition.setupUi(this);
    Button1 = definition.Button1;
    StatusBar1 = definition.StatusBar1;
    Memo1 = definition.Memo1;
    Button2 = definition.Button2;

    // uic applies only the size of the top-level widget, so the frame position of Unit1.ui is
    // applied here, with what a Qt form definition cannot hold: a fixed border (thin on Windows
    // by the dialog hint), the system menu with its close button, minimise but no maximise, and
    // the colour of button faces behind the components.
    // On a screen too small for the design position the form is moved, just enough to be seen whole.
    const QPoint designed = property("framePosition").toPoint();
    const QScreen* screen = QGuiApplication::screenAt(designed);
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    move(screen ? fittedFormPosition(designed, size(), screen->availableGeometry()) : designed);
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setBackgroundRole(QPalette::Button);

    FormCreate();
}

void TForm1::closeEvent(QCloseEvent* event)
{
    FormClose();
    QWidget::closeEvent(event);
}

void TForm1::Button1Click()
{
    if (UsbError != 0)
        return;

    unsigned char reply[REPLY_BUFFER_SIZE];
    const int n = vusbdevice_vendor_request(UsbHandle, CMD_STATUS, 0, reply, sizeof reply);
    if (n < VUSBDEVICE_STATUS_REPLY_MIN)
        return;
    Memo1->appendPlainText(QStringLiteral("jiffies=") + QString::number(vusbdevice_status_jiffies(reply)));
}

void TForm1::FormCreate()
{
    random_generator.seed(static_cast<std::mt19937::result_type>(
        std::chrono::system_clock::now().time_since_epoch().count()));
    vusbdevice_initialize();
    UsbError = usbOpenDevice(&UsbHandle, VUSBDEVICE_VENDOR_ID, VUSBDEVICE_PRODUCT_ID, VUSBDEVICE_MANUFACTURER,
                             VUSBDEVICE_PRODUCT, VUSBDEVICE_SERIAL);
    if (UsbError != 0)
        Memo1->appendPlainText(QStringLiteral("usbOpenDevice error"));
}

void TForm1::FormClose()
{
    if (UsbError == 0)
        usb_close(UsbHandle);
    UsbHandle = nullptr;
    UsbError = 1;
}

void TForm1::Button2Click()
{
    if (UsbError != 0)
        return;

    std::uniform_int_distribution<int> echo_values(0, LARGEST_ECHO_VALUE);
    bool passed = true;
    for (int i = 0; i < ECHO_EXCHANGES && passed; ++i) {
        const int value = echo_values(random_generator);
        unsigned char reply[REPLY_BUFFER_SIZE];
        const int n =
            vusbdevice_vendor_request(UsbHandle, CMD_ECHO, static_cast<unsigned>(value), reply, sizeof reply);
        passed = vusbdevice_check_echo(n, reply, static_cast<unsigned>(value)) == VUSBDEVICE_ECHO_OK;
    }
    Memo1->appendPlainText(passed ? QStringLiteral("test successful") : QStringLiteral("test FAILED"));
}
