// SPDX-License-Identifier: MIT
#include "runner.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "selection.h"
#include "texts.h"

namespace vusbprobe {

namespace {

// The window's reply buffer: a reply longer than the layout still fits.
constexpr int REPLY_BUFFER_SIZE = 34;
constexpr int DESCRIPTOR_TIMEOUT_MS = 1000;
// The largest length the single byte bLength can state, so one request fetches any string
// descriptor whole.
constexpr int DESCRIPTOR_BUFFER_SIZE = 255;

// A descriptor as the device returned it: the bytes, the transfer's result and its error text.
struct Descriptor {
    unsigned char bytes[DESCRIPTOR_BUFFER_SIZE] = {};
    int received = 0;
    std::string error;
};

Descriptor getDescriptor(usb_dev_handle* handle, int type, int index, int language, int length)
{
    Descriptor descriptor;
    // wValue holds the type in its high byte and the index in its low one: string 2 is (3 << 8) |
    // 2 = 0x0302. wIndex carries the language, 0 for the device descriptor and for the language
    // list.
    descriptor.received = usb_control_msg(handle, USB_ENDPOINT_IN, USB_REQ_GET_DESCRIPTOR, (type << 8) | index,
                                          language, reinterpret_cast<char*>(descriptor.bytes), length,
                                          DESCRIPTOR_TIMEOUT_MS);
    if (descriptor.received < 0)
        descriptor.error = transferErrorText(descriptor.received);
    return descriptor;
}

// Adds the rules of one descriptor: a failed transfer is one failed rule "NAME.read".
class RuleSet {
public:
    // Keeps a copy of only the bytes that arrived, so size() is the received count, and 0 after a
    // failed transfer. `result` is held by reference and must outlive the rule set.
    RuleSet(const std::string& prefix, const unsigned char* bytes, int received, CheckResult& result)
        : prefix_(prefix), bytes_(bytes, bytes + (received > 0 ? received : 0)), result_(result)
    {
    }
    void add(const char* name, bool passed, const std::string& detail)
    {
        // A passed rule carries neither detail nor bytes, so callers may format the failure text
        // unconditionally. The fields not named here keep their defaults, among them `ran` as
        // true.
        result_.rules.push_back({prefix_ + "." + name, passed, passed ? std::string() : detail,
                                 passed ? std::vector<unsigned char>() : bytes_});
    }
    // Adds a rule only on failure. Callers return when it is false, so an unreadable descriptor
    // gives one failed rule and not one for each field.
    bool readable(int received, const std::string& error)
    {
        if (received < 0)
            add("read", false, error);
        return received >= 0;
    }
    int size() const { return static_cast<int>(bytes_.size()); }
    // Not range checked: `i` must be below size(), which callers ensure first.
    unsigned byte(int i) const { return bytes_[static_cast<std::size_t>(i)]; }

private:
    std::string prefix_;
    std::vector<unsigned char> bytes_;
    CheckResult& result_;
};

// The rules every string descriptor obeys; true when bLength and the byte count allow reading
// its units.
bool checkStringHeader(RuleSet& rules)
{
    const int n = rules.size();
    // Without both header bytes the rules below would read past the copy, so this failure ends the
    // checks of the descriptor.
    if (n < 2) {
        rules.add("bLength", false, format("%d bytes returned, fewer than the 2 of the header", n));
        return false;
    }
    const unsigned length = rules.byte(0);
    rules.add("bLength_even", length % 2 == 0, format("bLength %u is odd", length));
    rules.add("bDescriptorType", rules.byte(1) == USB_DT_STRING,
              format("bDescriptorType %u instead of 3", rules.byte(1)));
    // A wrong bLength does not stop the caller from reading units. With bLength 10 and 8 bytes
    // returned this rule fails, and the callers then walk only the 8 bytes, the smaller of the
    // two.
    rules.add("bLength_matches", static_cast<int>(length) == n,
              format("bLength %u but %d bytes returned", length, n));
    return true;
}

} // namespace

std::string EchoFailure::verdict() const
{
    const auto number = static_cast<unsigned long long>(exchange);
    // `fault` alone picks the text. A failed transfer falls under the short reply case, where the
    // library's error is put in front.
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

std::string transferErrorText(int result)
{
    char buffer[128];
    // This strerror_r returns the text's address, which need not be `buffer`, so the return value
    // is used. `result` is a negative errno and is negated for it.
    return std::string("error sending control message: ") + strerror_r(-result, buffer, sizeof buffer);
}

// Device 0 runs with the seed itself. The product and the sum wrap modulo 2^32: seed 1 and k = 2
// give 1 + 0x3C6EF372 = 0x3C6EF373.
std::uint32_t deviceSeed(std::uint32_t seed, unsigned k)
{
    // Steps of the golden ratio in 32 bits: distinct for every k, far apart for neighbours.
    return seed + k * 0x9E3779B9u;
}

namespace {

// Counts one bad exchange; false when the run must end.
bool noteFailure(EchoResult& result, std::uint64_t exchange, unsigned value, int received, int fault,
                 const unsigned char* reply)
{
    ++result.failures;
    FailureCounts& counts = result.failuresByKind;
    // Tested before `fault`, so a failed transfer is counted under its errno and not as a short
    // reply. Each bad exchange raises one counter, so the kinds add up to `failures`.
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
    // Later failures are only counted; the details stay those of the first.
    if (!result.firstFailure) {
        EchoFailure failure{exchange, value, received, fault, {}, received < 0 ? transferErrorText(received) : ""};
        // The copy is bounded both by what arrived and by the size of failure.reply, since the
        // window may return more. Bytes that did not arrive stay 0.
        if (received > 0)
            std::copy_n(reply, std::min(received, VUSBDEVICE_ECHO_REPLY_MIN), failure.reply);
        result.firstFailure = failure;
    }
    // Only ENODEV counts as gone here. It overrides keepGoing, because every further exchange
    // would fail the same way.
    result.deviceGone = received == -ENODEV;
    return result.keepGoing && !result.deviceGone;
}

} // namespace

// CLOCK_MONOTONIC in nanoseconds, read directly: the run reads it twice per exchange.
std::uint64_t monotonicNanoseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Sends echo requests one at a time until the count is made, the deadline has passed or
// noteFailure() says stop. Latencies gather in an interval's histogram and reach the result
// through endInterval(), which is therefore called after the loop as well, with or without
// intervals. The deadline is tested after an exchange, so a timed run overshoots it by the rest of
// the last one.
EchoResult runEcho(usb_dev_handle* handle, const EchoSettings& settings)
{
    constexpr std::uint64_t PROGRESS_EVERY = 64;
    EchoResult result;
    result.durationSeconds = settings.durationSeconds;
    result.count = settings.durationSeconds ? 0 : settings.count;
    result.keepGoing = settings.keepGoing;
    const auto duration = static_cast<std::uint64_t>(settings.durationSeconds.value_or(0) * 1e9);
    // At least 1 ns: with a length of 0 the loop that moves intervalEnd past `after` would never
    // end.
    const auto intervalLength =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(settings.intervalSeconds.value_or(0) * 1e9));
    EchoValues values(settings.seed);
    // Not cleared between exchanges, so after a short reply only the first `received` bytes belong
    // to the current one.
    unsigned char reply[REPLY_BUFFER_SIZE];

    // Locals, so that the loop reads nothing back from memory the histogram writes.
    const bool timed = settings.durationSeconds.has_value();
    const bool cut = settings.intervalSeconds.has_value();
    // A timed run has no limit by count and a counted run no deadline; UINT64_MAX stands for the
    // missing limit, so the loop needs no separate cases.
    const std::uint64_t count = timed ? UINT64_MAX : settings.count;
    const bool showProgress = static_cast<bool>(settings.progress);
    const std::uint64_t start = monotonicNanoseconds();
    const std::uint64_t deadline = timed ? start + duration : UINT64_MAX;
    // The end of the latest exchange. It is also the run's clock for intervals and progress, which
    // saves further clock reads.
    std::uint64_t after = start;
    std::uint64_t exchanges = 0;

    // The interval under way: its latencies go to the run's histogram when it ends.
    auto latency = std::make_unique<LatencyHistogram>();
    std::uint64_t intervalStart = start, intervalEnd = cut ? start + intervalLength : UINT64_MAX;
    std::uint64_t intervalExchanges = 0, intervalFailures = 0;
    // The nearer of the two limits, so that each exchange makes one comparison; which of them was
    // reached is sorted out afterwards.
    std::uint64_t stopAt = std::min(deadline, intervalEnd);
    const auto endInterval = [&] {
        // Skips an interval without exchanges, as when a counted run makes its last exchange just
        // as an interval ends: the loop has closed that interval already, and the call after it
        // finds nothing new.
        if (cut && exchanges > intervalExchanges) {
            const EchoInterval interval{static_cast<double>(intervalStart - start) / 1e9,
                                        static_cast<double>(after - intervalStart) / 1e9,
                                        exchanges - intervalExchanges,
                                        result.failures - intervalFailures,
                                        latency->quantile(0.5),
                                        latency->quantile(0.99),
                                        latency->max()};
            result.intervals.push_back(interval);
            if (settings.onInterval)
                settings.onInterval(interval);
        }
        // Outside the condition, since this is the only way latencies reach the run's histogram,
        // also when no intervals were asked for.
        result.latency.merge(*latency);
        *latency = LatencyHistogram();
        // The next interval begins where the last exchange ended, so intervals join without gaps
        // and the time spent in onInterval falls into the next one. The counters are remembered as
        // totals, and an interval's own figures are differences from them.
        intervalStart = after;
        intervalExchanges = exchanges;
        intervalFailures = result.failures;
    };

    // In rounds, with the progress shown between them, so that an exchange tests only what ends
    // the run or the interval.
    for (bool going = true; going && exchanges < count;) {
        // With a count of 100 the rounds end at 64 and 100. A round cut short by an interval's end
        // is followed by one counted from there.
        const std::uint64_t roundEnd = std::min(count, exchanges + PROGRESS_EVERY);
        while (exchanges < roundEnd) {
            const unsigned value = values.next();
            // Nothing but the request stands between the two clock reads, so that checking and
            // recording do not enter the latency.
            const std::uint64_t before = monotonicNanoseconds();
            const int received = vusbdevice_vendor_request(handle, CMD_ECHO, value, reply, sizeof reply);
            after = monotonicNanoseconds();
            // Recorded before the reply is judged, so failed exchanges and timeouts are part of
            // the latencies too.
            latency->record(after - before);
            const int fault = vusbdevice_check_echo(received, reply, value);
            const bool stops =
                fault != VUSBDEVICE_ECHO_OK && !noteFailure(result, exchanges, value, received, fault, reply);
            // Comes after noteFailure(), which needs the number counted from 0, and before the
            // test below, so that the exchange that ends the run is counted as made.
            ++exchanges;
            if (stops || after >= stopAt) {
                // An interval's end leaves the round but not the run: `going` stays true unless a
                // failure stops it or the deadline has passed. In those cases the interval is
                // closed after the loop.
                going = !stops && after < deadline;
                break;
            }
        }
        if (going && after >= intervalEnd) {
            endInterval();
            // A stall that outlasted whole intervals ends with the one it is in.
            while (intervalEnd <= after)
                intervalEnd += intervalLength;
            // With intervals of 1 s and a deadline of 2.5 s, stopAt is 1 s, then 2 s, then 2.5 s,
            // and the last interval is the shorter one.
            stopAt = std::min(deadline, intervalEnd);
        }
        if (showProgress) {
            // The part of a timed run can pass 1, because the last exchange may end after the
            // deadline.
            const double part = timed ? static_cast<double>(after - start) / static_cast<double>(duration)
                                      : static_cast<double>(exchanges) / static_cast<double>(count);
            settings.progress(exchanges, part);
        }
    }
    endInterval();
    result.exchanges = exchanges;
    // Measured to the end of the last exchange, so work done after it does not lower the rate; 0
    // when no exchange was made.
    result.seconds = static_cast<double>(after - start) / 1e9;
    if (showProgress)
        settings.progress(exchanges, 1.0);
    return result;
}

// The reply's fields are read only once its length is known to cover them. On any failure `state`
// and `jiffies` stay 0 and `error` says why.
StatusResult readStatus(usb_dev_handle* handle)
{
    StatusResult result;
    unsigned char reply[REPLY_BUFFER_SIZE] = {};
    result.received = vusbdevice_vendor_request(handle, CMD_STATUS, 0, reply, sizeof reply);
    if (result.received < 0) {
        result.error = "USB error: " + transferErrorText(result.received);
    } else if (result.received < VUSBDEVICE_STATUS_REPLY_MIN) {
        result.error = format("too short return: %d bytes instead of at least %d", result.received,
                              VUSBDEVICE_STATUS_REPLY_MIN);
    } else {
        result.passed = true;
        result.state = reply[2];
        result.jiffies = vusbdevice_status_jiffies(reply);
    }
    return result;
}

void checkDeviceDescriptor(const unsigned char* bytes, int received, const std::string& error, CheckResult& result)
{
    RuleSet rules("device", bytes, received, result);
    if (!rules.readable(received, error))
        return;
    const int n = rules.size();
    // -1 stands for a byte that did not arrive. No valid value equals it, so a short reply fails
    // the rules for its missing fields instead of reading past the end.
    auto field = [&](int offset) { return offset < n ? static_cast<int>(rules.byte(offset)) : -1; };
    const std::string missing = format(" (only %d bytes returned)", n);
    // For a reply of 8 bytes, found(17) gives "none (only 8 bytes returned)", while a byte that is
    // there gives its decimal value.
    auto found = [&](int offset) { return offset < n ? format("%d", field(offset)) : "none" + missing; };

    rules.add("bLength", field(0) == USB_DT_DEVICE_SIZE, "bLength " + found(0) + " instead of 18");
    rules.add("bDescriptorType", field(1) == USB_DT_DEVICE, "bDescriptorType " + found(1) + " instead of 1");
    const int packet = field(7);
    rules.add("bMaxPacketSize0", packet == 8 || packet == 16 || packet == 32 || packet == 64,
              "bMaxPacketSize0 " + found(7) + ", not one of 8, 16, 32, 64");
    // Both a value of 0 and a missing byte, -1, fail this.
    rules.add("bNumConfigurations", field(17) > 0, "bNumConfigurations " + found(17) + ", none to configure");
}

void checkLanguages(const unsigned char* bytes, int received, const std::string& error, CheckResult& result)
{
    RuleSet rules("string0", bytes, received, result);
    if (!rules.readable(received, error))
        return;
    const int n = rules.size();
    // A failure here does not end the checks: a reply of 2 or 3 bytes still has a header to judge,
    // and the loop below then finds no unit.
    rules.add("size", n >= 4, format("%d bytes returned, fewer than the 4 of one language", n));
    if (!checkStringHeader(rules))
        return;
    bool english = false;
    // Takes whole units only, within both the received bytes and bLength. The reply 04 03 09 04
    // has one unit at offset 2: 0x09 | 0x04 << 8 = 0x0409, which passes.
    for (int i = 2; i + 1 < std::min<int>(n, rules.byte(0)); i += 2)
        english = english || (rules.byte(i) | rules.byte(i + 1) << 8) == VUSBDEVICE_LANGID;
    rules.add("langid", english, "0x0409 is not among the languages");
}

void checkString(const std::string& which, const unsigned char* bytes, int received, const std::string& error,
                 CheckResult& result)
{
    RuleSet rules(which, bytes, received, result);
    // The order matters: after a failed read there are no bytes, and checkStringHeader() would add
    // a second failure for the same cause.
    if (!rules.readable(received, error) || !checkStringHeader(rules))
        return;
    // Cannot clash with the rule of this name in checkStringHeader(), which is added only when
    // that function returns false.
    rules.add("bLength", rules.byte(0) >= 2, format("bLength %u, shorter than the header", rules.byte(0)));

    // Strict UTF-16LE over the units both bLength and the byte count hold.
    const int end = std::min<int>(rules.size(), rules.byte(0));
    std::string surrogate, nul;
    // Ends at the first surrogate error, since units after it can no longer be paired reliably. A
    // zero unit does not end it; the first one is remembered.
    for (int i = 2; i + 1 < end && surrogate.empty(); i += 2) {
        const unsigned unit = rules.byte(i) | rules.byte(i + 1) << 8;
        // Units are numbered from 0 after the 2 header bytes: offset 2 is unit 0, offset 6 is unit
        // 2.
        const int number = i / 2 - 1;
        if (unit == 0 && nul.empty())
            nul = format("unit %d is 0x0000", number);
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            surrogate = format("unit %d is a low surrogate 0x%04x without a high one before it", number, unit);
        } else if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate that is the last whole unit gets 0 as its successor, which is no
            // low surrogate, so it is reported like any other unpaired one.
            const unsigned after = i + 3 < end ? rules.byte(i + 2) | rules.byte(i + 3) << 8 : 0;
            if (after < 0xDC00 || after > 0xDFFF)
                surrogate = format("unit %d is a high surrogate 0x%04x without a low one after it", number, unit);
            // Steps over the low half, which would otherwise be reported as lacking a high one.
            // For 3D D8 00 DE at offset 2, 0xD83D pairs with 0xDE00 and the loop goes on at offset
            // 6.
            i += 2;
        }
    }
    rules.add("utf16", surrogate.empty(), surrogate);
    rules.add("no_nul", nul.empty(), nul);
}

// Reads the device descriptor, the language list and then up to three strings. A failed read adds
// its rule and the checks go on, so one run shows everything that is wrong.
CheckResult checkDescriptors(usb_dev_handle* handle)
{
    CheckResult result;
    const Descriptor device = getDescriptor(handle, USB_DT_DEVICE, 0, 0, USB_DT_DEVICE_SIZE);
    checkDeviceDescriptor(device.bytes, device.received, device.error, result);
    const Descriptor languages = getDescriptor(handle, USB_DT_STRING, 0, 0, DESCRIPTOR_BUFFER_SIZE);
    checkLanguages(languages.bytes, languages.received, languages.error, result);

    // The indexes as this read of the device descriptor gave them, else libusb's record.
    const usb_device_descriptor& known = usb_device(handle)->descriptor;
    const struct {
        const char* name;
        int offset;
        int fallback;
    } strings[] = {{"manufacturer", 14, known.iManufacturer}, {"product", 15, known.iProduct},
                   {"serial", 16, known.iSerialNumber}};
    for (const auto& string : strings) {
        // Decided for each field: a reply of 15 bytes gives the manufacturer's index at offset 14,
        // while product and serial, at 15 and 16, come from the record.
        const int index = device.received > string.offset ? device.bytes[string.offset] : string.fallback;
        // Index 0 means there is no such string, and requesting it would return the language list,
        // so a failed rule such as "serial.index" is recorded instead.
        if (index == 0) {
            result.rules.push_back(
                {std::string(string.name) + ".index", false, "the device descriptor names no string", {}});
            continue;
        }
        // Asked for in this language even when checkLanguages() did not find it in the list.
        const Descriptor text =
            getDescriptor(handle, USB_DT_STRING, index, VUSBDEVICE_LANGID, DESCRIPTOR_BUFFER_SIZE);
        checkString(string.name, text.bytes, text.received, text.error, result);
    }
    return result;
}

DeviceResult runDevice(const vusbdevice_found& device, usb_dev_handle* handle, const Plan& plan)
{
    DeviceResult result;
    result.device = device;
    result.seed = plan.echoSettings.seed;
    // Runs before the identity test below, so a device that is not the test device still gets its
    // descriptors checked.
    if (plan.check)
        result.check = checkDescriptors(handle);
    // Its identity is a verdict of its own, so that `check` fails on it as `test` does.
    if (device.result != VUSBDEVICE_OK) {
        // A text here is enough to make DeviceResult::passed() false, however the descriptor check
        // went.
        result.notRun = device.node + " is not the test device: " + whyNotTestDevice(device);
        if (plan.echo || plan.status)
            result.notRun += "; echo and status not run";
        return result;
    }
    // A failed echo run does not keep the status query from being made; each fills its own result.
    if (plan.echo)
        result.echo = runEcho(handle, plan.echoSettings);
    if (plan.status)
        result.status = readStatus(handle);
    return result;
}

bool CheckResult::passed() const
{
    return failed().empty();
}

// The pointers lead into `rules`: they are valid only while this result exists and its rules are
// not changed.
std::vector<const Rule*> CheckResult::failed() const
{
    std::vector<const Rule*> failures;
    for (const Rule& rule : rules) {
        if (!rule.passed)
            failures.push_back(&rule);
    }
    return failures;
}

bool DeviceResult::passed() const
{
    // A check that was not run is an empty optional and does not count against the device.
    return notRun.empty() && (!check || check->passed()) && (!echo || echo->passed()) &&
           (!status || status->passed);
}

bool RunResult::passed() const
{
    for (const DeviceResult& device : devices) {
        if (!device.passed())
            return false;
    }
    return true;
}

} // namespace vusbprobe
