// SPDX-License-Identifier: MIT
// The program run under the preload: its environment, its signals and its end.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36's header declares pidfd_open without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "emulator_impl.h"

extern char** environ;

namespace testdevice {

namespace {

std::string nameOf(const std::string& variable)
{
    return variable.substr(0, variable.find('='));
}

// This process's environment with `additions` in it, each replacing a variable of its name.
std::vector<std::string> withAdditions(const std::vector<std::string>& additions)
{
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string name = nameOf(*entry);
        if (std::none_of(additions.begin(), additions.end(), [&](const std::string& a) { return nameOf(a) == name; }))
            variables.emplace_back(*entry);
    }
    variables.insert(variables.end(), additions.begin(), additions.end());
    return variables;
}

std::vector<std::string> childEnvironment(const std::string& testbedRoot, const std::vector<std::string>& additions)
{
    std::vector<std::string> environment;
    std::string preload = TESTDEVICE_PRELOAD_LIBRARY;
    std::string asanOptions = PRELOAD_ASAN_OPTIONS;
    const std::string ownLockDirectory = testbedRoot + "/vusbprobe-locks";
    std::string lockDirectory = ownLockDirectory;
    for (const std::string& variable : withAdditions(additions)) {
        const std::string name = nameOf(variable);
        const std::string value = variable.substr(std::min(variable.size(), name.size() + 1));
        if (name == "LD_PRELOAD") {
            // This process may run under the preload already.
            if (value == preload || value.starts_with(preload + ":"))
                preload = value;
            else if (!value.empty())
                preload += ":" + value;
        } else if (name == "ASAN_OPTIONS") {
            // The preload comes before the sanitizer runtime an instrumented program links.
            if (!value.empty())
                asanOptions = value + ":" + asanOptions;
        } else if (name == "VUSBPROBE_LOCK_DIR") {
            lockDirectory = value;
        } else if (name != "UMOCKDEV_DIR") {
            environment.push_back(variable);
        }
    }
    // The runner's board locks belong to the emulated boards, not to the host's /run/lock; the
    // directory is open to every user as /run/lock is, for programs run as another user.
    if (lockDirectory == ownLockDirectory && mkdir(lockDirectory.c_str(), 01777) == 0)
        chmod(lockDirectory.c_str(), 01777);
    environment.push_back("VUSBPROBE_LOCK_DIR=" + lockDirectory);
    environment.push_back("LD_PRELOAD=" + preload);
    environment.push_back("ASAN_OPTIONS=" + asanOptions);
    environment.push_back("UMOCKDEV_DIR=" + testbedRoot);
    return environment;
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Waits for `child` to end. Meanwhile every signal of `forwarded`, which the caller blocks, is
// passed on to it.
int waitForChild(pid_t child, const sigset_t& forwarded)
{
    const int signals = signalfd(-1, &forwarded, SFD_CLOEXEC | SFD_NONBLOCK);
    const int ended = pidfd_open(child, 0);
    if (signals >= 0 && ended >= 0) {
        pollfd watched[] = {{ended, POLLIN, 0}, {signals, POLLIN, 0}};
        while (!(watched[0].revents & POLLIN)) {
            if (poll(watched, 2, -1) < 0 && errno != EINTR)
                break;
            signalfd_siginfo received;
            if ((watched[1].revents & POLLIN) && read(signals, &received, sizeof received) == sizeof received)
                kill(child, static_cast<int>(received.ssi_signo));
        }
    }
    if (signals >= 0)
        close(signals);
    if (ended >= 0)
        close(ended);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace

void runUnderThePreload(char** argv)
{
    const char* current = std::getenv("LD_PRELOAD");
    const std::string preloaded = current ? current : "";
    const std::string library = TESTDEVICE_PRELOAD_LIBRARY;
    if (preloaded == library || preloaded.starts_with(library + ":"))
        return;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (!std::string_view(*entry).starts_with("LD_PRELOAD="))
            environment.emplace_back(*entry);
    }
    environment.push_back("LD_PRELOAD=" + library + (preloaded.empty() ? "" : ":" + preloaded));
    auto environmentPointers = pointers(environment);
    execve("/proc/self/exe", argv, environmentPointers.data());
    // Still here: everything works but the announcements of devices that come and go.
}

int Emulator::run(const std::vector<std::string>& argv, const Launch& launch)
{
    if (argv.empty())
        throw std::invalid_argument("no program to run");
    const bool wasServing = impl_->server.joinable();
    start();

    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = childEnvironment(impl_->root, launch.environment);
    auto argumentPointers = pointers(arguments);
    auto environmentPointers = pointers(environment);

    // The program gets the default action for every signal, as it would run without the
    // launcher: one that the launcher's caller ignored (SIGPIPE, say) would hide what the
    // program does when it comes. None of those forwarded is blocked.
    sigset_t forwarded;
    sigemptyset(&forwarded);
    sigset_t defaults;
    sigfillset(&defaults);
    sigset_t childMask;
    pthread_sigmask(SIG_SETMASK, nullptr, &childMask);
    for (const int signal : launch.forwardedSignals) {
        sigaddset(&forwarded, signal);
        sigdelset(&childMask, signal);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &childMask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int stream = 0; stream < 3; ++stream) {
        if (launch.streams[stream] < 0)
            posix_spawn_file_actions_addclose(&actions, stream);
        else if (launch.streams[stream] != stream)
            posix_spawn_file_actions_adddup2(&actions, launch.streams[stream], stream);
    }
    if (!launch.directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, launch.directory.c_str());
    pid_t child = 0;
    const int spawnError = posix_spawnp(&child, arguments[0].c_str(), &actions, &attributes, argumentPointers.data(),
                                        environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) {
        if (!wasServing)
            stop();
        throw std::system_error(spawnError, std::generic_category(), "cannot run " + arguments[0]);
    }
    if (launch.started)
        launch.started(child);

    const int status = waitForChild(child, forwarded);
    // Let the close of every node the program still held arrive in the log.
    waitUntilClosed();
    if (!wasServing)
        stop();
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace testdevice
