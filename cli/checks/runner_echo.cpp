// SPDX-License-Identifier: MIT
// The echo run: CMD_ECHO with values drawn from a seed, each reply checked and timed.
#include "checks/runner_echo.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include "interruption.h"
#include "texts.h"

namespace vusbprobe {

std::string EchoFailure::verdict() const
{
    const auto number = static_cast<unsigned long long>(exchange);
    switch (fault) {
    case VUSBDEVICE_ECHO_SHORT_REPLY:
        return (received < 0 ? "USB error: " + error + "; " : std::string()) +
               format("only %d bytes received in exchange %llu, value sent = 0x%x", received, number, value);
    case VUSBDEVICE_ECHO_WRONG_COMMAND:
        return format("received wrong command 0x%x instead of 0x%x in exchange %llu, value sent = 0x%x", reply[0],
                      CMD_ECHO, number, value);
    case VUSBDEVICE_ECHO_WRONG_RETURN:
        return format("received wrong return 0x%x instead of 0x0 in exchange %llu, value sent = 0x%x", reply[1],
                      number, value);
    case VUSBDEVICE_ECHO_WRONG_VALUE:
        return format("received 0x%x instead of 0x%x in exchange %llu", vusbdevice_echo_value(reply), value, number);
    }
    return "no failure";
}

std::uint32_t deviceSeed(std::uint32_t seed, unsigned k)
{
    // Steps of the golden ratio in 32 bits: distinct for every k, far apart for neighbours.
    return seed + k * 0x9E3779B9u;
}

namespace {

// A board that left the bus: the kernel fails the transfer it left in with ESHUTDOWN, and every
// later one with ENODEV.
bool boardGone(int received)
{
    return received == -ENODEV || received == -ESHUTDOWN;
}

// Counts one bad exchange; false when the run must end.
bool noteFailure(EchoResult& result, std::uint64_t exchange, unsigned value, int received, int fault,
                 const unsigned char* reply, std::uint64_t transfer)
{
    ++result.failures;
    FailureCounts& counts = result.failuresByKind;
    if (received < 0)
        ++counts.transferErrors[-received];
    else if (fault == VUSBDEVICE_ECHO_SHORT_REPLY)
        ++counts.shortReplies;
    else if (fault == VUSBDEVICE_ECHO_WRONG_COMMAND)
        ++counts.wrongCommands;
    else if (fault == VUSBDEVICE_ECHO_WRONG_RETURN)
        ++counts.wrongReturns;
    else
        ++counts.wrongValues;
    if (!result.firstFailure) {
        EchoFailure failure{exchange, value, received, fault, {}, received < 0 ? transferErrorText(received) : "",
                            transfer};
        if (received > 0)
            std::copy_n(reply, std::min(received, VUSBDEVICE_ECHO_REPLY_MIN), failure.reply);
        result.firstFailure = failure;
    }
    result.deviceGone = boardGone(received);
    return result.keepGoing && !result.deviceGone;
}

// CLOCK_MONOTONIC in nanoseconds, read directly: the run reads it twice per exchange.
std::uint64_t monotonicNanoseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// One exchange: the value sent, the reply's length or error, what is wrong with it, and the clock
// around the transfer.
struct Exchange {
    unsigned value = 0;
    int received = 0;
    int fault = VUSBDEVICE_ECHO_OK;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
};

using ReplyBuffer = unsigned char[VUSBDEVICE_REPLY_BUFFER_SIZE];

// The run's common path, kept apart so that its few values stay in registers: makes exchanges until
// one that did not go well, ends at or after `stopAt`, is the `limit`th (limit > 0) or came with a
// stop signal, and returns that one for the caller to take over. Those before it went well: each
// is timed into `latency` and counted in `exchanges`.
[[gnu::noinline]] Exchange goodExchangesThenOne(usb_dev_handle* handle, EchoValues& values, ReplyBuffer& reply,
                                                LatencyHistogram& latency, std::uint64_t limit, std::uint64_t stopAt,
                                                std::uint64_t& exchanges)
{
    for (std::uint64_t left = limit;; --left) {
        const unsigned value = values.next();
        const std::uint64_t before = monotonicNanoseconds();
        const int received = vusbdevice_vendor_request(handle, CMD_ECHO, value, reply, sizeof reply);
        const std::uint64_t after = monotonicNanoseconds();
        const int fault = vusbdevice_check_echo(received, reply, value);
        if (fault != VUSBDEVICE_ECHO_OK || left == 1 || after >= stopAt || stopSignal()) {
            exchanges += limit - left;
            return {value, received, fault, before, after};
        }
        latency.record(after - before);
    }
}

} // namespace

EchoResult runEcho(usb_dev_handle* handle, const EchoSettings& settings)
{
    constexpr std::uint64_t PROGRESS_EVERY = 64;
    EchoResult result;
    result.durationSeconds = settings.durationSeconds;
    result.count = settings.durationSeconds ? 0 : settings.count;
    result.keepGoing = settings.keepGoing;
    const auto duration = static_cast<std::uint64_t>(settings.durationSeconds.value_or(0) * 1e9);
    const auto intervalLength =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(settings.intervalSeconds.value_or(0) * 1e9));
    EchoValues values(settings.seed);
    ReplyBuffer reply;

    // Locals, so that the loop reads nothing back from memory the histogram writes.
    const bool timed = settings.durationSeconds.has_value();
    const bool cut = settings.intervalSeconds.has_value();
    const std::uint64_t count = timed ? UINT64_MAX : settings.count;
    const bool showProgress = static_cast<bool>(settings.progress);
    const std::uint64_t start = monotonicNanoseconds();
    const std::uint64_t deadline = timed ? start + duration : UINT64_MAX;
    std::uint64_t after = start;
    // Exchanges sent, which number them, and those of them lost to a recovery.
    std::uint64_t exchanges = 0, lost = 0;

    // The interval under way: its latencies go to the run's histogram when it ends. The loop's
    // counters are passed in rather than captured, so that they can stay in registers.
    const auto latency = std::make_unique<LatencyHistogram>();
    LatencyHistogram& intervalLatency = *latency;
    std::uint64_t intervalStart = start, intervalEnd = cut ? start + intervalLength : UINT64_MAX;
    std::uint64_t intervalMade = 0, intervalFailures = 0;
    std::uint64_t stopAt = std::min(deadline, intervalEnd);
    const auto endInterval = [&](std::uint64_t made, std::uint64_t end) {
        if (cut && made > intervalMade) {
            const EchoInterval interval{static_cast<double>(intervalStart - start) / 1e9,
                                        static_cast<double>(end - intervalStart) / 1e9,
                                        made - intervalMade,
                                        result.failures - intervalFailures,
                                        intervalLatency.quantile(0.5),
                                        intervalLatency.quantile(0.99),
                                        intervalLatency.max()};
            result.intervals.push_back(interval);
            if (settings.onInterval)
                settings.onInterval(interval);
        }
        result.latency.merge(intervalLatency);
        intervalLatency = LatencyHistogram();
        intervalStart = end;
        intervalMade = made;
        intervalFailures = result.failures;
    };

    // With a recovery, timed-out exchanges are held until the next one tells whether they were a
    // hang, which the recovery takes, or failures.
    struct Held {
        std::uint64_t exchange;
        unsigned value;
        int received;
        std::uint64_t nanoseconds;
        std::uint64_t transfer;
    };
    const bool recovering = static_cast<bool>(settings.recover);
    std::vector<Held> held;
    const auto releaseHeld = [&] {
        bool going = true;
        for (const Held& h : held) {
            intervalLatency.record(h.nanoseconds);
            going =
                noteFailure(result, h.exchange, h.value, h.received, VUSBDEVICE_ECHO_SHORT_REPLY, reply, h.transfer) &&
                going;
        }
        held.clear();
        return going;
    };

    // In rounds, with the progress shown between them, so that an exchange tests only what ends
    // the run or the interval.
    for (bool going = true; going && exchanges - lost < count;) {
        const std::uint64_t roundEnd = std::min(count, exchanges - lost + PROGRESS_EVERY);
        while (exchanges - lost < roundEnd) {
            // While timed-out exchanges are held, the next one must be looked at on its own.
            const std::uint64_t limit = held.empty() ? roundEnd - (exchanges - lost) : 1;
            const Exchange made =
                goodExchangesThenOne(handle, values, reply, intervalLatency, limit, stopAt, exchanges);
            const auto [value, received, fault, before, madeAfter] = made;
            after = madeAfter;
            bool stops = false;
            if (recovering && (received == -ETIMEDOUT || boardGone(received))) {
                held.push_back({exchanges, value, received, after - before, vusbdevice_transfers_made()});
                if (boardGone(received) || held.size() >= RECOVER_AFTER_TIMEOUTS) {
                    Recovery recovery;
                    recovery.exchange = held.front().exchange;
                    recovery.lostExchanges = held.size();
                    recovery.gone = boardGone(received);
                    lost += held.size();
                    held.clear();
                    usb_dev_handle* const back = settings.recover(recovery);
                    result.recoveries.push_back(recovery);
                    stops = back == nullptr;
                    handle = back;
                    after = monotonicNanoseconds();
                    // A recovery that a signal cut short is the run's interruption.
                    if (stops && stopSignal())
                        result.stopSignal = stopSignal();
                }
            } else {
                stops = !releaseHeld() ||
                        (fault != VUSBDEVICE_ECHO_OK &&
                         !noteFailure(result, exchanges, value, received, fault, reply, vusbdevice_transfers_made()));
                intervalLatency.record(after - before);
            }
            ++exchanges;
            // A signal ends the run after the exchange under way, unless that was its last.
            const int signal = stopSignal();
            if (signal && !stops && exchanges - lost < count && after < deadline) {
                result.stopSignal = signal;
                going = false;
                break;
            }
            if (stops || after >= stopAt) {
                going = !stops && after < deadline;
                break;
            }
        }
        // Timed-out exchanges still held belong to the interval they happened in: it lasts until
        // the exchange that tells a hang from failures.
        if (going && after >= intervalEnd && held.empty()) {
            endInterval(exchanges - lost, after);
            // A stall that outlasted whole intervals ends with the one it is in.
            while (intervalEnd <= after)
                intervalEnd += intervalLength;
            stopAt = std::min(deadline, intervalEnd);
        }
        if (showProgress) {
            const double part = timed ? static_cast<double>(after - start) / static_cast<double>(duration)
                                      : static_cast<double>(exchanges - lost) / static_cast<double>(count);
            settings.progress(exchanges - lost, part);
        }
    }
    releaseHeld();
    endInterval(exchanges - lost, after);
    result.exchanges = exchanges - lost;
    result.seconds = static_cast<double>(after - start) / 1e9;
    if (showProgress)
        settings.progress(exchanges - lost, 1.0);
    return result;
}

} // namespace vusbprobe
