// SPDX-License-Identifier: MIT
// usb-emulator: runs a program against emulated test devices.
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include "emulator.h"
#include "launcher_options.h"

using testdevice::LauncherCommandLine;
using testdevice::UsageError;

// The signals a terminal, `timeout` or a CI job sends to end a run: they go on to the program, and
// the launcher cleans up once it has ended.
constexpr int FORWARDED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Like a shell: 127 when the program does not exist, 126 when it cannot be executed.
int cannotRunStatus(const std::system_error& error)
{
    return error.code().value() == ENOENT ? 127 : 126;
}

int main(int argc, char** argv)
{
    testdevice::runUnderThePreload(argv);
    // Blocked before the emulator starts any thread, so that every thread inherits the mask and
    // none of them is ended by one of these signals.
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (const int signal : FORWARDED_SIGNALS)
        sigaddset(&forwarded, signal);
    pthread_sigmask(SIG_BLOCK, &forwarded, nullptr);
    // Like system(): a quit key at the terminal is for the program, which reports its end.
    std::signal(SIGQUIT, SIG_IGN);

    LauncherCommandLine line;
    try {
        line = testdevice::parseLauncherCommandLine(argc, argv);
    } catch (const UsageError& error) {
        std::cerr << "usb-emulator: " << error.what() << "\nTry 'usb-emulator --help'.\n";
        return 2;
    }
    if (line.help) {
        std::cout << testdevice::launcherUsage();
        return 0;
    }
    if (line.version) {
        std::cout << "usb-emulator " << VUSBPROBE_VERSION << "\n";
        return 0;
    }

    std::ofstream log;
    if (line.logFile) {
        log.open(*line.logFile, std::ios::trunc);
        if (!log) {
            std::cerr << "usb-emulator: cannot write the log " << *line.logFile << ": " << std::strerror(errno) << "\n";
            return 2;
        }
    }

    try {
        testdevice::Emulator emulator;
        testdevice::setUpEmulator(emulator, line);
        if (log.is_open())
            emulator.writeLogTo(&log);
        int status = 0;
        try {
            status = emulator.run(line.program,
                                  {.forwardedSignals = {std::begin(FORWARDED_SIGNALS), std::end(FORWARDED_SIGNALS)}});
        } catch (const std::system_error& error) {
            std::cerr << "usb-emulator: " << error.what() << "\n";
            status = cannotRunStatus(error);
        }
        emulator.writeLogTo(nullptr);
        if (log.is_open()) {
            log.close();
            if (!log) {
                std::cerr << "usb-emulator: cannot write the log " << *line.logFile << "\n";
                return status == 0 ? 1 : status;
            }
        }
        return status;
    } catch (const std::exception& error) {
        std::cerr << "usb-emulator: " << error.what() << "\n";
        return 1;
    }
}
