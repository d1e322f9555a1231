// SPDX-License-Identifier: MIT
// SIGINT, SIGTERM and SIGHUP (a cancelled job, `timeout`, a lab's time-out) stop a run instead of
// killing it: the exchange under way ends, the boards' runs stop and every report is written,
// with the result "interrupted". A second signal ends the process at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>

namespace vusbprobe {

// Installs the handlers in the process that writes the reports. Both this and
// stopOnSignalsInBoard() first open the process's own stopEventFd(), closing one inherited.
void stopOnSignals();

// In a board's own process (of --all): a signal only asks its run to stop. The parent sends it
// on, and its death ends the board's process (switching on a port it left off, see below).
void stopOnSignalsInBoard(pid_t parent);

// A file that a second signal removes before it ends the process: a report not yet written.
// `path` must stay valid until forgetFiles(); at most a few files are kept.
void removeOnSecondSignal(const char* path);
void forgetFiles();

// The first stop signal, 0 while none came. Only the handlers write it; read it with stopSignal().
extern std::atomic<int> firstStopSignal;

// The signal that asked the run to stop, 0 while none did; safe from any thread, and inline: an
// echo run reads it after every exchange.
inline int stopSignal()
{
    return firstStopSignal.load(std::memory_order_relaxed);
}

// A descriptor that becomes readable at the first stop signal and stays so: a wait polls it beside
// what it waits for, so that the signal ends the wait at once rather than at its time-out. -1 until
// the handlers are installed.
int stopEventFd();

// Sleeps until `deadline` unless a stop signal comes first (or came before): false then.
bool sleepUnlessStopped(std::chrono::steady_clock::time_point deadline);

// A hub port's `disable` attribute that the second signal (or, in a board's process, the end of
// its parent) writes "0" to before the process ends, so that a board is never left unpowered.
// `path` must stay valid until portSwitchedOn(path); at most a few ports are kept.
void switchOnAtExit(const char* path);
void portSwitchedOn(const char* path);

// The signal's name, such as "SIGTERM".
std::string signalName(int signal);

} // namespace vusbprobe
