// SPDX-License-Identifier: MIT
// The launcher from the outside: usb-emulator running vusbprobe and a few shell commands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "emulator.h"
#include "vusbdevice.h"

extern char** environ;

namespace {

using testdevice::Event;

struct Outcome {
    int status;
    std::string output;  // standard output and error together
};

// The client every test runs under the launcher: it opens the test device, checks its
// descriptors, makes `echoes` echo exchanges, reads the status and ends.
std::vector<std::string> clientCommand(int echoes)
{
    return {VUSBPROBE, "test", "--count", std::to_string(echoes)};
}

// usb-emulator's arguments for running the client with device `options`.
std::vector<std::string> withClient(std::vector<std::string> options, int echoes)
{
    options.push_back("--");
    for (const std::string& argument : clientCommand(echoes))
        options.push_back(argument);
    return options;
}

// The client as a shell command; the arguments are plain words.
std::string clientShellCommand(int echoes)
{
    std::string command;
    for (const std::string& argument : clientCommand(echoes))
        command += "'" + argument + "' ";
    return command;
}

bool waitFor(const std::function<bool()>& condition)
{
    for (int tries = 0; tries < 1000; ++tries) {
        if (condition())
            return true;
        usleep(10 * 1000);
    }
    return false;
}

class Launcher : public ::testing::Test {
protected:
    // Programs the launcher leaves behind become children of this process, where the test sees them.
    static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

    void SetUp() override
    {
        // Short: the testbed's sockets live below it, and a socket's path holds at most 107 bytes.
        std::string scratch = (std::filesystem::temp_directory_path() / "usb-emulator-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(scratch.data()), nullptr);
        directory = scratch;
        logFile = (directory / "requests.log").string();
    }

    // The launcher made its testbed in `directory` (TMPDIR): it must be gone, as must every
    // process the launcher started.
    void TearDown() override
    {
        for (const auto& entry : std::filesystem::directory_iterator(directory))
            EXPECT_NE(entry.path().filename().string().rfind("umockdev.", 0), 0u) << entry.path() << " left behind";
        const pid_t left = waitpid(-1, nullptr, WNOHANG);
        EXPECT_TRUE(left == -1 && errno == ECHILD) << "process " << left << " outlived the launcher";
        std::filesystem::remove_all(directory);
    }

    // In a process group of its own with `ownGroup`, as a terminal's foreground job.
    pid_t start(const std::vector<std::string>& arguments, bool ownGroup = false)
    {
        std::vector<std::string> argv{USB_EMULATOR};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> pointers;
        for (auto& a : argv)
            pointers.push_back(a.data());
        pointers.push_back(nullptr);
        std::vector<std::string> environment{"TMPDIR=" + directory.string()};
        for (char** entry = environ; *entry; ++entry) {
            if (std::strncmp(*entry, "TMPDIR=", 7) != 0)
                environment.emplace_back(*entry);
        }
        std::vector<char*> environmentPointers;
        for (auto& e : environment)
            environmentPointers.push_back(e.data());
        environmentPointers.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (ownGroup) {
            posix_spawnattr_setpgroup(&attributes, 0);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        }
        pid_t child = 0;
        const int error =
            posix_spawn(&child, argv[0].c_str(), &actions, &attributes, pointers.data(), environmentPointers.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(error, 0) << "cannot start " << argv[0];
        return error == 0 ? child : -1;
    }

    Outcome finish(pid_t launcher)
    {
        int status = 0;
        if (launcher < 0 || waitpid(launcher, &status, 0) < 0)
            return {-1, "cannot wait for the launcher"};
        std::ifstream in(outputFile());
        std::ostringstream output;
        output << in.rdbuf();
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output.str()};
    }

    Outcome launch(const std::vector<std::string>& arguments) { return finish(start(arguments)); }

    std::string outputFile() const { return (directory / "output").string(); }

    std::filesystem::path directory;
    std::string logFile;
};

TEST_F(Launcher, ServesTheProgramAndLogsWhatTheDeviceSaw)
{
    const Outcome outcome =
        launch(withClient({"--status", "9:0x100000001", "--log", logFile}, 10));
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("/dev/bus/usb/001/002 bus 1 address 2 port 1-1: \"" +
                                  testdevice::utf8FromDeviceText(testdevice::Identity::expected().manufacturer) +
                                  "\" \"Trevanko\" \"Ostrelin\""),
              std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("echo: pass, 10 of 10 exchanges"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("status: pass, state 9, jiffies 4294967297"), std::string::npos) << outcome.output;

    const auto events = testdevice::readLogFile(logFile);
    int opens = 0, closes = 0, echoes = 0, statuses = 0;
    for (const Event& event : events) {
        EXPECT_EQ(event.device, 0);
        opens += event.kind == Event::Kind::Open;
        closes += event.kind == Event::Kind::Close;
        // The device's own commands, not the unknown one with which the check makes it stall.
        if (event.kind == Event::Kind::Control && event.request.requestType == 0xC0 && event.request.request <= CMD_STATUS) {
            EXPECT_EQ(event.request.index, 0);
            EXPECT_EQ(event.request.length, 34);
            EXPECT_EQ(event.request.timeout, 5000u);
            echoes += event.request.request == CMD_ECHO && event.request.result == 4;
            statuses += event.request.request == CMD_STATUS && event.request.result == 8;
        }
    }
    EXPECT_EQ(echoes, 10);
    EXPECT_EQ(statuses, 1);
    EXPECT_GE(opens, 2);
    EXPECT_EQ(opens, closes);
}

TEST_F(Launcher, ReturnsTheProgramsExitStatus)
{
    // Executable, but in no format the system can run.
    const std::string notAProgram = (directory / "not-a-program").string();
    std::ofstream(notAProgram) << "\x7f" "ELF?\n";
    std::filesystem::permissions(notAProgram, std::filesystem::perms(0755));
    const struct {
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {withClient({}, 5), 0},
        {withClient({"--no-device"}, 1), 3},
        {withClient({"--manufacturer", "other.example.org"}, 1), 3},
        {withClient({"--string-error", "3:EPIPE"}, 1), 4},
        {withClient({"--fault", "2:return:5"}, 5), 1},
        {withClient({"--fault-from", "1:error:EPROTO"}, 1), 1},
        {withClient({"--vanish-after", "4"}, 5), 1},
        {withClient({"--vanish-at", "2:10"}, 5), 1},
        {withClient({"--hang-from", "6", "--port-switch", "refused", "--enumeration-delay", "0"}, 5), 0},
        {withClient({"--device-byte", "7:9"}, 1), 1},
        // The check in the client fails: a refusal timed out, a descriptor changed by a stall, a cut read.
        {withClient({"--silent-instead-of-stall", "vendor"}, 1), 1},
        {withClient({"--change-after-stall", "descriptor"}, 1), 1},
        {withClient({"--cut-reply", "1:4"}, 1), 1},
        {withClient({"--cut-reply", "1:8"}, 1), 0},
        {withClient({"--appear-after", "5000"}, 1), 3},
        // The first --device is the one device when no device option came before it.
        {withClient({"--device", "--product", "Other"}, 1), 3},
        // Every line of the log is lost: the run fails even though the program passed.
        {withClient({"--log", "/dev/full"}, 1), 1},
        {{"--", "/bin/sh", "-c", "exit 7"}, 7},
        {{"--", "/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"--", "/nonexistent/program"}, 127},
        {{"--", "no-such-program-in-path"}, 127},
        {{"--", "/dev/null"}, 126},
        {{"--", "/"}, 126},
        {{"--", "/dev/null/program"}, 126},
        {{"--", notAProgram}, 126},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.arguments)
            line += a + " ";
        SCOPED_TRACE(line);
        const Outcome outcome = launch(c.arguments);
        EXPECT_EQ(outcome.status, c.status) << outcome.output;
    }
}

TEST_F(Launcher, PlacesEachDeviceAsItsOptionsSay)
{
    // A replaced product descriptor that still reads "Trevanko" matches; the first device's
    // product text does not, so the probe finds the second device on bus 2.
    const std::string trevanko = "1203540072006500760061006e006b006f00";
    const Outcome outcome = launch(withClient(
        {"--product", "Other", "--device", "--bus", "2", "--string", "2:" + trevanko, "--log", logFile}, 1));
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("/dev/bus/usb/002/"), std::string::npos) << outcome.output;

    int vendorRequests[2] = {0, 0};
    for (const Event& event : testdevice::readLogFile(logFile)) {
        ASSERT_TRUE(event.device == 0 || event.device == 1);
        if (event.kind == Event::Kind::Control && event.request.requestType == 0xC0 &&
            event.request.request <= CMD_STATUS)
            ++vendorRequests[event.device];
    }
    EXPECT_EQ(vendorRequests[0], 0);
    EXPECT_EQ(vendorRequests[1], 2);
}

TEST_F(Launcher, KeepsTheCallersEnvironmentAndAddsThePreload)
{
    setenv("USB_EMULATOR_TEST_KEPT", "yes", 1);
    const Outcome outcome = launch({"--", "/bin/sh", "-c",
                                    "test \"$USB_EMULATOR_TEST_KEPT\" = yes && test -d \"$UMOCKDEV_DIR/dev/bus/usb\" && "
                                    "case \"$LD_PRELOAD\" in libumockdev-preload.so.0*) exit 0;; esac; exit 9"});
    EXPECT_EQ(outcome.status, 0) << outcome.output;
}

TEST_F(Launcher, RejectsBadCommandLinesWithStatus2)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--"},
        {"--bogus", "--", "true"},
        {"true"},
        {"--log"},
        {"--bus", "0", "--", "true"},
        {"--vendor-id", "0x10000", "--", "true"},
        {"--fault", "x:short", "--", "true"},
        {"--fault", "1:sideways", "--", "true"},
        {"--fault", "1:command", "--", "true"},
        {"--fault", "1:silent:3", "--", "true"},
        {"--fault", "1:error:EWHAT", "--", "true"},
        {"--status", "256:0", "--", "true"},
        {"--status", "1:0x10000000000", "--", "true"},
        {"--string", "1:abc", "--", "true"},
        {"--string-error", "1", "--", "true"},
        {"--no-device", "--device", "--", "true"},
        {"--log", "/nonexistent/dir/log", "--", "true"},
        {"--device-byte", "18:1", "--", "true"},
        {"--appear-after", "soon", "--", "true"},
        {"--node-mode", "9", "--", "true"},
        {"--node-mode", "600@0", "--", "true"},
        // Numbers are decimal or 0x hexadecimal, whole, unsigned, without a leading zero.
        {"--bus", "010", "--", "true"},
        {"--bus", "+1", "--", "true"},
        {"--bus", " 1", "--", "true"},
        {"--bus", "1 ", "--", "true"},
        {"--bus", "1x", "--", "true"},
        {"--bus", "-1", "--", "true"},
        {"--vendor-id", "0x", "--", "true"},
        {"--vendor-id", "0x+10", "--", "true"},
        {"--vanish-after", "99999999999999999999", "--", "true"},
        {"--fault-every", "1:short", "--", "true"},
        {"--fault-every", "1:0:short", "--", "true"},
        {"--fault-every", "1:2:short:1:2", "--", "true"},
        {"--fault", "1:short:3:4", "--", "true"},
        {"--latency", "1000001", "--", "true"},
        {"--latency", "-1", "--", "true"},
        {"--status", "1:01", "--", "true"},
        {"--vanish-at", "2", "--", "true"},
        {"--hang-from", "-1", "--", "true"},
        {"--port-switch", "sometimes", "--", "true"},
        {"--enumeration-delay", "86400001", "--", "true"},
        {"--silent-instead-of-stall", "all", "--", "true"},
        {"--change-after-stall", "", "--", "true"},
        {"--cut-reply", "1", "--", "true"},
        {"--cut-reply", "0:4", "--", "true"},
        {"--cut-reply", "1:0x10000", "--", "true"},
        // --log never takes the separator or the next option as its file name.
        {"--log", "--", "true"},
        {"--log", "--bus", "2", "--", "true"},
        {"--log", "--", "--", "true"},
        {"--log", "--no-device", "--", "true"},
        {"--log="},
        {"--no-device=yes", "--", "true"},
        {"--bus", "--", "true"},
        {"-x", "--", "true"},
    };
    for (const auto& arguments : cases) {
        std::string line;
        for (const auto& a : arguments)
            line += a + " ";
        SCOPED_TRACE(line);
        const Outcome outcome = launch(arguments);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.output.rfind("usb-emulator: ", 0), 0u) << outcome.output;
    }
}

TEST_F(Launcher, TakesValuesAfterAnEqualsSignAndInHexadecimal)
{
    const Outcome outcome =
        launch(withClient({"--bus=2", "--vendor-id=0x16c0", "--product-id", "0x5DC", "--log=" + logFile}, 1));
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("/dev/bus/usb/002/"), std::string::npos) << outcome.output;
    EXPECT_FALSE(testdevice::readLogFile(logFile).empty());
}

// A program that follows hot-plugging through a udev monitor hears a power cycle of the port as a
// real one does: the device leaves at its node and comes back at the next.
TEST_F(Launcher, AnnouncesDevicesThatComeAndGoToUdevMonitors)
{
    const Outcome outcome = launch({"--enumeration-delay", "10", "--", HOTPLUG_LISTENER});
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(outcome.output, "remove /dev/bus/usb/001/002\nadd /dev/bus/usb/001/003\n");
}

TEST_F(Launcher, ShowsItsVersion)
{
    const Outcome outcome = launch({"--version"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "usb-emulator " VUSBPROBE_VERSION "\n");
}

TEST_F(Launcher, HelpNamesEveryOption)
{
    const Outcome outcome = launch({"-h"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, launch({"--help"}).output);
    const char* const names[] = {"-h, --help",
                                 "--version",
                                 "--log",
                                 "--no-device",
                                 "--device",
                                 "--bus",
                                 "--vendor-id",
                                 "--product-id",
                                 "--manufacturer",
                                 "--product",
                                 "--serial",
                                 "--fault",
                                 "--fault-from",
                                 "--fault-every",
                                 "--latency",
                                 "--vanish-after",
                                 "--status",
                                 "--string",
                                 "--string-error",
                                 "--device-byte",
                                 "--appear-after",
                                 "--node-mode",
                                 "--share",
                                 "--vanish-at",
                                 "--hang-from",
                                 "--enumeration-delay",
                                 "--port-switch",
                                 "--silent-instead-of-stall",
                                 "--change-after-stall",
                                 "--cut-reply",
                                 "short",
                                 "command",
                                 "return",
                                 "echo",
                                 "swapped",
                                 "error",
                                 "silent"};
    for (const char* option : names) {
        EXPECT_NE(outcome.output.find(option), std::string::npos) << option;
    }
}

// Ended from outside, as a terminal, `timeout` or a CI job ends it: the signal reaches the program,
// the launcher waits for it and exits with its status, and the log already holds every request.
// TearDown checks that neither the testbed nor a process is left.
TEST_F(Launcher, PassesSignalsOnAndCleansUp)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const std::string ready = (directory / "ready").string();
        std::filesystem::remove(ready);
        // The shell stays until the signal comes, 10 s at most; its trap tells which one came.
        const std::string script = clientShellCommand(5) + "|| exit 9; trap 'exit " + std::to_string(100 + signal) +
                                   "' " + sigabbrev_np(signal) + "; touch '" + ready +
                                   "'; i=0; while [ $i -lt 1000 ]; do sleep 0.01; i=$((i + 1)); done";
        const pid_t launcher = start({"--log", logFile, "--", "/bin/sh", "-c", script});
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(ready); })) << "the client never ran";

        // Written as it happened, while the launcher still runs.
        int echoes = 0;
        for (const Event& event : testdevice::readLogFile(logFile))
            echoes += event.kind == Event::Kind::Control && event.request.request == CMD_ECHO &&
                      event.request.requestType == VUSBDEVICE_REQUEST_TYPE;
        EXPECT_EQ(echoes, 5);

        kill(launcher, signal);
        const Outcome outcome = finish(launcher);
        EXPECT_EQ(outcome.status, 100 + signal) << outcome.output;
    }
}

// The program runs with every signal's default action, even those the launcher was started
// with ignored: a shell keeps an ignored SIGPIPE ignored, and would outlive the kill below.
TEST_F(Launcher, RunsTheProgramWithTheDefaultSignalActions)
{
    for (const int signal : {SIGPIPE, SIGUSR1, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        struct sigaction ignore = {};
        struct sigaction before = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(signal, &ignore, &before);
        const pid_t launcher =
            start({"--", "/bin/sh", "-c", std::string("kill -") + sigabbrev_np(signal) + " $$; exit 3"});
        sigaction(signal, &before, nullptr);
        const Outcome outcome = finish(launcher);
        EXPECT_EQ(outcome.status, 128 + signal) << outcome.output;
    }
}

// A quit key reaches the whole foreground job: the program decides what it means, and the
// launcher, like a shell running a command, stays to clean up and report the program's status.
TEST_F(Launcher, OutlivesTheQuitKey)
{
    const std::string ready = (directory / "ready").string();
    const std::string script = "trap 'exit 103' QUIT; touch '" + ready +
                               "'; i=0; while [ $i -lt 1000 ]; do sleep 0.01; i=$((i + 1)); done";
    const pid_t launcher = start({"--", "/bin/sh", "-c", script}, true);
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(ready); })) << "the program never ran";
    kill(-launcher, SIGQUIT);
    const Outcome outcome = finish(launcher);
    EXPECT_EQ(outcome.status, 103) << outcome.output;
}

} // namespace
