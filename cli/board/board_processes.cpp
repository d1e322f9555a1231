// SPDX-License-Identifier: MIT
#include "board/board_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "exit_status.h"
#include "interruption.h"
#include "progress.h"
#include "reports/capture.h"
#include "reports/report_file.h"
#include "result_codec.h"
#include "texts.h"

namespace vusbprobe {

namespace {

// Takes the whole progress reports, "DONE PART\n" each, out of `text`, and reads the last.
bool takeLastReport(std::string& text, unsigned long long& done, double& part)
{
    const std::size_t end = text.rfind('\n');
    if (end == std::string::npos)
        return false;
    const std::size_t previous = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    const std::size_t start = previous == std::string::npos ? 0 : previous + 1;
    const bool read = std::sscanf(text.c_str() + start, "%llu %lf", &done, &part) == 2;
    text.erase(0, end + 1);
    return read;
}

// Reads every board's result until each process has closed its pipe, and sends a signal that
// asks the run to stop on to the boards' process group, from here rather than from the handler:
// a look every tenth of a second is soon enough. A board's progress pipe, when there is one,
// gives its line of `progress`, "DONE PART" a report.
std::vector<std::string> readResults(const std::vector<int>& pipes, const std::vector<int>& progressPipes,
                                     Progress& progress, pid_t group)
{
    constexpr int LOOK_EVERY_MS = 100;
    const std::size_t n = pipes.size();
    std::vector<std::string> results(n);
    std::vector<std::string> reports(n);
    std::vector<pollfd> open;
    for (const int fd : pipes)
        open.push_back({fd, POLLIN, 0});
    for (const int fd : progressPipes)
        open.push_back({fd, POLLIN, 0});
    bool forwarded = false;
    for (std::size_t left = n; left > 0;) {
        if (const int signal = stopSignal(); signal && !forwarded) {
            kill(-group, signal);
            forwarded = true;
        }
        if (poll(open.data(), open.size(), LOOK_EVERY_MS) < 0 && errno != EINTR)
            throw StatusError(EXIT_HOST, std::string("cannot read the boards' results: ") + std::strerror(errno));
        for (std::size_t k = 0; k < open.size(); ++k) {
            if (open[k].fd < 0 || !open[k].revents)
                continue;
            char buffer[65536];
            const ssize_t got = read(open[k].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got > 0 && k < n) {
                results[k].append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got > 0) {
                reports[k - n].append(buffer, static_cast<std::size_t>(got));
                unsigned long long done = 0;
                double part = 0;
                if (takeLastReport(reports[k - n], done, part))
                    progress.update(done, part, k - n);
                continue;
            }
            open[k].fd = -1;
            if (k < n)
                --left;
        }
    }
    return results;
}

// The result of a board whose process ended without sending one.
BoardResult withoutResult(const vusbdevice_found& device, int status)
{
    BoardResult result;
    if (WIFSIGNALED(status)) {
        result.notRun = device.node + ": its process was killed by " + signalName(WTERMSIG(status));
        result.untested = 128 + WTERMSIG(status);
    } else {
        result.notRun = device.node + ": its process ended with status " + std::to_string(WEXITSTATUS(status)) +
                        " and no result";
        result.untested = EXIT_HOST;
    }
    return result;
}

struct Board {
    pid_t pid = -1;
    int result = -1;    // the read end of its pipe
    int progress = -1;  // the read end of its progress pipe, -1 without one
};

// The board's process: opens and locks its board, runs the plan, sends the report, and ends
// without running any of the parent's destructors (the files it shares with the parent stay as
// they are).
[[noreturn]] void runBoard(vusbdevice_found device, Plan plan, const PrepareBoard& prepare, IntervalLines& lines,
                           int out, int progress, pid_t parent)
{
    stopOnSignalsInBoard(parent);
    if (progress >= 0)
        plan.echoSettings.progress = [progress](std::uint64_t done, double part) {
            char report[64];
            const int length = std::snprintf(report, sizeof report, "%llu %.4f\n",
                                             static_cast<unsigned long long>(done), part);
            // A report the parent is too slow for is dropped (the pipe does not block): the
            // next one says more.
            if (write(progress, report, static_cast<std::size_t>(length)) < 0)
                return;
        };
    int status = EXIT_PASSED;
    try {
        BoardReport report;
        if (std::optional<OpenDevice> board = openBoard(device)) {
            if (prepare)
                prepare(plan, *board);
            report.result = runDeviceRecorded(board->found(), board->handle(), plan);
        } else {
            report.result.notRun = whyNotTestDevice(device);
            report.result.untested = EXIT_NOT_ALLOWED;
        }
        report.linesError = lines.writeError();
        if (writeAll(out, encodeBoardReport(report)) != 0)
            status = EXIT_HOST;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vusbprobe: %s: %s\n", device.node.c_str(), error.what());
        status = EXIT_HOST;
    }
    std::fflush(nullptr);
    _exit(status);
}

[[noreturn]] void cannotStart(const std::vector<Board>& started, pid_t group)
{
    const int error = errno;
    if (group != 0)
        kill(-group, SIGKILL);
    for (const Board& board : started) {
        if (board.pid > 0)
            while (waitpid(board.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    throw StatusError(EXIT_HOST, std::string("cannot start the boards' runs: ") + std::strerror(error));
}

} // namespace

std::vector<DeviceResult> runInBoardProcesses(const std::vector<vusbdevice_found>& devices,
                                              const std::vector<Plan>& plans, const PrepareBoard& prepare,
                                              IntervalLines& lines, bool showProgress)
{
    const std::size_t n = devices.size();
    std::vector<Board> boards(n);
    std::vector<std::string> labels;
    for (const vusbdevice_found& device : devices)
        labels.push_back(device.port.empty() ? device.node : "port " + printable(device.port));
    Progress progress(labels);
    showProgress = showProgress && progress.onTerminal();
    pid_t group = 0;
    const pid_t parent = getpid();
    // Nothing buffered may be written twice, once by a child.
    std::cout.flush();
    std::fflush(nullptr);
    for (std::size_t k = 0; k < n; ++k) {
        int ends[2];
        int progressEnds[2] = {-1, -1};
        if (pipe2(ends, O_CLOEXEC) != 0)
            cannotStart(boards, group);
        if (showProgress && pipe2(progressEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
            close(ends[0]);
            close(ends[1]);
            cannotStart(boards, group);
        }
        const pid_t pid = fork();
        if (pid < 0) {
            for (const int fd : {ends[0], ends[1], progressEnds[0], progressEnds[1]})
                if (fd >= 0)
                    close(fd);
            cannotStart(boards, group);
        }
        if (pid == 0) {
            close(ends[0]);
            if (showProgress)
                close(progressEnds[0]);
            for (std::size_t other = 0; other < k; ++other) {
                close(boards[other].result);
                if (showProgress)
                    close(boards[other].progress);
            }
            // Their own process group, which the parent sends a signal on to; a terminal's
            // signal reaches the parent alone.
            setpgid(0, group);
            runBoard(devices[k], plans[k], prepare, lines, ends[1], progressEnds[1], parent);
        }
        close(ends[1]);
        if (showProgress)
            close(progressEnds[1]);
        setpgid(pid, group);
        if (group == 0)
            group = pid;
        boards[k] = {pid, ends[0], progressEnds[0]};
    }

    std::vector<int> pipes, progressPipes;
    for (const Board& board : boards) {
        pipes.push_back(board.result);
        if (showProgress)
            progressPipes.push_back(board.progress);
    }
    const std::vector<std::string> received = readResults(pipes, progressPipes, progress, group);
    progress.clear();
    std::vector<DeviceResult> results;
    for (std::size_t k = 0; k < n; ++k) {
        close(boards[k].result);
        if (showProgress)
            close(boards[k].progress);
        int status = 0;
        while (waitpid(boards[k].pid, &status, 0) < 0 && errno == EINTR) {
        }
        DeviceResult result;
        if (const std::optional<BoardReport> report = decodeBoardReport(received[k])) {
            static_cast<BoardResult&>(result) = report->result;
            if (report->linesError)
                lines.noteWriteError(report->linesError);
        } else {
            static_cast<BoardResult&>(result) = withoutResult(devices[k], status);
        }
        result.device = devices[k];
        result.seed = plans[k].echoSettings.seed;
        results.push_back(std::move(result));
    }
    return results;
}

} // namespace vusbprobe
