// SPDX-License-Identifier: MIT
// --capture as Wireshark reads it: the real vusbprobe under the emulator writes the file, and
// Debian's tshark dissects it, so that what these tests see is what a developer opening the
// capture sees.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator.h"
#include "probe.h"
#include "vusbdevice.h"

namespace {

using nlohmann::json;
using testdevice::Emulator;
using testdevice::Fault;
using testdevice::Firmware;
using namespace std::chrono_literals;
using testdevice::Event;
using vusbprobe_test::echoValues;
using vusbprobe_test::Outcome;
using vusbprobe_test::readFile;
using vusbprobe_test::Running;

// One packet as tshark dissects it.
struct Packet {
    int interface = -1;
    std::string interfaceName;
    std::string interfaceDescription;
    std::string id;
    char type = '?'; // 'S' or 'C'
    int bus = 0;
    int address = 0;
    std::string requestType, request, value, length; // the setup packet's fields, a submission's
    int status = 0;
    std::string descriptor; // a GET_DESCRIPTOR's type and index, "0x03 0x01"
    std::string response;   // the data of a completion to the host, "00003412"
    std::string comment;
};

const char* const FIELDS[] = {
    "frame.interface_id",   "frame.interface_name", "frame.interface_description", "usb.urb_id",
    "usb.urb_type",         "usb.bus_id",           "usb.device_address",          "usb.bmRequestType",
    "usb.setup.bRequest",   "usb.setup.wValue",     "usb.setup.wLength",           "usb.urb_status",
    "usb.control.Response", "frame.comment",        "usb.bDescriptorType",         "usb.DescriptorIndex"};

class Capture : public vusbprobe_test::ProbeTest {
protected:
    std::filesystem::path file(const std::string& name) const { return scratch.path / name; }

    // tshark's packets of the capture at `path`; a file that tshark cannot read entirely fails
    // the test.
    std::vector<Packet> dissect(const std::filesystem::path& path)
    {
        std::string command = "HOME='" + scratch.path.string() + "' tshark -r '" + path.string() +
                              "' -T fields -E separator=/t -E occurrence=f";
        for (const char* field : FIELDS)
            command += std::string(" -e ") + field;
        const std::filesystem::path out = file("tshark.out"), err = file("tshark.err");
        const int status = std::system((command + " >'" + out.string() + "' 2>'" + err.string() + "'").c_str());
        EXPECT_EQ(status, 0) << readFile(err);
        // tshark says so on standard error when a file ends in the middle of a block.
        EXPECT_EQ(readFile(err).find("appears to have been cut short"), std::string::npos) << readFile(err);
        std::vector<Packet> packets;
        std::istringstream lines(readFile(out));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> f;
            std::istringstream cells(line);
            for (std::string cell; std::getline(cells, cell, '\t');)
                f.push_back(cell);
            f.resize(std::size(FIELDS));
            Packet p;
            p.interface = std::stoi(f[0]);
            p.interfaceName = f[1];
            p.interfaceDescription = f[2];
            p.id = f[3];
            p.type = f[4].size() == 3 ? f[4][1] : '?'; // 'S'
            p.bus = std::stoi(f[5]);
            p.address = std::stoi(f[6]);
            p.requestType = f[7];
            p.request = f[8];
            p.value = f[9];
            p.length = f[10];
            p.status = std::stoi(f[11]);
            p.response = f[12];
            p.comment = f[13];
            p.descriptor = f[14] + " " + f[15];
            packets.push_back(p);
        }
        return packets;
    }

    // The CMD_ECHO exchanges among `packets`: each submission with its completion.
    static std::vector<std::pair<Packet, Packet>> echoExchanges(const std::vector<Packet>& packets)
    {
        std::vector<std::pair<Packet, Packet>> exchanges;
        std::map<std::string, Packet> submitted;
        for (const Packet& p : packets) {
            if (p.type == 'S' && p.requestType == "0xc0" && p.request == "0")
                submitted[std::to_string(p.interface) + p.id] = p;
            const auto found = submitted.find(std::to_string(p.interface) + p.id);
            if (p.type == 'C' && found != submitted.end())
                exchanges.emplace_back(found->second, p);
        }
        return exchanges;
    }

    // Every submission has its completion right after it, on the same interface; with
    // `openEnd`, the last submission of an interface may have none.
    static void expectPairs(const std::vector<Packet>& packets, bool openEnd = false)
    {
        std::map<int, const Packet*> open;
        for (const Packet& p : packets) {
            if (p.type == 'S') {
                EXPECT_EQ(open[p.interface], nullptr) << "packet " << p.id << " submitted while another is open";
                open[p.interface] = &p;
            } else {
                ASSERT_NE(open[p.interface], nullptr) << "completion " << p.id << " without its submission";
                EXPECT_EQ(open[p.interface]->id, p.id);
                open[p.interface] = nullptr;
            }
        }
        for (const auto& [interface, p] : open)
            EXPECT_TRUE(openEnd || p == nullptr) << "interface " << interface << " ends with a submission";
    }

    // The parent of process `pid`, as /proc says; 0 when it is gone.
    static int parentOf(int pid)
    {
        std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("PPid:"))
                return std::stoi(line.substr(5));
        }
        return 0;
    }

    // Kills, by its process id, a board process of a runner this test started (a descendant of
    // the test's own process) that holds `node` open, wherever its testbed has the node.
    static bool killProcessHolding(const std::string& node)
    {
        for (const auto& process : std::filesystem::directory_iterator("/proc")) {
            const std::string name = process.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const int pid = std::stoi(name);
            bool ours = false;
            for (int ancestor = parentOf(pid); ancestor > 1 && !ours; ancestor = parentOf(ancestor))
                ours = ancestor == getpid();
            if (!ours)
                continue;
            std::error_code error;
            for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", error)) {
                if (std::filesystem::read_symlink(fd.path(), error).string().ends_with(node))
                    return kill(pid, SIGKILL) == 0;
            }
        }
        return false;
    }

    static std::string hexValue(unsigned value)
    {
        char text[16];
        std::snprintf(text, sizeof text, "0x%04x", value);
        return text;
    }

    // The echo reply's bytes as tshark shows them: command, return code, value low byte first.
    static std::string replyBytes(unsigned value)
    {
        char text[16];
        std::snprintf(text, sizeof text, "0000%02x%02x", value & 0xFF, value >> 8);
        return text;
    }
};

// Each echo exchange is a submission with the value sent and a completion with the reply; a
// failed exchange's completion carries the verdict, the value in its reply as the device sent it.
TEST_F(Capture, EchoRunsShowEveryExchangeAndMarkTheFailedOne)
{
    const struct {
        const char* name;
        std::vector<Fault> faults; // at exchange 3
        std::vector<std::string> options;
        std::size_t exchanges; // made
        int status;
        const char* comment; // of exchange 3's completion
    } cases[] = {
        {"a pass", {}, {}, 6, 0, ""},
        {"swapped bytes", {{Fault::Kind::SwappedEcho}}, {}, 4, 1, "echo: fail, 4 of 6 exchanges, seed 5: received "},
        {"swapped bytes, going on",
         {{Fault::Kind::SwappedEcho}},
         {"--keep-going"},
         6,
         1,
         "echo: fail, 6 of 6 exchanges, seed 5: received "},
        {"a stall", {{Fault::Kind::TransferError, EPIPE}}, {}, 4, 1, "echo: fail, 4 of 6 exchanges, seed 5: USB error"},
    };
    const std::vector<unsigned> values = vusbprobe_test::runnerValues(5, 6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Emulator emulator;
        Firmware firmware;
        for (const Fault& fault : c.faults)
            firmware.faultAt(3, fault);
        emulator.addDevice(std::move(firmware));
        std::vector<std::string> arguments = {
            "echo", "--count", "6", "--seed", "5", "--capture", file("run.pcapng").string()};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const Outcome outcome = run(emulator, arguments);
        EXPECT_EQ(outcome.status, c.status) << outcome.describe();

        const std::vector<Packet> packets = dissect(file("run.pcapng"));
        // Two packets an exchange, nothing else.
        EXPECT_EQ(packets.size(), 2 * c.exchanges);
        expectPairs(packets);
        const auto exchanges = echoExchanges(packets);
        ASSERT_EQ(exchanges.size(), c.exchanges);
        for (std::size_t k = 0; k < exchanges.size(); ++k) {
            const auto& [submission, completion] = exchanges[k];
            SCOPED_TRACE("exchange " + std::to_string(k));
            EXPECT_EQ(submission.interfaceName, "1-1");
            EXPECT_EQ(submission.interfaceDescription.substr(0, emulator.node(0).size()), emulator.node(0));
            EXPECT_EQ(submission.bus, 1);
            EXPECT_EQ(submission.address, std::stoi(emulator.node(0).substr(17)));
            EXPECT_EQ(submission.value, hexValue(values[k]));
            EXPECT_EQ(submission.length, std::to_string(VUSBDEVICE_REPLY_BUFFER_SIZE));
            EXPECT_EQ(submission.status, -EINPROGRESS);
            const bool faulty = k == 3 && !c.faults.empty();
            const unsigned echoed = faulty ? (values[k] >> 8 | (values[k] & 0xFF) << 8) : values[k];
            if (faulty && c.faults[0].kind == Fault::Kind::TransferError) {
                EXPECT_EQ(completion.status, -EPIPE);
                EXPECT_EQ(completion.response, "");
            } else {
                EXPECT_EQ(completion.status, 0);
                EXPECT_EQ(completion.response, replyBytes(echoed));
            }
            const std::string expected = k == 3 ? c.comment : "";
            EXPECT_EQ(completion.comment.substr(0, expected.size()), expected);
            EXPECT_EQ(completion.comment.empty(), expected.empty()) << completion.comment;
            EXPECT_EQ(submission.comment, "");
        }
    }
}

// test's check and status go through the same point: the descriptors' requests, the string
// reads and the status query are all there, the failed status query marked.
TEST_F(Capture, TestRunsShowTheCheckAndTheStatusQuery)
{
    Emulator emulator;
    Firmware firmware;
    firmware.faultAt(3, {Fault::Kind::ShortReply, 2});
    emulator.addDevice(std::move(firmware));
    const Outcome outcome = run(emulator, {"test", "--count", "3", "--capture", file("run.pcapng").string(), "--json"});
    EXPECT_EQ(outcome.status, 1) << outcome.describe();
    const std::vector<Packet> packets = dissect(file("run.pcapng"));
    expectPairs(packets);
    const json document = outcome.parsedJson();
    const json& check = vusbprobe_test::check(document, "check");
    // Every request the check reports sending, then the three echoes and the status query.
    const std::size_t sent = check.at("requests").size();
    ASSERT_EQ(packets.size(), 2 * (sent + 3 + 1));
    std::set<std::string> strings;
    for (const Packet& p : packets) {
        if (p.type == 'S' && p.requestType == "0x80" && p.request == "6" && p.descriptor.starts_with("0x03"))
            strings.insert(p.descriptor);
    }
    EXPECT_GE(strings.size(), 4u) << "the languages and the three texts";
    const Packet& last = packets.back();
    EXPECT_EQ(last.type, 'C');
    EXPECT_EQ(last.response, "0100");
    EXPECT_EQ(last.comment, "status: fail: too short return: 2 bytes instead of at least 8");
    for (std::size_t k = 0; k + 1 < packets.size(); ++k)
        EXPECT_EQ(packets[k].comment, "") << k;
}

// Under --all each board is an interface of its own, named by its port, with its own packets;
// a board whose process is killed keeps what it had recorded.
TEST_F(Capture, EveryBoardOfARunWithAllIsAnInterface)
{
    const struct {
        const char* name;
        bool killBoard;
    } cases[] = {{"two boards", false}, {"a board's process killed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Emulator emulator;
        for (int board = 0; board < 2; ++board) {
            emulator.addDevice(Firmware());
            emulator.setLatency(board, 200us);
        }
        const std::string capture = file("all.pcapng").string();
        // A run that goes on until the second board's process is killed and the run is stopped.
        Running running = start(emulator, {"echo", "--all", "--expect", "2", "--count", c.killBoard ? "10000000" : "20",
                                           "--capture", capture, "--json"});
        if (c.killBoard) {
            ASSERT_TRUE(running.waitUntil([&] {
                return echoValues(emulator.events(), 1).size() >= 10 && running.catches(SIGTERM);
            })) << running.finish().describe();
            ASSERT_TRUE(killProcessHolding(emulator.node(1)));
            running.signal(SIGTERM);
        }
        const Outcome outcome = running.finish();
        EXPECT_EQ(outcome.status, c.killBoard ? 128 + SIGTERM : 0) << outcome.describe();
        // The echo requests the second board got.
        const std::size_t received = echoValues(emulator.events(), 1).size();
        const std::vector<Packet> packets = dissect(capture);
        expectPairs(packets, c.killBoard);
        std::map<int, std::size_t> perInterface;
        for (const Packet& p : packets) {
            ++perInterface[p.interface];
            EXPECT_EQ(p.interfaceName, "1-" + std::to_string(p.interface + 1));
            EXPECT_EQ(p.address, std::stoi(emulator.node(p.interface).substr(17)));
        }
        ASSERT_EQ(perInterface.size(), 2u);
        const json document = outcome.parsedJson();
        EXPECT_EQ(perInterface[0], 2 * vusbprobe_test::check(document, "echo", 0).at("exchanges").get<std::size_t>());
        if (!c.killBoard) {
            EXPECT_EQ(perInterface[1], 40u);
            continue;
        }
        // Every exchange the killed board got, but for the packet its process may have been
        // writing when it was killed.
        EXPECT_GE(perInterface[1], 2 * received - 2);
        EXPECT_LE(perInterface[1], 2 * received + 1);
        EXPECT_NE(document.at("devices").at(1).at("not_run").get<std::string>().find("killed by SIGKILL"),
                  std::string::npos);
    }
}

// The capture is written however the run ends, and what it holds is whole: an interrupted run's
// exchanges each with their completion, a board that came back from a recovery at its new
// address, nothing at all for a run that found no board.
TEST_F(Capture, EveryEndingWritesAWholeCapture)
{
    const struct {
        const char* name;
        int boards;
        std::vector<std::string> command;
        bool interrupt;
        int status;
    } cases[] = {
        {"a signal", 1, {"echo", "--count", "10000000", "--wait", "10"}, true, 143},
        {"a signal under --all",
         2,
         {"echo", "--all", "--expect", "2", "--count", "10000000", "--wait", "10"},
         true,
         143},
        {"a recovery", 1, {"echo", "--count", "30", "--keep-going", "--recover", "reset", "--wait", "20"}, false, 0},
        {"no board", 0, {"echo"}, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Emulator emulator;
        for (int board = 0; board < c.boards; ++board) {
            emulator.addDevice(Firmware());
            emulator.setLatency(board, 200us);
        }
        const std::string recovered = c.boards ? emulator.node(0) : "";
        if (std::string(c.name) == "a recovery")
            emulator.vanishAt(0, 10, 200ms);
        const std::string capture = file("run.pcapng").string();
        std::vector<std::string> arguments = c.command;
        arguments.insert(arguments.end(), {"--capture", capture, "--json"});
        Running running = start(emulator, arguments);
        // Once the runner catches the signal and every board has begun exchanges.
        if (c.interrupt) {
            ASSERT_TRUE(running.waitUntil([&] {
                const std::vector<Event> events = emulator.events();
                for (int board = 0; board < c.boards; ++board) {
                    if (echoValues(events, board).size() < 2)
                        return false;
                }
                return running.catches(SIGTERM);
            })) << running.finish().describe();
            running.signal(SIGTERM);
        }
        const Outcome outcome = running.finish();
        EXPECT_EQ(outcome.status, c.status) << outcome.describe();
        const json document = outcome.parsedJson();
        const std::vector<Packet> packets = dissect(capture);
        expectPairs(packets);
        std::set<int> interfaces;
        for (const Packet& p : packets)
            interfaces.insert(p.interface);
        EXPECT_EQ(interfaces.size(), static_cast<std::size_t>(c.boards));
        const auto exchanges = echoExchanges(packets);
        std::size_t made = 0;
        for (const json& device : document.at("devices"))
            made += vusbprobe_test::check({{"devices", {device}}}, "echo").at("exchanges").get<std::size_t>();
        if (std::string(c.name) != "a recovery") {
            EXPECT_EQ(exchanges.size(), made);
            EXPECT_EQ(packets.size(), 2 * made);
            continue;
        }
        // The board's exchanges before it went at its first address, the one it went in failed as
        // the kernel fails it, and every one answered after it at the new address. Between them,
        // a recovery that found the board still there for a moment may have lost more exchanges.
        ASSERT_GE(exchanges.size(), 31u);
        const int before = std::stoi(recovered.substr(17)), after = std::stoi(emulator.node(0).substr(17));
        EXPECT_NE(before, after);
        for (std::size_t k = 0; k < exchanges.size(); ++k) {
            const auto& [submission, completion] = exchanges[k];
            if (k < 10 || completion.status == 0) {
                EXPECT_EQ(submission.address, k < 10 ? before : after) << "exchange " << k;
            }
            if (k != 10) {
                EXPECT_TRUE(completion.status == 0 || completion.status == -ENODEV) << "exchange " << k;
            }
        }
        EXPECT_EQ(exchanges[10].second.status, -ESHUTDOWN);
        EXPECT_EQ(std::count_if(exchanges.begin(), exchanges.end(), [](const auto& e) { return e.second.status == 0; }),
                  30);
    }
}

// --capture is a report like the others: a file that cannot be written, or one another report
// writes too, is a bad command line found before any board is touched.
TEST_F(Capture, ACaptureThatCannotBeWrittenIsABadCommandLine)
{
    const struct {
        const char* name;
        std::vector<std::string> options;
        const char* message;
    } cases[] = {
        {"a directory", {"--capture", "."}, "vusbprobe: cannot write the capture .: Is a directory\n"},
        {"the JUnit report's file",
         {"--capture", "same", "--junit", "same"},
         "vusbprobe: --junit and --capture both write to same\n"},
        {"no directory",
         {"--capture", "missing/c.pcapng"},
         "vusbprobe: cannot write the capture missing/c.pcapng: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Emulator emulator;
        emulator.addDevice(Firmware());
        std::vector<std::string> arguments = {"test"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const Outcome outcome = run(emulator, arguments);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.err, c.message);
        EXPECT_TRUE(emulator.requests(0).empty());
    }
}

// A board whose transfers cannot all be recorded (here a file size limit, as a full disk) leaves
// no capture: the old file stays, and a run that passed ends with status 5, as for any report
// that cannot be written; the other reports are written all the same.
TEST_F(Capture, ABoardThatCannotRecordLeavesNoCapture)
{
    for (const std::vector<std::string>& all : {std::vector<std::string>{}, {"--all"}}) {
        SCOPED_TRACE(all.empty() ? "one board" : "--all");
        Emulator emulator;
        emulator.addDevice(Firmware());
        const std::string capture = file("run.pcapng").string();
        std::ofstream(capture) << "old capture";
        std::vector<std::string> arguments = {"echo", "--count", "5", "--capture", capture, "--json"};
        arguments.insert(arguments.end(), all.begin(), all.end());
        const Outcome outcome =
            run(emulator, arguments, {.wrapper = {"env", "--ignore-signal=XFSZ", "prlimit", "--fsize=100000"}});
        EXPECT_EQ(outcome.status, 5);
        EXPECT_EQ(outcome.err, "vusbprobe: cannot write the capture " + capture + ": the transfers of " +
                                   emulator.node(0) + " could not all be recorded: File too large\n");
        EXPECT_EQ(readFile(capture), "old capture");
        EXPECT_EQ(outcome.parsedJson().at("result"), "pass");
    }
}

} // namespace
