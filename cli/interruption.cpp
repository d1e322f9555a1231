// SPDX-License-Identifier: MIT
#include "interruption.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace vusbprobe {

namespace {

// Lock-free atomics, the only shared state a handler may touch.
std::atomic<int> signalled{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<const char*> filesToRemove[8] = {};

void onSignal(int signal)
{
    int none = 0;
    if (signalled.compare_exchange_strong(none, signal))
        return;
    // The second one: the default action, which ends the process now.
    for (std::atomic<const char*>& file : filesToRemove) {
        if (const char* path = file.load())
            unlink(path);
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    raise(signal);
}

void onSignalInBoard(int signal)
{
    int none = 0;
    signalled.compare_exchange_strong(none, signal);
}

void install(void (*handler)(int))
{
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
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that ended before the request was made.
    if (getppid() != parent)
        raise(SIGKILL);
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

int stopSignal()
{
    return signalled.load(std::memory_order_relaxed);
}

std::string signalName(int signal)
{
    const char* name = sigabbrev_np(signal);
    return name ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

} // namespace vusbprobe
