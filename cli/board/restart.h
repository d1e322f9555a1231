// SPDX-License-Identifier: MIT
// Following a board through a re-enumeration: a USB port reset and a power cycle of its hub
// port, the wait until it answers again at the same port, and the recovery of a board that stops
// answering during an echo run.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "board/selection.h"
#include "checks/runner_echo.h"

namespace vusbprobe {

// How a board is brought back.
enum class RestartMethod { Reset, PowerCycle };
const char* methodName(RestartMethod method);

struct RestartSettings {
    RestartMethod method = RestartMethod::Reset;
    double waitSeconds = 10;  // for the board to answer again
    double offSeconds = 2;    // a power cycle's time off
};

// What a reset or power cycle came to.
struct Restart {
    ExitStatus status = EXIT_PASSED;  // 0 back, 3 not back in time, 4 it could not be done or opened
    std::string message;              // why not; empty when back
    std::string port;
    std::string oldNode, newNode;     // newNode empty when not back
    double seconds = 0;               // from the reset or the port's switching on until it answered
    std::optional<OpenDevice> device;  // back, open and taken
    int signal = 0;                    // the stop signal that ended the wait, 0 for none
    // The port's lock, held through the restart and kept whether or not the board came back.
    std::shared_ptr<BoardLock> lock;
};

// Resets the board or cycles its hub port's power, closing it, and waits until a test device at
// its port opens and answers CMD_STATUS; after a power cycle that must be another instance. The
// port's lock stays held throughout; a port switched off is switched on again however the power
// cycle ends. A stop signal ends every wait at once.
Restart restart(OpenDevice board, const RestartSettings& settings);

// `vusbprobe reset` and `vusbprobe power-cycle`: selects the board, restarts it, reports the
// outcome on `out` as text or JSON and returns the exit status.
int restartCommand(const Selector& selector, const RestartSettings& settings, bool json, std::ostream& out);

// "reset" or "power-cycle", as --recover takes it.
RestartMethod recoverMethod(const std::string& name);

// How many recoveries a run may take unless --max-recoveries says otherwise.
inline constexpr unsigned DEFAULT_MAX_RECOVERIES = 3;

// Sets EchoSettings::recover for a run on `board`: at the first recovery the board is taken from
// its owner, restarted and replaced by the one that came back, which the recovery then owns.
// Past `maxRecoveries` the board is not restarted again: that recovery fails the run. The
// callback may be copied, also into another process.
void recoverBoard(EchoSettings& echo, OpenDevice& board, const RestartSettings& settings,
                  unsigned maxRecoveries = DEFAULT_MAX_RECOVERIES);

} // namespace vusbprobe
