// SPDX-License-Identifier: MIT
// The form of formprobe: a log memo, a "Status" and a "Test" button and an empty status bar over
// the test device, which the form opens when it is created and closes when it is closed.
#pragma once

#include <QWidget>

#include "vusbdevice.h"

class QCloseEvent;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;

// Where a form of `size` designed at `designed` goes in a screen's `available` area: where it was
// designed if it fits there whole, else moved just enough to lie inside.
QPoint fittedFormPosition(QPoint designed, QSize size, const QRect& available);

class TForm1 : public QWidget {
    Q_OBJECT

public:  // the components, created from Unit1.ui
    QPushButton* Button1;
    QStatusBar* StatusBar1;
    QPlainTextEdit* Memo1;
    QPushButton* Button2;

public slots:
    void Button1Click();
    void FormCreate();
    void FormClose();
    void Button2Click();

private:
    int UsbError = 0;  // result of usbOpenDevice; anything but 0 leaves both commands inert
    usb_dev_handle* UsbHandle = nullptr;

public:
    // Builds the form from Unit1.ui and runs FormCreate, so the device is searched before the
    // form can be shown.
    explicit TForm1(QWidget* parent = nullptr);

protected:
    void closeEvent(QCloseEvent* event) override;
};
