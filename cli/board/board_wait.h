// SPDX-License-Identifier: MIT
// The one wait for a board: woken by udev's events of the USB devices at a port, with a slow look
// of its own in case an event is missed or none comes (a node's permissions, a lock let go), and
// ended at once by a stop signal.
#pragma once

#include <chrono>
#include <string>

struct udev;
struct udev_monitor;

namespace vusbprobe {

class BoardWatch {
public:
    // Listens from now on to udev's events of the USB devices at `port`, of every port when it is
    // empty. Made before the reset or the port's switching, so that no event is missed.
    explicit BoardWatch(std::string port = {});
    ~BoardWatch();
    BoardWatch(const BoardWatch&) = delete;
    BoardWatch& operator=(const BoardWatch&) = delete;

    // Returns once an event for the port came, the fallback interval passed or `deadline` came,
    // whichever is first; false when a stop signal came (before or meanwhile).
    bool wait(std::chrono::steady_clock::time_point deadline);

    // How often the board is looked for without an event; more often where udev cannot be heard.
    static constexpr auto FALLBACK = std::chrono::milliseconds(500);
    static constexpr auto FALLBACK_WITHOUT_UDEV = std::chrono::milliseconds(100);

private:
    // True when one of the events waiting is for the port.
    bool drainEvents();

    std::string port_;
    udev* context_ = nullptr;
    udev_monitor* monitor_ = nullptr;
};

} // namespace vusbprobe
