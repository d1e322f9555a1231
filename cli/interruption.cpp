// SPDX-License-Identifier: MIT
#include "interruption.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "exit_status.h"

namespace vusbprobe {

// Lock-free atomics, the only shared state a handler may touch.
std::atomic<int> firstStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<const char*> filesToRemove[8] = {};
std::atomic<const char*> portsToSwitchOn[8] = {};
std::atomic<int> stopEvent{-1};

// The board's process ends by this signal when its parent is gone.
constexpr int PARENT_GONE = SIGUSR2;

// Records the first stop signal and wakes the waits; false for any later one.
bool firstSignal(int signal)
{
    int none = 0;
    if (!firstStopSignal.compare_exchange_strong(none, signal))
        return false;
    if (const int fd = stopEvent.load(); fd >= 0) {
        const int saved = errno;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
        errno = saved;
    }
    return true;
}

// What must be done before the process ends at once; only async-signal-safe calls.
void beforeTheEnd()
{
    for (std::atomic<const char*>& file : filesToRemove) {
        if (const char* path = file.load())
            unlink(path);
    }
    for (std::atomic<const char*>& port : portsToSwitchOn) {
        if (const char* path = port.load()) {
            const int fd = open(path, O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                [[maybe_unused]] const ssize_t written = write(fd, "0", 1);
                close(fd);
            }
        }
    }
}

// Ends the process by `signal`'s default action, now.
void endBy(int signal)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    raise(signal);
}

void onSignal(int signal)
{
    if (firstSignal(signal))
        return;
    // The second one.
    beforeTheEnd();
    endBy(signal);
}

void onSignalInBoard(int signal)
{
    firstSignal(signal);
}

void onParentGone(int)
{
    beforeTheEnd();
    endBy(SIGKILL);
}

void install(void (*handler)(int))
{
    // Never read: once readable it stays so, and every later wait ends at once. Kept above the
    // standard descriptors, so that one the caller closed (`>&-`) is not taken over by it.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0 && fd <= STDERR_FILENO) {
        const int above = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = above;
    }
    if (fd < 0)
        throw StatusError(EXIT_HOST,
                          std::string("cannot open a descriptor for the stop signals: ") + std::strerror(errno));
    if (const int inherited = stopEvent.exchange(fd); inherited >= 0)
        close(inherited);
    struct sigaction action {};
    action.sa_handler = handler;
    // A transfer under way is finished, not cut: the interrupted call resumes.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : STOP_SIGNALS)
        sigaddset(&action.sa_mask, signal);
    for (const int signal : STOP_SIGNALS)
        sigaction(signal, &action, nullptr);
}

} // namespace

void stopOnSignals()
{
    install(onSignal);
}

void stopOnSignalsInBoard(pid_t parent)
{
    install(onSignalInBoard);
    struct sigaction action {};
    action.sa_handler = onParentGone;
    sigfillset(&action.sa_mask);
    sigaction(PARENT_GONE, &action, nullptr);
    prctl(PR_SET_PDEATHSIG, PARENT_GONE);
    // A parent that ended before the request was made.
    if (getppid() != parent)
        raise(PARENT_GONE);
}

void removeOnSecondSignal(const char* path)
{
    for (std::atomic<const char*>& file : filesToRemove) {
        const char* none = nullptr;
        if (file.compare_exchange_strong(none, path))
            return;
    }
}

void forgetFiles()
{
    for (std::atomic<const char*>& file : filesToRemove)
        file.store(nullptr);
}

void switchOnAtExit(const char* path)
{
    for (std::atomic<const char*>& port : portsToSwitchOn) {
        const char* none = nullptr;
        if (port.compare_exchange_strong(none, path))
            return;
    }
}

void portSwitchedOn(const char* path)
{
    for (std::atomic<const char*>& port : portsToSwitchOn) {
        const char* kept = path;
        port.compare_exchange_strong(kept, nullptr);
    }
}

int stopEventFd()
{
    return stopEvent.load();
}

bool sleepUnlessStopped(std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        if (stopSignal())
            return false;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return true;
        // Rounded up, so as not to wake just before the deadline and spin.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd stop{stopEventFd(), POLLIN, 0};
        poll(&stop, 1, static_cast<int>(std::min<long long>(ms, 60'000)));
    }
}

std::string signalName(int signal)
{
    const char* name = sigabbrev_np(signal);
    return name ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

} // namespace vusbprobe
