// SPDX-License-Identifier: MIT
// End-to-end scenarios of the window program: the real `main` with the real main.glade runs under
// usb-emulator on an X display of the test's own; the window driver module clicks, saves the log
// and closes the window, and the emulator's log shows what reached the device.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "emulator.h"
#include "long_error_text.h"
#include "window_driver.h"
#include "vusbdevice.h"

namespace {

namespace fs = std::filesystem;
using testdevice::Event;
using testdevice::Request;

constexpr int ANY_COUNT = -1;
constexpr int RUN_TIMEOUT_SECONDS = 60;
constexpr const char* LATIN1_LOCALE = "de_DE.ISO-8859-1";

// Where `main` starts: its build folder, or a scratch folder holding a variant of main.glade.
enum class Folder { Build, WithoutGlade, EditedGlade };

struct Scenario {
    const char* name;
    std::vector<std::string> device;  // usb-emulator device options
    const char* clicks;               // builder ids of the buttons, in order
    std::string log;                  // textview1 afterwards; {value}, {swapped} and {iteration} stand for the last echo
    int echoes = 0;                   // CMD_ECHO requests expected, or ANY_COUNT
    int statuses = 0;                 // CMD_STATUS requests expected
    Folder folder = Folder::Build;
    std::vector<std::pair<std::string, std::string>> gladeEdits = {};
    std::string startupFailure = {};  // the message on standard error; no window then
    bool latin1Locale = false;
    bool longErrorText = false;  // strerror gives LONG_ERROR_TEXT for LONG_ERROR_NUMBER
};

std::ostream& operator<<(std::ostream& out, const Scenario& scenario)
{
    return out << scenario.name;
}

const std::string USB_ERROR = "USB error: error sending control message: ";
// The end of the short-reply message, filled from the last echo.
const std::string SHORT_REPLY_TAIL = "bytes received in iteration {iteration}\nvalue sent = 0x{value}\n";
// A log message holds at most 254 bytes.
const std::string LONGEST_MESSAGE = (USB_ERROR + LONG_ERROR_TEXT + "\n").substr(0, 254);

const Scenario SCENARIOS[] = {
    {"CorrectDevicePassesTheEchoTest", {}, "button1", "test succeeded\n", 1000},
    {"EchoTestAndStatusAppendInOrder", {"--status", "7:16"}, "button1 button2",
     "test succeeded\ninternal state: 7 ,  jiffies=16\n", 1000, 1},
    {"RepeatedEchoTestRunsAgain", {}, "button1 button1", "test succeeded\ntest succeeded\n", 2000},
    {"StatusShowsHighestStateAndJiffies", {"--status", "255:0xFFFFFFFFFF"}, "button2",
     "internal state: 255 ,  jiffies=1099511627775\n", 0, 1},
    {"ThreeByteReply", {"--fault", "0:short:3"}, "button1", "only 3 " + SHORT_REPLY_TAIL, 1},
    {"EmptyReplyInTheLastExchange", {"--fault", "999:short:0"}, "button1", "only 0 " + SHORT_REPLY_TAIL, 1000},
    {"WrongCommand", {"--fault", "4:command:1"}, "button1",
     "data error: received wrong command 0x1 instead of 0x0 in iteration 4\n", 5},
    {"WrongReturnInTheThirdExchange", {"--fault", "2:return:5"}, "button1",
     "data error: received wrong return 0x5 instead of 0x0 in iteration 2\n", 3},
    // Two wrong bytes: the command is checked before the return code, the return code before the value.
    {"WrongCommandAndReturn", {"--fault", "4:command:1", "--fault", "4:return:5"}, "button1",
     "data error: received wrong command 0x1 instead of 0x0 in iteration 4\n", 5},
    {"WrongReturnAndValue", {"--fault", "2:return:5", "--fault", "2:echo:0x1234"}, "button1",
     "data error: received wrong return 0x5 instead of 0x0 in iteration 2\n", 3},
    {"WrongValue", {"--fault", "6:echo:0x1234"}, "button1",
     "data error: received 0x1234 instead of 0x{value} in iteration 6\n", 7},
    {"SwappedValueBytes", {"--fault-from", "0:swapped"}, "button1",
     "data error: received 0x{swapped} instead of 0x{value} in iteration {iteration}\n", ANY_COUNT},
    {"StalledTransfer", {"--fault", "1:error:EPIPE"}, "button1",
     USB_ERROR + "Broken pipe\nonly -32 " + SHORT_REPLY_TAIL, 2},
    {"SilentDeviceTimesOut", {"--fault", "0:silent"}, "button1",
     USB_ERROR + "Connection timed out\nonly -110 " + SHORT_REPLY_TAIL, 1},
    {"VanishedDeviceStaysOpen", {"--vanish-after", "10"}, "button1 button2",
     USB_ERROR + "No such device\nonly -19 " + SHORT_REPLY_TAIL + "too short return\n", 11, 1},
    {"SevenByteStatusIsTooShort", {"--fault", "0:short:7", "--status", "3:5"}, "button2 button2",
     "too short return\ninternal state: 3 ,  jiffies=5\n", 0, 2},
    {"FailedStatusTransfer", {"--fault", "0:error:EPIPE"}, "button2", "too short return\n", 0, 1},
    // strerror speaks Latin-1 here: "f\xFCr" reaches the log with the byte replaced.
    {"ErrorTextInLatin1", {"--fault", "0:error:ETIMEDOUT"}, "button1",
     USB_ERROR + "Die Wartezeit f\uFFFDr die Verbindung ist abgelaufen\nonly -110 " + SHORT_REPLY_TAIL, 1, 0,
     Folder::Build, {}, {}, true},
    {"LongestMessageIsCut", {"--fault", "0:error:" + std::to_string(LONG_ERROR_NUMBER)}, "button1",
     LONGEST_MESSAGE + "only -" + std::to_string(LONG_ERROR_NUMBER) + " " + SHORT_REPLY_TAIL, 1, 0, Folder::Build, {},
     {}, false, true},
    {"NoDevice", {"--no-device"}, "button1 button2", "usbOpenDevice error\n"},
    {"DeviceWithOtherSerial", {"--serial", "Elsewhere"}, "button1 button2", "usbOpenDevice error\n"},
    {"GladeWithoutTextView", {"--status", "7:16"}, "button1 button2", NO_LOG_VIEW, 1000, 1, Folder::EditedGlade,
     {{"id=\"textview1\"", "id=\"log\""}}},
    {"TextView1IsNoTextView", {"--status", "7:16"}, "button1 button2", NO_LOG_VIEW, 1000, 1, Folder::EditedGlade,
     {{"id=\"textview1\"", "id=\"log\""}, {"id=\"scrolledwindow1\"", "id=\"textview1\""}}},
    {"NoGladeFile", {}, "", "", 0, 0, Folder::WithoutGlade, {}, "reading file failed\n"},
    {"GladeWithUnknownClass", {}, "", "", 0, 0, Folder::EditedGlade, {{"GtkTextView", "GtkNoSuchView"}},
     "reading file failed\n"},
    {"GladeWithoutWindow1", {}, "", "", 0, 0, Folder::EditedGlade, {{"id=\"window1\"", "id=\"window2\""}},
     "no window1 in main.glade\n"},
    {"GladeWithoutDestroyHandler", {}, "", "", 0, 0, Folder::EditedGlade,
     {{"<signal name=\"destroy\" handler=\"on_window1_destroy\"/>", ""}},
     "on_window1_destroy is not connected in main.glade\n"},
};

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// An X server of the test's own: -displayfd lets it take a free display itself, so any number of
// them can start at once.
class VirtualDisplay : public testing::Environment {
public:
    void SetUp() override
    {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        server_ = fork();
        if (server_ == 0) {
            close(ready[0]);
            const std::string descriptor = std::to_string(ready[1]);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDERR_FILENO);
            execlp("Xvfb", "Xvfb", "-displayfd", descriptor.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
                   "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        std::string display;
        char c = 0;
        while (read(ready[0], &c, 1) == 1 && c != '\n')
            display += c;
        close(ready[0]);
        ASSERT_FALSE(display.empty()) << "Xvfb did not start";
        setenv("DISPLAY", (":" + display).c_str(), 1);
    }

    void TearDown() override
    {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
    }

private:
    pid_t server_ = -1;
};

[[maybe_unused]] const testing::Environment* const VIRTUAL_DISPLAY = testing::AddGlobalTestEnvironment(new VirtualDisplay);

// How a run of the launcher ends: the window is closed, or the launcher gets SIGTERM once the
// clicks are done and the window still shows.
enum class Ending { WindowClosed, LauncherTerminated };
// Whether main sends the same echo values in every run (its generator seeded again by the window
// driver before the clicks, so that a fault whose effect depends on the value always has it) or
// those of its own clock-seeded start.
enum class Values { Fixed, ClockSeeded };

struct Outcome {
    int status;
    std::string standardError;
    std::vector<Event> events;
    std::optional<std::string> log;
    std::optional<std::string> release;
    std::optional<std::string> exit;
};

class MainWindow : public testing::TestWithParam<Scenario> {
public:
    // A Latin-1 locale of our own, so strerror answers in an 8-bit encoding.
    static void SetUpTestSuite()
    {
        localeDirectory_ = fs::temp_directory_path() / ("main_window_test_locale_" + std::to_string(getpid()));
        fs::create_directories(localeDirectory_);
        const std::string command = "localedef -i de_DE -f ISO-8859-1 '" + (localeDirectory_ / LATIN1_LOCALE).string() +
                                    "' >/dev/null 2>&1";
        localeMade_ = std::system(command.c_str()) == 0;
    }

    static void TearDownTestSuite() { fs::remove_all(localeDirectory_); }

protected:
    void SetUp() override
    {
        char scratch[] = "/tmp/main_window_test_XXXXXX";
        ASSERT_NE(mkdtemp(scratch), nullptr);
        scratch_ = scratch;
    }

    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(scratch_);
        else
            std::fprintf(stderr, "files of the failed run kept in %s\n", scratch_.c_str());
    }

    fs::path workingFolder(const Scenario& scenario)
    {
        const fs::path folder = scratch_ / "work";
        const std::string glade = readFile(MAIN_GLADE);
        switch (scenario.folder) {
        case Folder::Build:
            return fs::path(MAIN_PROGRAM).parent_path();
        case Folder::WithoutGlade:
            fs::create_directory(folder);
            return folder;
        case Folder::EditedGlade: {
            fs::create_directory(folder);
            std::string edited = glade;
            for (const auto& [from, to] : scenario.gladeEdits) {
                EXPECT_NE(edited.find(from), std::string::npos) << "main.glade has no " << from;
                replaceAll(edited, from, to);
            }
            writeFile(folder / "main.glade", edited);
            return folder;
        }
        }
        return {};
    }

    Outcome runMain(const Scenario& scenario, Ending ending = Ending::WindowClosed, Values values = Values::Fixed)
    {
        const fs::path folder = workingFolder(scenario);
        const fs::path events = scratch_ / "events.log";
        const fs::path log = scratch_ / "textview1.txt";
        const fs::path release = scratch_ / "release.txt";
        const fs::path exit = scratch_ / "exit.txt";
        const fs::path standardError = scratch_ / "stderr.txt";
        for (const fs::path& previous : {events, log, release, exit})
            fs::remove(previous);

        std::vector<std::string> arguments{USB_EMULATOR};
        arguments.insert(arguments.end(), scenario.device.begin(), scenario.device.end());
        arguments.insert(arguments.end(), {"--log", events.string(), "--", MAIN_PROGRAM});
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);

        const pid_t child = fork();
        if (child == 0) {
            setpgid(0, 0);
            setenv("GTK_MODULES", WINDOW_DRIVER_MODULE, 1);
            setenv("WINDOW_DRIVER_CLICKS", scenario.clicks, 1);
            setenv("WINDOW_DRIVER_LOG", log.c_str(), 1);
            setenv("WINDOW_DRIVER_RELEASE", release.c_str(), 1);
            setenv("WINDOW_DRIVER_EXIT", exit.c_str(), 1);
            if (ending == Ending::LauncherTerminated)
                setenv("WINDOW_DRIVER_KEEP_OPEN", "1", 1);
            if (values == Values::Fixed)
                setenv("WINDOW_DRIVER_SEED", "1", 1);
            if (scenario.longErrorText)
                setenv("LD_PRELOAD", LONG_ERROR_TEXT_LIBRARY, 1);
            // The launcher makes its testbed here, where the test can see that it is gone.
            setenv("TMPDIR", scratch_.c_str(), 1);
            // For a sanitizer build of main: what the toolkit's libraries keep to the end is no leak
            // of main's. The suppressions name the library that allocates, near the top of a leak's
            // stack; the stack is kept whole as well (255 frames, the most the sanitizer keeps), so
            // that the report shows where main came in however deep the toolkit calls.
            const char* asanOptions = std::getenv("ASAN_OPTIONS");
            setenv("ASAN_OPTIONS",
                   (std::string(asanOptions ? asanOptions : "") + ":fast_unwind_on_malloc=0:malloc_context_size=255")
                       .c_str(),
                   1);
            setenv("LSAN_OPTIONS", "suppressions=" LSAN_SUPPRESSIONS ":print_suppressions=0", 1);
            if (scenario.latin1Locale) {
                setenv("LOCPATH", localeDirectory_.c_str(), 1);
                setenv("LC_ALL", LATIN1_LOCALE, 1);
            }
            const int errorFile = open(standardError.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (errorFile < 0 || dup2(errorFile, STDERR_FILENO) < 0 || chdir(folder.c_str()) != 0)
                _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }

        int status = 0;
        bool terminated = false;
        for (int waited = 0; waitpid(child, &status, WNOHANG) == 0; ++waited) {
            // The driver saves the log once the clicks are done.
            if (ending == Ending::LauncherTerminated && !terminated && fs::exists(log)) {
                kill(child, SIGTERM);
                terminated = true;
            }
            if (waited == RUN_TIMEOUT_SECONDS * 10) {
                kill(-child, SIGKILL);
                waitpid(child, &status, 0);
                ADD_FAILURE() << "killed after " << RUN_TIMEOUT_SECONDS << " s";
                break;
            }
            usleep(100 * 1000);
        }

        Outcome result{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), readFile(standardError),
                   fs::exists(events) ? testdevice::readLogFile(events) : std::vector<Event>{}, std::nullopt,
                   std::nullopt, std::nullopt};
        if (fs::exists(log))
            result.log = readFile(log);
        if (fs::exists(release))
            result.release = readFile(release);
        if (fs::exists(exit))
            result.exit = readFile(exit);
        // A helper the sanitizer runtime started (its symbolizer) may take a moment to go; a program
        // the launcher left behind stays.
        bool groupGone = false;
        for (int waited = 0; waited < 100 && !groupGone; ++waited, usleep(20 * 1000))
            groupGone = kill(-child, 0) == -1 && errno == ESRCH;
        EXPECT_TRUE(groupGone) << "a process of the run outlived the launcher";
        for (const auto& entry : fs::directory_iterator(scratch_))
            EXPECT_NE(entry.path().filename().string().rfind("umockdev.", 0), 0u) << entry.path() << " left behind";
        return result;
    }

    static fs::path localeDirectory_;
    static bool localeMade_;
    fs::path scratch_;
};

fs::path MainWindow::localeDirectory_;
bool MainWindow::localeMade_ = false;

std::vector<Request> vendorRequests(const std::vector<Event>& events, int command)
{
    std::vector<Request> requests;
    for (const Event& event : events)
        if (event.kind == Event::Kind::Control && event.request.requestType == VUSBDEVICE_REQUEST_TYPE &&
            event.request.request == command)
            requests.push_back(event.request);
    return requests;
}

// The text the log must hold, with the placeholders filled from the last echo request.
std::string expectedLog(std::string text, const std::vector<Request>& echoes)
{
    if (!echoes.empty()) {
        const unsigned value = echoes.back().value;
        replaceAll(text, "{value}", hex(value));
        replaceAll(text, "{swapped}", hex(((value & 0xFF) << 8) | (value >> 8)));
        replaceAll(text, "{iteration}", std::to_string(echoes.size() - 1));
    }
    return text;
}

// Every client of a device node is closed exactly once, and nothing reaches it after that.
void expectClientsClosedOnce(const std::vector<Event>& events)
{
    std::map<std::pair<int, unsigned>, int> closes;
    for (const Event& event : events) {
        const auto client = std::make_pair(event.device, event.client);
        EXPECT_EQ(closes[client], 0) << "device " << event.device << " client " << event.client
                                     << " used after its close";
        if (event.kind == Event::Kind::Close)
            ++closes[client];
    }
    for (const auto& [client, count] : closes)
        EXPECT_EQ(count, 1) << "device " << client.first << " client " << client.second;
}

// All vendor requests come from one client of the program, the handle it opened at start.
std::optional<std::pair<int, unsigned>> requestingClient(const std::vector<Event>& events)
{
    std::optional<std::pair<int, unsigned>> client;
    for (const Event& event : events) {
        if (event.kind != Event::Kind::Control || event.request.requestType != VUSBDEVICE_REQUEST_TYPE)
            continue;
        const auto thisClient = std::make_pair(event.device, event.client);
        EXPECT_TRUE(!client || *client == thisClient) << "vendor requests from more than one client";
        client = thisClient;
    }
    return client;
}

TEST_P(MainWindow, Scenario)
{
    const Scenario& scenario = GetParam();
    if (scenario.latin1Locale && !localeMade_)
        GTEST_SKIP() << "localedef cannot make " << LATIN1_LOCALE << " (package locales missing)";

    const Outcome result = runMain(scenario);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.exit, "USB device nodes open at exit 0\n") << "the program does not close the device";

    if (!scenario.startupFailure.empty()) {
        const std::regex report("gtk/main\\.cpp:[0-9]+ \\(main\\)   ");
        std::smatch prefix;
        EXPECT_TRUE(std::regex_search(result.standardError, prefix, report,
                                      std::regex_constants::match_continuous) &&
                    prefix.suffix() == scenario.startupFailure)
            << "standard error: " << result.standardError;
        EXPECT_FALSE(result.log) << "a window came up";
        EXPECT_TRUE(result.events.empty()) << "the device was touched";
        return;
    }

    EXPECT_EQ(result.standardError, "");
    const std::vector<Request> echoes = vendorRequests(result.events, CMD_ECHO);
    const std::vector<Request> statuses = vendorRequests(result.events, CMD_STATUS);
    ASSERT_TRUE(result.log) << "the window driver saved no log";
    EXPECT_EQ(*result.log, expectedLog(scenario.log, echoes));

    if (scenario.echoes != ANY_COUNT) {
        EXPECT_EQ(echoes.size(), static_cast<std::size_t>(scenario.echoes));
    }
    EXPECT_EQ(statuses.size(), static_cast<std::size_t>(scenario.statuses));
    // The values are drawn afresh for every exchange, from all 16 bits.
    if (echoes.size() >= 100) {
        EXPECT_TRUE(std::any_of(echoes.begin(), echoes.end(),
                                [&](const Request& echo) { return echo.value != echoes.front().value; }));
    }
    if (echoes.size() >= 1000) {
        EXPECT_TRUE(std::any_of(echoes.begin(), echoes.end(), [](const Request& echo) { return echo.value >= 0x8000; }))
            << "no value with bit 15 set";
    }
    for (const Request& echo : echoes) {
        EXPECT_EQ(echo.index, 0);
        EXPECT_EQ(echo.length, 34);
        EXPECT_EQ(echo.timeout, static_cast<unsigned>(VUSBDEVICE_TIMEOUT_MS));
    }
    for (const Request& status : statuses) {
        EXPECT_EQ(status.value, 0);
        EXPECT_EQ(status.index, 0);
        EXPECT_EQ(status.length, 34);
        EXPECT_EQ(status.timeout, static_cast<unsigned>(VUSBDEVICE_TIMEOUT_MS));
    }
    expectClientsClosedOnce(result.events);
    const auto client = requestingClient(result.events);
    EXPECT_EQ(client.has_value(), scenario.echoes != 0 || scenario.statuses != 0);
    // The driver looked when the builder let go of window1: after the main loop, device still open.
    const int openAtRelease = client ? 1 : 0;
    EXPECT_EQ(result.release,
              "main loop level 0, USB device nodes open " + std::to_string(openAtRelease) + "\n");
    if (client) {
        const auto last = std::find_if(result.events.rbegin(), result.events.rend(), [&](const Event& e) {
            return std::make_pair(e.device, e.client) == *client;
        });
        EXPECT_EQ(last->kind, Event::Kind::Close) << "the program's handle is never closed";
    }
}

std::vector<unsigned> echoValues(const std::vector<Event>& events)
{
    std::vector<unsigned> values;
    for (const Request& echo : vendorRequests(events, CMD_ECHO))
        values.push_back(echo.value);
    return values;
}

// The generator is seeded from the clock at start: a run started a second later sends other values.
TEST_F(MainWindow, TwoRunsSendDifferentValues)
{
    const Scenario& scenario = SCENARIOS[0];
    const Outcome first = runMain(scenario, Ending::WindowClosed, Values::ClockSeeded);
    const std::time_t firstEnded = std::time(nullptr);
    while (std::time(nullptr) == firstEnded)
        usleep(20 * 1000);
    const Outcome second = runMain(scenario, Ending::WindowClosed, Values::ClockSeeded);
    ASSERT_EQ(echoValues(first.events).size(), 1000u);
    ASSERT_EQ(echoValues(second.events).size(), 1000u);
    EXPECT_NE(echoValues(first.events), echoValues(second.events));
}

// SIGTERM to the launcher, as `timeout` or a CI job sends it: the program ends with it, and the
// log holds every request it made before (runMain checks that no process and no testbed is left).
TEST_F(MainWindow, TerminatedLauncherLeavesNothingBehind)
{
    const Scenario scenario{"Terminated", {"--status", "7:16"}, "button1 button2", {}};
    const Outcome result = runMain(scenario, Ending::LauncherTerminated);
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_EQ(result.log, "test succeeded\ninternal state: 7 ,  jiffies=16\n");
    EXPECT_EQ(vendorRequests(result.events, CMD_ECHO).size(), 1000u);
    EXPECT_EQ(vendorRequests(result.events, CMD_STATUS).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(, MainWindow, testing::ValuesIn(SCENARIOS),
                         [](const testing::TestParamInfo<Scenario>& info) { return info.param.name; });

} // namespace
