// SPDX-License-Identifier: MIT
#include "reports/interval_lines.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>

#include "reports/report_json.h"
#include "reports/report_verdicts.h"
#include "texts.h"

namespace vusbprobe {

// Reports the figures of each echo interval while a run goes on, as text on standard error, as
// JSON lines in a file, or both. The functions from forDevice() lead to write(), which takes the
// one mutex, so that lines of different boards do not mix. start() and finish() add the first and
// last JSON lines through the same writeLine(), whose callers hold that mutex. The first write
// error drops the file and is kept until finish() reports it. path_ is copied from file_ for that
// message, so file_ must stay declared before it.
IntervalLines::IntervalLines(bool toStandardError, std::optional<ReportFile> jsonLines)
    : toStandardError_(toStandardError), file_(std::move(jsonLines)), path_(file_ ? file_->path() : "")
{
}

void IntervalLines::start(const Line& first)
{
    if (!file_)
        return;
    const std::lock_guard lock(mutex_);
    writeLine(first());
}

std::function<void(const EchoInterval&)> IntervalLines::forDevice(const vusbdevice_found& device)
{
    // The function holds its own copy of `device` but only a pointer to this object, which must
    // outlive it.
    return [this, device](const EchoInterval& interval) { write(device, interval); };
}

void IntervalLines::write(const vusbdevice_found& device, const EchoInterval& interval)
{
    const std::lock_guard lock(mutex_);
    if (toStandardError_) {
        const std::string board = device.port.empty() ? device.node : "port " + printable(device.port);
        std::fprintf(stderr,
                     "interval %s: %.2f-%.2f s, %llu exchanges, %.1f exchanges/s, latency p50 %.1f us, p99 %.1f us, "
                     "max %.1f us, %llu failures\n",
                     board.c_str(), interval.startSeconds, interval.startSeconds + interval.seconds,
                     static_cast<unsigned long long>(interval.exchanges), interval.ratePerSecond(),
                     microseconds(interval.p50), microseconds(interval.p99), microseconds(interval.max),
                     static_cast<unsigned long long>(interval.failures));
        std::fflush(stderr);
    }
    if (file_)
        writeLine(intervalLine(device, interval));
}

// Takes no lock itself: mutex_ is not recursive, so locking again here would hang.
void IntervalLines::writeLine(const std::string& line)
{
    // Each line whole, so that a reader never sees half an object; after a failure the file is
    // dropped and the first error kept.
    if (!file_)
        return;
    if (const int error = file_->write(line + '\n')) {
        if (!writeError_)
            writeError_ = error;
        file_.reset();
    }
}

int IntervalLines::writeError()
{
    const std::lock_guard lock(mutex_);
    return writeError_;
}

void IntervalLines::noteWriteError(int error)
{
    const std::lock_guard lock(mutex_);
    if (!writeError_)
        writeError_ = error;
}

bool IntervalLines::finish(const Line& last)
{
    const std::lock_guard lock(mutex_);
    if (file_)
        writeLine(last());
    std::string why;
    // The lines are already written, so commit() gets no content and only completes the file. A
    // file dropped earlier counts as closed here, and writeError_ then makes the result false.
    const bool closed = !file_ || file_->commit("", why);
    file_.reset();
    if (writeError_)
        why = std::strerror(writeError_);
    else if (closed)
        return true;
    std::cerr << "vusbprobe: cannot write --json-lines " << printable(path_) << ": " << why << '\n';
    return false;
}

} // namespace vusbprobe
