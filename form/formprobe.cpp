// SPDX-License-Identifier: MIT
// formprobe: the test device's echo test and status query on a fixed form.
#include <QApplication>

#include "Unit1.h"

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    // The windows' class (WM_CLASS on X, the app id on Wayland), as the desktop entry expects it;
    // the instance half of WM_CLASS stays the program's name.
    QApplication::setApplicationName(QStringLiteral(VUSBPROBE_WINDOW_CLASS));
    QGuiApplication::setDesktopFileName(QStringLiteral(VUSBPROBE_WINDOW_CLASS));
    TForm1 Form1;
    Form1.show();
    application.exec();
    return 0;
}
