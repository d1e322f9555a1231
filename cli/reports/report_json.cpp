// SPDX-License-Identifier: MIT
// The JSON outputs, for programs: every figure under a stable name, device texts as UTF-8.
#include "reports/report_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "board/instance.h"
#include "board/selection.h"
#include "checks/rule_catalogue.h"
#include "interruption.h"
#include "reports/report_verdicts.h"
#include "texts.h"

namespace vusbprobe {

namespace {

using json = nlohmann::ordered_json;

// The document as text, `indent` as for dump() (-1 for one line). Bytes that are not UTF-8
// become U+FFFD instead of an exception, and the C1 controls U+0080 to U+009F are escaped as
// \u0080 to \u009f, as the writer escapes C0 ones: nothing raw can reach a terminal through it.
std::string jsonText(const json& document, int indent = -1)
{
    // The `false` leaves characters beyond ASCII as UTF-8 instead of escaping them, which is why
    // C1 controls are still there as two bytes for the loop below to find.
    const std::string text = document.dump(indent, ' ', false, json::error_handler_t::replace);
    // The writer's output is UTF-8, in which C2 80 to C2 9F are U+0080 to U+009F and can only
    // stand inside a string.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Zero after the last byte: it is outside the range tested below, so the end of the text
        // needs no case of its own.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (static_cast<unsigned char>(text[i]) == 0xC2 && next >= 0x80 && next < 0xA0) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", next);
            out += escape;
            // Skips the second byte of the pair, which the escape already stands for.
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Rounds to one decimal, halves away from zero: 1234.56 becomes 12345.6, then 12346, then 1234.6.
double tenths(double value)
{
    return std::round(value * 10) / 10;
}

// A JSON line: "type" first, then the fields of `object`.
std::string line(const char* type, const json& object)
{
    // An ordered_json keeps the order of insertion, so starting from "type" puts it first. A
    // "type" field in `object` would replace its value.
    json typed = {{"type", type}};
    typed.update(object);
    // Without an indent the writer puts no newline between fields, and it escapes those inside
    // strings, so the result is a single line.
    return jsonText(typed);
}

// A rule's entry grows with its outcome: one that passed has only the four common fields, one that
// did not run adds "detail", and one that failed adds "detail" and the "bytes" it was judged on.
json checkJson(const CheckResult& check)
{
    json rules = json::array();
    for (const Rule& rule : check.rules) {
        rules.push_back({{"name", rule.name},
                         {"result", ruleResult(check, rule)},
                         {"section", rule.section},
                         {"severity", severityName(rule.warning ? Severity::Warn : Severity::Fail)}});
        if (!rule.ran)
            rules.back().update({{"detail", rule.detail}});
        else if (!rule.passed)
            rules.back().update({{"detail", rule.detail}, {"bytes", hexBytes(rule.bytes)}});
    }
    json requests = json::array();
    for (const SentRequest& r : check.requests)
        requests.push_back({{"bmRequestType", r.requestType},
                            {"bRequest", r.request},
                            {"wValue", r.value},
                            {"wIndex", r.index},
                            {"wLength", r.length},
                            {"result", r.result}});
    return {{"name", "check"}, {"result", passFail(check.passed())}, {"rules", rules}, {"requests", requests}};
}

// "new_node" and "error" exclude each other: back() decides which one is filled and which is null.
// Seconds are rounded to the millisecond, so 1.23456 is written as 1.235.
json recoveriesJson(const EchoResult& echo)
{
    json list = json::array();
    for (const Recovery& r : echo.recoveries)
        list.push_back({{"method", r.method},
                        {"exchange", r.exchange},
                        {"lost_exchanges", r.lostExchanges},
                        {"cause", r.gone ? "gone" : "timeouts"},
                        {"old_node", r.oldNode},
                        {"new_node", r.back() ? json(r.newNode) : json(nullptr)},
                        {"seconds", std::round(r.seconds * 1000) / 1000},
                        {"error", r.back() ? json(nullptr) : json(r.error)}});
    return list;
}

json echoJson(const EchoResult& echo)
{
    // Made an object from the start, so that a run without transfer errors gives {} and not null.
    json transferErrors = json::object();
    for (const auto& [error, n] : echo.failuresByKind.transferErrors)
        transferErrors[errnoName(error)] = n;
    const FailureCounts& counts = echo.failuresByKind;
    const json byKind = {{"transfer_error", transferErrors}, {"short_reply", counts.shortReplies},
                         {"wrong_command", counts.wrongCommands}, {"wrong_return", counts.wrongReturns},
                         {"wrong_value", counts.wrongValues}};
    // Stays null when no exchange was made, so that a reader does not take missing latencies for
    // zeros.
    json latency = nullptr;
    if (echo.exchanges > 0) {
        const Timing t = timing(echo);
        latency = {{"min", t.min}, {"p50", t.p50}, {"p99", t.p99}, {"max", t.max}};
    }
    json first = nullptr;
    // "received" is written as it is, but the reply's bytes are cut to the range 0 to
    // VUSBDEVICE_ECHO_REPLY_MIN. A negative count, say -110, gives an empty range instead of an
    // end before the start, and a count above the limit shows only the first
    // VUSBDEVICE_ECHO_REPLY_MIN bytes.
    if (echo.firstFailure) {
        const EchoFailure& f = *echo.firstFailure;
        first = {{"exchange", f.exchange}, {"value", f.value}, {"received", f.received},
                 {"reply", hexBytes({f.reply, f.reply + std::max(0, std::min(f.received, VUSBDEVICE_ECHO_REPLY_MIN))})},
                 {"error", f.error.empty() ? json(nullptr) : json(f.error)}, {"verdict", f.verdict()}};
    }
    // A run is bounded by a count or by a duration: with durationSeconds set, "count" is null and
    // "duration_s" has the value, otherwise the reverse. "exchanges" tells how many were made in
    // either case.
    return {{"name", "echo"},
            {"result", echoResult(echo)},
            {"count", echo.durationSeconds ? json(nullptr) : json(echo.count)},
            {"duration_s", echo.durationSeconds ? json(*echo.durationSeconds) : json(nullptr)},
            {"keep_going", echo.keepGoing},
            {"exchanges", echo.exchanges},
            {"lost_exchanges", echo.lostExchanges()},
            {"failures", echo.failures},
            {"first_failure", first},
            {"failures_by_kind", byKind},
            {"device_gone", echo.deviceGone},
            {"seconds", echo.seconds},
            {"rate_per_s", tenths(echo.ratePerSecond())},
            {"latency_us", latency},
            {"recoveries", recoveriesJson(echo)}};
}

// Where the board is, for a lab's power switch, and which instance of it this is.
json placeJson(const vusbdevice_found& device)
{
    double speed = 0;
    const char* end = device.speed.data() + device.speed.size();
    // The number must take up the whole text: "480" and "1.5" are known speeds, while "unknown" or
    // "480x" gives null. from_chars does not depend on the locale, so the decimal point is read
    // the same everywhere.
    const bool known = !device.speed.empty() && std::from_chars(device.speed.data(), end, speed).ptr == end;
    // Both arms of each choice are made json because the conditional operator needs one common
    // type.
    return {{"hub", device.hub.empty() ? json(nullptr) : json(utf8FromLatin1(device.hub))},
            {"hub_port", device.hub_port > 0 ? json(device.hub_port) : json(nullptr)},
            {"speed_mbit_s", known ? json(speed) : json(nullptr)},
            {"instance", instanceOf(device)}};
}

// "state" and "jiffies" are there in both cases, null after a failure; "error" is added only then.
json statusJson(const StatusResult& status)
{
    json check = {{"name", "status"}, {"result", passFail(status.passed)}};
    if (status.passed)
        check.update({{"state", status.state}, {"jiffies", status.jiffies}});
    else
        check.update({{"state", nullptr}, {"jiffies", nullptr}, {"error", status.error}});
    return check;
}

// The fields that a run's report and the `list` output share. A board without a port gets null,
// while an empty manufacturer, product or serial stays an empty string.
json deviceJson(const vusbdevice_found& device)
{
    return {{"node", device.node},
            {"bus", device.bus},
            {"address", device.address},
            {"port", device.port.empty() ? json(nullptr) : json(utf8FromLatin1(device.port))},
            {"manufacturer", utf8FromLatin1(device.manufacturer)},
            {"product", utf8FromLatin1(device.product)},
            {"serial", utf8FromLatin1(device.serial)}};
}

// Raised when a field of the JSON reports changes its meaning or goes; new fields leave it.
constexpr int JSON_FORMAT_VERSION = 1;

json reportHeader(std::chrono::system_clock::time_point started)
{
    // The part of the time below a second: 1700000000042 ms since the epoch leaves 42, which is
    // written as ".042Z" after the timestamp.
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count() % 1000;
    return {{"format_version", JSON_FORMAT_VERSION},
            {"version", VUSBPROBE_VERSION},
            {"host", hostName()},
            {"started", utcTimestamp(started) + format(".%03dZ", static_cast<int>(milliseconds))}};
}

// Each board lists only the checks that have a result, in the order check, echo, status, so a
// reader should find them by "name" and not by position. "not_run", "error" and "signal" are
// present in every report, null when there is nothing to tell.
json runJson(const RunResult& run, const std::string& error)
{
    json devices = json::array();
    for (const DeviceResult& device : run.devices) {
        json checks = json::array();
        if (device.check)
            checks.push_back(checkJson(*device.check));
        if (device.echo)
            checks.push_back(echoJson(*device.echo));
        if (device.status)
            checks.push_back(statusJson(*device.status));
        json entry = deviceJson(device.device);
        entry["seed"] = device.seed;
        entry["checks"] = checks;
        entry["not_run"] = device.notRun.empty() ? json(nullptr) : json(device.notRun);
        devices.push_back(entry);
    }
    json document = reportHeader(run.started);
    document.update({{"result", runResult(run, error)}, {"seed", run.seed}, {"devices", devices}});
    document["error"] = error.empty() ? json(nullptr) : json(error);
    document["signal"] = run.stopSignal ? json(signalName(run.stopSignal)) : json(nullptr);
    return document;
}

} // namespace

// Wraps the report so that RunJson can hold it through a pointer to a type defined only here.
struct RunJson::Document {
    json report;
};

// The report is built once, here, so document() and finalLine() give the same figures, and later
// changes to `run` do not show in them.
RunJson::RunJson(const RunResult& run, const std::string& error)
    : document_(std::make_unique<Document>(Document{runJson(run, error)}))
{
}

// Defaulted here and not in the class, because the unique_ptr needs the complete Document to
// delete it.
RunJson::~RunJson() = default;

std::string RunJson::document() const
{
    return jsonText(document_->report, 2);
}

std::string RunJson::finalLine() const
{
    return line("final", document_->report);
}

// Uses the same header as the run's report, so given the same `started` the first and the final
// line agree on it.
std::string startLine(std::chrono::system_clock::time_point started)
{
    return line("start", reportHeader(started));
}

// Only the rate is rounded; the times and latencies keep their full precision. "node" and "port"
// tell the boards' lines apart in the shared file.
std::string intervalLine(const vusbdevice_found& device, const EchoInterval& interval)
{
    return line("interval", {{"node", device.node},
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

std::string listJson(const std::vector<vusbdevice_found>& devices)
{
    json list = json::array();
    for (const vusbdevice_found& device : devices) {
        json entry = deviceJson(device);
        entry.update(placeJson(device));
        // Devices that failed the identification are listed too, with the reason; for a test
        // device "reason" is null.
        const bool testDevice = device.result == VUSBDEVICE_OK;
        entry["test_device"] = testDevice;
        entry["reason"] = testDevice ? json(nullptr) : json(whyNotTestDevice(device));
        // Looked up while the list is made, so it tells who held the board at that moment and
        // reserves nothing.
        const std::string holder = lockHolder(lockPlace(device.port, device.node));
        entry["held_by"] = holder.empty() ? json(nullptr) : json(utf8FromLatin1(holder));
        list.push_back(entry);
    }
    return jsonText({{"devices", list}}, 2);
}

std::string rulesJson()
{
    json rules = json::array();
    for (const RuleEntry& rule : ruleCatalogue())
        rules.push_back({{"name", rule.name}, {"section", rule.section}, {"severity", severityName(rule.severity)}});
    return jsonText({{"rules", rules}}, 2);
}

std::string restartJson(const RestartOutcome& outcome)
{
    // Turns an empty text into null, so that a reader can test for a missing port, node or error
    // without comparing strings.
    const auto orNull = [](const std::string& text) { return text.empty() ? json(nullptr) : json(text); };
    return jsonText({{"command", outcome.command},
                     {"result", resultWord(outcome.status)},
                     {"port", orNull(utf8FromLatin1(outcome.port))},
                     {"old_node", orNull(outcome.oldNode)},
                     {"new_node", orNull(outcome.newNode)},
                     {"seconds", std::round(outcome.seconds * 1000) / 1000},
                     {"error", orNull(outcome.error)}},
                    2);
}

} // namespace vusbprobe
