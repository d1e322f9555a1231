// SPDX-License-Identifier: MIT
#include "board_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "interruption.h"

namespace vusbprobe {

namespace {

using json = nlohmann::json;

// An empty optional becomes JSON null, so the reader can tell "no duration given" from a duration
// of 0.
json optionalNumber(const std::optional<double>& value)
{
    return value ? json(*value) : json(nullptr);
}

// The key names here are the contract with checkFromJson: a key renamed on one side makes at()
// throw on the other, and the parent then reports the board as not run.
json checkToJson(const CheckResult& check)
{
    json rules = json::array();
    for (const Rule& rule : check.rules)
        rules.push_back({{"name", rule.name}, {"passed", rule.passed}, {"detail", rule.detail}, {"bytes", rule.bytes}});
    return {{"rules", rules}, {"seconds", check.seconds}};
}

// A missing key or a value of the wrong type throws a json::exception, which runInBoardProcesses
// turns into a "not run" result instead of ending the whole run.
CheckResult checkFromJson(const json& j)
{
    CheckResult check;
    for (const json& rule : j.at("rules"))
        check.rules.push_back({rule.at("name"), rule.at("passed"), rule.at("detail"), rule.at("bytes")});
    check.seconds = j.at("seconds");
    return check;
}

// Every field written here has its counterpart in echoFromJson, so both must change together. The
// latency histogram travels as its non-empty buckets plus the two extremes, from which fromBuckets
// builds an equal one.
json echoToJson(const EchoResult& echo)
{
    // Stays null when no exchange failed; the reader then leaves firstFailure empty.
    json first = nullptr;
    if (echo.firstFailure) {
        const EchoFailure& f = *echo.firstFailure;
        first = {{"exchange", f.exchange}, {"value", f.value},     {"received", f.received},
                 {"fault", f.fault},       {"reply", std::vector<unsigned char>(std::begin(f.reply), std::end(f.reply))},
                 {"error", f.error}};
    }
    const FailureCounts& counts = echo.failuresByKind;
    // Pairs of [error, count] rather than an object, so the error keeps its JSON type and need not
    // become a text key.
    json transferErrors = json::array();
    for (const auto& [error, n] : counts.transferErrors)
        transferErrors.push_back({error, n});
    // Rows without names, to keep a long run's result small. The position is the meaning:
    // echoFromJson reads the same seven values by index, so a new one belongs at the end of both
    // lists.
    json intervals = json::array();
    for (const EchoInterval& i : echo.intervals)
        intervals.push_back({i.startSeconds, i.seconds, i.exchanges, i.failures, i.p50, i.p99, i.max});
    // By position as well, eight values in the order in which echoFromJson reads them back.
    json recoveries = json::array();
    for (const Recovery& r : echo.recoveries)
        recoveries.push_back({r.exchange, r.lostExchanges, r.gone, r.method, r.oldNode, r.newNode, r.seconds, r.error});
    return {{"count", echo.count},
            {"duration", optionalNumber(echo.durationSeconds)},
            {"keep_going", echo.keepGoing},
            {"exchanges", echo.exchanges},
            {"failures", echo.failures},
            {"first_failure", first},
            {"transfer_errors", transferErrors},
            {"short", counts.shortReplies},
            {"command", counts.wrongCommands},
            {"return", counts.wrongReturns},
            {"value", counts.wrongValues},
            {"gone", echo.deviceGone},
            {"buckets", echo.latency.buckets()},
            {"min", echo.latency.min()},
            {"max", echo.latency.max()},
            {"seconds", echo.seconds},
            {"intervals", intervals},
            {"recoveries", recoveries},
            {"signal", echo.stopSignal}};
}

EchoResult echoFromJson(const json& j)
{
    EchoResult echo;
    echo.count = j.at("count");
    // Null leaves durationSeconds empty, which is not the same as a run of 0 seconds.
    if (!j.at("duration").is_null())
        echo.durationSeconds = j.at("duration").get<double>();
    echo.keepGoing = j.at("keep_going");
    echo.exchanges = j.at("exchanges");
    echo.failures = j.at("failures");
    if (const json& f = j.at("first_failure"); !f.is_null()) {
        // The empty braces zero the reply array, so bytes that the list below does not cover are
        // 0.
        EchoFailure failure{f.at("exchange"), f.at("value"), f.at("received"), f.at("fault"), {}, f.at("error")};
        const auto reply = f.at("reply").get<std::vector<unsigned char>>();
        // Copies no more than the array holds: a longer list is cut and a shorter one leaves the
        // zeros behind it.
        std::copy_n(reply.begin(), std::min(reply.size(), sizeof failure.reply), failure.reply);
        echo.firstFailure = failure;
    }
    for (const json& pair : j.at("transfer_errors"))
        echo.failuresByKind.transferErrors[pair.at(0)] = pair.at(1);
    echo.failuresByKind.shortReplies = j.at("short");
    echo.failuresByKind.wrongCommands = j.at("command");
    echo.failuresByKind.wrongReturns = j.at("return");
    echo.failuresByKind.wrongValues = j.at("value");
    echo.deviceGone = j.at("gone");
    // The extremes are sent separately because the buckets alone give values only to within their
    // width.
    echo.latency = LatencyHistogram::fromBuckets(j.at("buckets"), j.at("min"), j.at("max"));
    echo.seconds = j.at("seconds");
    for (const json& i : j.at("intervals"))
        echo.intervals.push_back({i.at(0), i.at(1), i.at(2), i.at(3), i.at(4), i.at(5), i.at(6)});
    for (const json& r : j.at("recoveries"))
        echo.recoveries.push_back({r.at(0), r.at(1), r.at(2), r.at(3), r.at(4), r.at(5), r.at(6), r.at(7)});
    echo.stopSignal = j.at("signal");
    return echo;
}

json statusToJson(const StatusResult& status)
{
    return {{"passed", status.passed}, {"received", status.received}, {"state", status.state},
            {"jiffies", status.jiffies}, {"error", status.error}, {"seconds", status.seconds}};
}

// Braces fill the struct in its declaration order, so these values must follow that order,
// whatever the order of the keys in the JSON.
StatusResult statusFromJson(const json& j)
{
    return {j.at("passed"), j.at("received"), j.at("state"), j.at("jiffies"), j.at("error"), j.at("seconds")};
}

// Writes all of `bytes` to `fd`.
bool writeAll(int fd, const std::string& bytes)
{
    // write() may take only part of the bytes, as it can on a pipe when a signal arrives, so the
    // loop goes on from what is done.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 counts as a failure too, or the loop could spin without progress.
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads every board's result until each process has closed its pipe, and sends a signal that
// asks the run to stop on to the boards' process group, from here rather than from the handler:
// a look every tenth of a second is soon enough.
std::vector<std::string> readResults(const std::vector<int>& pipes, pid_t group)
{
    // The timeout of poll(), so a stop signal is noticed even while no board sends anything.
    constexpr int LOOK_EVERY_MS = 100;
    std::vector<std::string> results(pipes.size());
    std::vector<pollfd> open;
    for (const int fd : pipes)
        open.push_back({fd, POLLIN, 0});
    // stopSignal() keeps its value once set; without this flag every pass would send the signal to
    // the boards again.
    bool forwarded = false;
    for (std::size_t left = pipes.size(); left > 0;) {
        if (const int signal = stopSignal(); signal && !forwarded) {
            // A negative pid addresses the whole process group. The loop runs only with at least
            // one pipe, so `group` is a real group here and not 0, which would mean the parent's
            // own.
            kill(-group, signal);
            forwarded = true;
        }
        if (poll(open.data(), open.size(), LOOK_EVERY_MS) < 0 && errno != EINTR)
            throw std::runtime_error(std::string("cannot read the boards' results: ") + std::strerror(errno));
        for (std::size_t k = 0; k < open.size(); ++k) {
            // Finished pipes have fd -1, which poll() ignores. Any event leads to a read, also a
            // hang-up without data, since only the read shows whether the end has come.
            if (open[k].fd < 0 || !open[k].revents)
                continue;
            // One read per ready pipe and pass: a large result arrives in pieces, and the boards
            // take turns, so none stays blocked on a full pipe while another is drained.
            char buffer[65536];
            const ssize_t n = read(open[k].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n > 0) {
                results[k].append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            // End of the pipe or a read error: this board is done. The descriptor itself is closed
            // later, by runInBoardProcesses.
            open[k].fd = -1;
            --left;
        }
    }
    return results;
}

// How a board's process ended when it sent no result.
std::string howItEnded(int status)
{
    // waitpid() is called without options for stopped children, so a process that was not killed
    // by a signal has exited and has an exit status.
    if (WIFSIGNALED(status))
        return "its process was killed by " + signalName(WTERMSIG(status));
    return "its process ended with status " + std::to_string(WEXITSTATUS(status)) + " and no result";
}

struct Board {
    pid_t pid = -1;
    int result = -1;  // the read end of its pipe
};

// The board's process: runs the plan, sends the result, and ends without running any of the
// parent's destructors (the devices and files it shares with the parent stay as they are).
[[noreturn]] void runBoard(const OpenDevice& device, const Plan& plan, int out, pid_t parent)
{
    // Replaces the handlers inherited from the parent, whose second signal would end the process
    // at once. A stop that the parent had noted before the fork is copied with its memory, so this
    // run sees it too.
    stopOnSignalsInBoard(parent);
    int status = 0;
    try {
        const DeviceResult result = runDevice(device.found(), device.handle(), plan);
        // The result is encoded whole before the first byte is sent, so an exception in the run or
        // the encoding leaves the pipe empty.
        status = writeAll(out, encodeResult(result)) ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vusbprobe: %s: %s\n", device.found().node.c_str(), error.what());
        status = 1;
    }
    // _exit() does not flush stdio, so this must come first or buffered messages of the board are
    // lost.
    std::fflush(nullptr);
    _exit(status);
}

} // namespace

// Parts that did not run are null. Neither the device nor the seed is in the text: decodeResult
// gets the first from its caller, and runInBoardProcesses adds the second from the plan.
std::string encodeResult(const DeviceResult& result)
{
    const json j = {{"check", result.check ? checkToJson(*result.check) : json(nullptr)},
                    {"echo", result.echo ? echoToJson(*result.echo) : json(nullptr)},
                    {"status", result.status ? statusToJson(*result.status) : json(nullptr)},
                    {"not_run", result.notRun},
                    {"cannot_open", result.cannotOpen}};
    // CBOR keeps every byte of a text as it is.
    const std::vector<std::uint8_t> bytes = json::to_cbor(j);
    // The string is a container of bytes and may hold zeros, so it must be handled by its size,
    // not as a C string.
    return {bytes.begin(), bytes.end()};
}

// Empty or cut-off bytes make from_cbor throw a json::exception; that is how the caller recognises
// a board that ended without a whole result.
DeviceResult decodeResult(const std::string& bytes, const vusbdevice_found& device)
{
    const json j = json::from_cbor(bytes);
    DeviceResult result;
    result.device = device;
    if (!j.at("check").is_null())
        result.check = checkFromJson(j.at("check"));
    if (!j.at("echo").is_null())
        result.echo = echoFromJson(j.at("echo"));
    if (!j.at("status").is_null())
        result.status = statusFromJson(j.at("status"));
    result.notRun = j.at("not_run");
    result.cannotOpen = j.at("cannot_open");
    return result;
}

// Starts all processes, then reads all pipes, then collects the exit statuses. Index k means the
// same board in devices, plans, boards and results; there must be a plan for each device.
std::vector<DeviceResult> runInBoardProcesses(const Selection& selection, const std::vector<Plan>& plans)
{
    const std::size_t n = selection.devices.size();
    std::vector<Board> boards(n);
    // 0 until the first child exists, and setpgid() with group 0 makes that child the leader. If
    // the children are 501 and 502, 501 founds group 501 and 502 joins it.
    pid_t group = 0;
    // Taken before the fork, so that a child can tell whether its parent has already gone.
    const pid_t parent = getpid();
    // Nothing buffered may be written twice, once by a child.
    std::cout.flush();
    std::fflush(nullptr);
    for (std::size_t k = 0; k < n; ++k) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("cannot start the boards' runs: ") + std::strerror(errno));
        const pid_t pid = fork();
        if (pid < 0)
            throw std::runtime_error(std::string("cannot start the boards' runs: ") + std::strerror(errno));
        if (pid == 0) {
            close(ends[0]);
            for (std::size_t other = 0; other < k; ++other)
                close(boards[other].result);
            // Their own process group, which the parent sends a signal on to; a terminal's
            // signal reaches the parent alone.
            setpgid(0, group);
            // Does not return, so a child cannot go on with this loop and fork boards of its own.
            runBoard(selection.devices[k], plans[k], ends[1], parent);
        }
        // Closed before the next fork: a write end left open here, or inherited by a later child,
        // would keep readResults from seeing the end of this pipe.
        close(ends[1]);
        // Set by parent and child alike, because either may run first; the group must exist before
        // the next child joins it and before a signal is sent to it.
        setpgid(pid, group);
        if (group == 0)
            group = pid;
        boards[k] = {pid, ends[0]};
    }

    std::vector<int> pipes;
    for (const Board& board : boards)
        pipes.push_back(board.result);
    // Read before waiting: a child whose result is larger than the pipe's buffer blocks in write()
    // until someone reads, and would never exit.
    const std::vector<std::string> received = readResults(pipes, group);
    std::vector<DeviceResult> results;
    for (std::size_t k = 0; k < n; ++k) {
        const std::string& bytes = received[k];
        close(boards[k].result);
        int status = 0;
        while (waitpid(boards[k].pid, &status, 0) < 0 && errno == EINTR) {
        }
        const vusbdevice_found& device = selection.devices[k].found();
        DeviceResult result;
        // The bytes decide, not the exit status: a result that decodes is used, and the status
        // serves only to explain one that does not.
        try {
            result = decodeResult(bytes, device);
        } catch (const json::exception&) {
            result.device = device;
            result.notRun = device.node + ": " + howItEnded(status);
        }
        result.seed = plans[k].echoSettings.seed;
        results.push_back(std::move(result));
    }
    return results;
}

} // namespace vusbprobe
