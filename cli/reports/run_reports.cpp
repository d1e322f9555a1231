// SPDX-License-Identifier: MIT
#include "reports/run_reports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "exit_status.h"
#include "interruption.h"
#include "reports/report.h"
#include "reports/report_json.h"
#include "reports/report_metrics.h"
#include "reports/report_plot.h"
#include "texts.h"

namespace vusbprobe {

namespace {

// The report options and their files, in the order they are prepared.
std::vector<std::pair<const char*, const std::string*>> reportFiles(const ReportRequest& request)
{
    return {{"--junit", &request.junit},
            {"--metrics", &request.metrics},
            {"--plot", &request.plot},
            {"--json-lines", &request.jsonLines},
            {"--capture", &request.capture}};
}

// Two reports on one file would lose one of them: refused before anything is prepared.
const ReportRequest& withDistinctFiles(const ReportRequest& request)
{
    std::map<std::string, const char*> targets;
    for (const auto& [option, path] : reportFiles(request)) {
        if (path->empty())
            continue;
        const auto [other, added] = targets.emplace(ReportFile::target(*path), option);
        if (!added)
            throw UsageError(std::string(other->second) + " and " + option + " both write to " + printable(*path));
    }
    return request;
}

std::optional<ReportFile> prepare(const std::string& path, const std::string& what,
                                  ReportFile::Kind kind = ReportFile::Kind::Report)
{
    if (path.empty())
        return std::nullopt;
    std::string why;
    std::optional<ReportFile> file = ReportFile::prepare(path, why, kind);
    const std::string failure = "cannot write " + what + " " + printable(path) + ": " + why;
    // A FIFO's wait for its reader, ended by a stop signal: the run ends as interrupted, with
    // every other report.
    if (!file && stopSignal())
        std::cerr << "vusbprobe: " << failure << '\n';
    else if (!file)
        throw UsageError(failure);
    return file;
}

bool commit(std::optional<ReportFile>& file, const std::string& what, const std::function<std::string()>& content)
{
    std::string why;
    if (!file || file->commit(content(), why))
        return true;
    std::cerr << "vusbprobe: cannot write " << what << " " << printable(file->path()) << ": " << why << '\n';
    return false;
}

// What a report file held before this run, for the counters that go on from it: a regular file
// only, never through a symlink; empty when there is none.
std::string earlierContent(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return "";
    std::string content;
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        char buffer[65536];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
            content.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return content;
}

} // namespace

RunReports::RunReports(const ReportRequest& request)
    : request_(withDistinctFiles(request)), junit_(prepare(request.junit, "the JUnit report")),
      metrics_(prepare(request.metrics, "the metrics")), plot_(prepare(request.plot, "the plot")),
      lines_(request.intervalLines, prepare(request.jsonLines, "--json-lines", ReportFile::Kind::Stream))
{
    if (std::optional<ReportFile> capture = prepare(request.capture, "the capture"))
        capture_.emplace(std::move(*capture));
    for (const std::optional<ReportFile>* file : {&junit_, &metrics_, &plot_}) {
        if (*file && !(*file)->temporaryPath().empty())
            removeOnSecondSignal((*file)->temporaryPath().c_str());
    }
    if (capture_ && !capture_->temporaryPath().empty())
        removeOnSecondSignal(capture_->temporaryPath().c_str());
}

int RunReports::captureFile(const vusbdevice_found& device)
{
    return capture_ ? capture_->boardFile(device) : -1;
}

RunReports::~RunReports()
{
    forgetFiles();
}

void RunReports::start(const RunResult& run)
{
    lines_.start([&] { return startLine(run.started); });
}

bool RunReports::write(const RunResult& run, const std::string& error)
{
    // Standard output first: a report may go there too (/dev/stdout). The JSON document is made
    // once, and only for an output that asks for it.
    std::optional<RunJson> document;
    const auto report = [&]() -> const RunJson& {
        if (!document)
            document.emplace(run, error);
        return *document;
    };
    if (request_.json) {
        writeStandardOutput(report().document() + '\n');
    } else if (error.empty()) {
        std::ostringstream text;
        writeText(run, text);
        writeStandardOutput(text.str());
    }
    bool written = commit(junit_, "the JUnit report", [&] { return junitReport(run, error, request_.checks); });
    written = commit(metrics_, "the metrics",
                     [&] {
                         return metricsText(run, error, {request_.command, request_.selector, std::time(nullptr)},
                                            earlierContent(metrics_->path()));
                     }) &&
              written;
    written = commit(plot_, "the plot", [&] { return plotSvg(run, request_.command); }) && written;
    if (std::string why; capture_ && !capture_->commit(run, why)) {
        std::cerr << "vusbprobe: cannot write the capture " << printable(capture_->path()) << ": " << why << '\n';
        written = false;
    }
    return lines_.finish([&] { return report().finalLine(); }) && written;
}

} // namespace vusbprobe
