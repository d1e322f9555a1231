// SPDX-License-Identifier: MIT
#include "run_reports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <iostream>
#include <stdexcept>

#include "interruption.h"
#include "json_text.h"
#include "report.h"
#include "report_metrics.h"
#include "report_plot.h"
#include "texts.h"

namespace vusbprobe {

namespace {

// An empty path gives an empty optional, which commit() later takes as nothing to do. A path that
// cannot be prepared throws, so it ends the constructor.
std::optional<ReportFile> prepare(const std::string& path, const std::string& what)
{
    if (path.empty())
        return std::nullopt;
    std::string why;
    std::optional<ReportFile> file = ReportFile::prepare(path, why);
    if (!file)
        throw std::invalid_argument("cannot write the " + what + " " + path + ": " + why);
    return file;
}

// True also for a report that was not asked for. `content` is called only when there is a file, so
// a report nobody wants is not built and the callbacks may dereference their file.
bool commit(std::optional<ReportFile>& file, const std::string& what, const std::function<std::string()>& content)
{
    std::string why;
    if (!file || file->commit(content(), why))
        return true;
    std::cerr << "vusbprobe: cannot write the " << what << " " << printable(file->path()) << ": " << why << '\n';
    return false;
}

// The JSON lines' file is opened at once, as the report files are prepared.
IntervalLines openLines(const ReportRequest& request)
try {
    return IntervalLines(request.intervalLines, request.jsonLines);
} catch (const std::runtime_error& error) {
    // Turned into the same exception type prepare() throws, so the constructor's caller handles
    // one kind of error for every file.
    throw std::invalid_argument(error.what());
}

// What a report file held before this run, for the counters that go on from it: a regular file
// only, never through a symlink; empty when there is none.
std::string earlierContent(const std::string& path)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; O_NOFOLLOW
    // makes it fail on a symlink, which then counts as no earlier content.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return "";
    std::string content;
    struct stat status {};
    // The type is asked of the open descriptor, not of the path, so what is tested is what is
    // read.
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
    : request_(request),
      junit_(prepare(request.junit, "JUnit report")),
      metrics_(prepare(request.metrics, "metrics")),
      plot_(prepare(request.plot, "plot")),
      lines_(openLines(request))
{
    // Registered only once every file and the JSON lines are prepared: an exception from the
    // initializers above skips this body and the destructor.
    for (const std::optional<ReportFile>* file : {&junit_, &metrics_, &plot_}) {
        if (*file)
            removeOnSecondSignal((*file)->temporaryPath().c_str());
    }
}

RunReports::~RunReports()
{
    // Runs before the members are destroyed, so the signal handling lets go of the files while
    // they still exist.
    forgetFiles();
}

void RunReports::start(const RunResult& run)
{
    lines_.start(reportHeader(run.started));
}

bool RunReports::write(const RunResult& run, const std::string& error)
{
    // With text output and an error, standard output stays empty.
    if (request_.json)
        std::cout << jsonText(toJson(run, error), 2) << '\n';
    else if (error.empty())
        writeText(run, std::cout);
    bool written = commit(junit_, "JUnit report", [&] { return junitReport(run, error, request_.checks); });
    // commit() stands to the left of && here and below: the other way round, one failed file would
    // keep the next from being written.
    written = commit(metrics_, "metrics",
                     [&] {
                         // The old content is read while the new one is being built, before
                         // commit() puts the new text in its place.
                         return metricsText(run, error, {request_.command, request_.selector, std::time(nullptr)},
                                            earlierContent(metrics_->path()));
                     }) &&
              written;
    written = commit(plot_, "plot", [&] { return plotSvg(run, request_.command); }) && written;
    // The lines end with the whole run's result; a failure here lowers the return value like that
    // of any file.
    try {
        lines_.finish(toJson(run, error));
    } catch (const std::runtime_error& failure) {
        std::cerr << "vusbprobe: " << failure.what() << '\n';
        written = false;
    }
    return written;
}

} // namespace vusbprobe
