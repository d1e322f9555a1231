// SPDX-License-Identifier: MIT
#include "interval_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "json_text.h"
#include "report_verdicts.h"
#include "texts.h"

namespace vusbprobe {

namespace {

using json = nlohmann::ordered_json;

// Rounds to one decimal: 1234.56 becomes 12345.6, then 12346, then 1234.6.
double tenths(double value)
{
    return std::round(value * 10) / 10;
}

} // namespace

IntervalLines::IntervalLines(bool toStandardError, const std::string& jsonLines)
    : toStandardError_(toStandardError), path_(jsonLines)
{
    if (path_.empty())
        return;
    // A stream that a dashboard follows while the run goes on, so written in place; a symlink
    // is refused rather than followed.
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    // On success the stream owns the descriptor. If only fdopen() fails, the descriptor is still
    // open and must be closed here, since no destructor runs for an object whose constructor
    // throws.
    if (fd < 0 || !(file_ = fdopen(fd, "w"))) {
        // Saved first, because close() may change errno before the message is made.
        const int error = errno;
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("cannot write --json-lines " + printable(path_) + ": " + std::strerror(error));
    }
}

// Closes the stream when finish() was not reached, as after an exception; finish() clears file_,
// so it is not closed twice.
IntervalLines::~IntervalLines()
{
    if (file_)
        std::fclose(file_);
}

void IntervalLines::start(const json& header)
{
    if (!file_)
        return;
    // Put in before the header's keys: ordered_json keeps the order of insertion, so "type" leads
    // the line.
    json first = {{"type", "start"}};
    first.update(header);
    const std::lock_guard lock(mutex_);
    writeLine(first);
}

std::function<void(const EchoInterval&)> IntervalLines::forDevice(const vusbdevice_found& device)
{
    // The device is copied but this object is not, so it must outlive every function returned
    // here.
    return [this, device](const EchoInterval& interval) { write(device, interval); };
}

void IntervalLines::write(const vusbdevice_found& device, const EchoInterval& interval)
{
    // Held over both outputs, so that the lines of concurrent callers do not mix.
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
    if (file_) {
        writeLine({{"type", "interval"},
                   {"node", device.node},
                   {"port", device.port.empty() ? json(nullptr) : json(utf8FromLatin1(device.port))},
                   {"start_s", interval.startSeconds},
                   {"seconds", interval.seconds},
                   {"exchanges", interval.exchanges},
                   {"failures", interval.failures},
                   {"rate_per_s", tenths(interval.ratePerSecond())},
                   {"latency_us",
                    {{"p50", microseconds(interval.p50)},
                     {"p99", microseconds(interval.p99)},
                     {"max", microseconds(interval.max)}}}});
    }
}

// The caller holds mutex_ and has checked file_. A failure does not stop the run: the first errno
// is kept, and finish() throws it.
void IntervalLines::writeLine(const json& object)
{
    // Each line whole and flushed, so that a reader never sees half an object.
    const std::string line = jsonText(object) + '\n';
    if ((std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) && !writeError_)
        writeError_ = errno;
}

int IntervalLines::writeError()
{
    const std::lock_guard lock(mutex_);
    return writeError_;
}

// Takes in an error met outside writeLine(); an earlier one is kept, as the likelier cause.
void IntervalLines::noteWriteError(int error)
{
    const std::lock_guard lock(mutex_);
    if (!writeError_)
        writeError_ = error;
}

// Call this when no more intervals can come, as the stream is closed after the lock is released.
void IntervalLines::finish(const json& report)
{
    if (!file_)
        return;
    json last = {{"type", "final"}};
    last.update(report);
    {
        const std::lock_guard lock(mutex_);
        writeLine(last);
    }
    // fclose() can still report a failed write, so its result counts too.
    const int closed = std::fclose(file_);
    if (closed != 0 && !writeError_)
        writeError_ = errno;
    // Cleared before the throw, so that the destructor leaves the closed stream alone and a second
    // finish() returns at once.
    file_ = nullptr;
    if (writeError_)
        throw std::runtime_error("cannot write --json-lines " + printable(path_) + ": " + std::strerror(writeError_));
}

} // namespace vusbprobe
