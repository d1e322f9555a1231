// The launcher from the outside: usb-emulator running usb-probe and a few shell commands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

class Launcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        directory = std::filesystem::temp_directory_path() /
                    ("usb-emulator-test-" + std::to_string(getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory);
        logFile = (directory / "requests.log").string();
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    Outcome launch(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv{USB_EMULATOR};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> pointers;
        for (auto& a : argv)
            pointers.push_back(a.data());
        pointers.push_back(nullptr);

        const std::string outputFile = (directory / "output").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        pid_t child = 0;
        const int error = posix_spawn(&child, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0)
            return {-1, "cannot start " + argv[0]};
        int status = 0;
        waitpid(child, &status, 0);
        std::ifstream in(outputFile);
        std::ostringstream output;
        output << in.rdbuf();
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output.str()};
    }

    std::filesystem::path directory;
    std::string logFile;
};

TEST_F(Launcher, ServesTheProgramAndLogsWhatTheDeviceSaw)
{
    const Outcome outcome =
        launch({"--status", "9:0x100000001", "--log", logFile, "--", USB_PROBE, "--echo", "10"});
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("found 16c0:05dc at bus 001 device 002: manufacturer \"" +
                                  std::string(VUSBDEVICE_MANUFACTURER) + "\", product \"Trevanko\", serial \"Ostrelin\""),
              std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("echo test: 10 exchanges passed"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("status: state 9, jiffies 4294967297"), std::string::npos) << outcome.output;

    const auto events = testdevice::readLogFile(logFile);
    int opens = 0, closes = 0, echoes = 0, statuses = 0;
    for (const Event& event : events) {
        EXPECT_EQ(event.device, 0);
        opens += event.kind == Event::Kind::Open;
        closes += event.kind == Event::Kind::Close;
        if (event.kind == Event::Kind::Control && event.request.requestType == 0xC0) {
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
    const struct {
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {{"--", USB_PROBE, "--echo", "5"}, 0},
        {{"--no-device", "--", USB_PROBE}, 1},
        {{"--manufacturer", "other.example.org", "--", USB_PROBE}, 1},
        {{"--string-error", "3:EPIPE", "--", USB_PROBE}, 1},
        {{"--fault", "2:return:5", "--", USB_PROBE, "--echo", "5"}, 3},
        {{"--fault-from", "1:error:EPROTO", "--", USB_PROBE, "--echo", "1"}, 3},
        {{"--vanish-after", "4", "--", USB_PROBE, "--echo", "5"}, 3},
        {{"--", "/bin/sh", "-c", "exit 7"}, 7},
        {{"--", "/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"--", "/nonexistent/program"}, 127},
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
    const Outcome outcome = launch({"--product", "Other", "--device", "--bus", "2", "--string", "2:" + trevanko,
                                    "--log", logFile, "--", USB_PROBE, "--echo", "1"});
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("at bus 002 device"), std::string::npos) << outcome.output;

    int vendorRequests[2] = {0, 0};
    for (const Event& event : testdevice::readLogFile(logFile)) {
        ASSERT_TRUE(event.device == 0 || event.device == 1);
        if (event.kind == Event::Kind::Control && event.request.requestType == 0xC0)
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
        {"--latency", "1000001", "--", "true"},
        {"--latency", "-1", "--", "true"},
        {"--status", "1:01", "--", "true"},
        // --log never takes the separator or the next option as its file name.
        {"--log", "--", "true"},
        {"--log", "--bus", "2", "--", "true"},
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
    const Outcome outcome = launch({"--bus=2", "--vendor-id=0x16c0", "--product-id", "0x5DC", "--log=" + logFile,
                                    "--", USB_PROBE, "--echo", "1"});
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("at bus 002 device"), std::string::npos) << outcome.output;
    EXPECT_FALSE(testdevice::readLogFile(logFile).empty());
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
    for (const char* option : {"-h, --help", "--version", "--log", "--no-device", "--device", "--bus", "--vendor-id", "--product-id",
                               "--manufacturer", "--product", "--serial", "--fault", "--fault-from", "--fault-every", "--latency", "--vanish-after",
                               "--status", "--string", "--string-error", "short", "command", "return", "echo",
                               "swapped", "error", "silent"}) {
        EXPECT_NE(outcome.output.find(option), std::string::npos) << option;
    }
}

} // namespace
