// SPDX-License-Identifier: MIT
// The JSON outputs, for programs: every figure under a stable name, device texts as UTF-8.
#include "reports/report.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "board/instance.h"
#include "board/selection.h"
#include "checks/rule_catalogue.h"
#include "interruption.h"
#include "reports/report_verdicts.h"
#include "texts.h"

namespace vusbprobe {

namespace {

using json = nlohmann::ordered_json;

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
    json transferErrors = json::object();
    for (const auto& [error, n] : echo.failuresByKind.transferErrors)
        transferErrors[errnoName(error)] = n;
    const FailureCounts& counts = echo.failuresByKind;
    const json byKind = {{"transfer_error", transferErrors}, {"short_reply", counts.shortReplies},
                         {"wrong_command", counts.wrongCommands}, {"wrong_return", counts.wrongReturns},
                         {"wrong_value", counts.wrongValues}};
    json latency = nullptr;
    if (echo.exchanges > 0) {
        const Timing t = timing(echo);
        latency = {{"min", t.min}, {"p50", t.p50}, {"p99", t.p99}, {"max", t.max}};
    }
    json first = nullptr;
    if (echo.firstFailure) {
        const EchoFailure& f = *echo.firstFailure;
        first = {{"exchange", f.exchange}, {"value", f.value}, {"received", f.received},
                 {"reply", hexBytes({f.reply, f.reply + std::max(0, std::min(f.received, VUSBDEVICE_ECHO_REPLY_MIN))})},
                 {"error", f.error.empty() ? json(nullptr) : json(f.error)}, {"verdict", f.verdict()}};
    }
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
            {"rate_per_s", std::round(echo.ratePerSecond() * 10) / 10},
            {"latency_us", latency},
            {"recoveries", recoveriesJson(echo)}};
}

// Where the board is, for a lab's power switch, and which instance of it this is.
json placeJson(const vusbdevice_found& device)
{
    double speed = 0;
    const char* end = device.speed.data() + device.speed.size();
    const bool known = !device.speed.empty() && std::from_chars(device.speed.data(), end, speed).ptr == end;
    return {{"hub", device.hub.empty() ? json(nullptr) : json(utf8FromLatin1(device.hub))},
            {"hub_port", device.hub_port > 0 ? json(device.hub_port) : json(nullptr)},
            {"speed_mbit_s", known ? json(speed) : json(nullptr)},
            {"instance", instanceOf(device)}};
}

json statusJson(const StatusResult& status)
{
    json check = {{"name", "status"}, {"result", passFail(status.passed)}};
    if (status.passed)
        check.update({{"state", status.state}, {"jiffies", status.jiffies}});
    else
        check.update({{"state", nullptr}, {"jiffies", nullptr}, {"error", status.error}});
    return check;
}

} // namespace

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
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count() % 1000;
    return {{"format_version", JSON_FORMAT_VERSION},
            {"version", VUSBPROBE_VERSION},
            {"host", hostName()},
            {"started", utcTimestamp(started) + format(".%03dZ", static_cast<int>(milliseconds))}};
}

json toJson(const RunResult& run, const std::string& error)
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

json listJson(const std::vector<vusbdevice_found>& devices)
{
    json list = json::array();
    for (const vusbdevice_found& device : devices) {
        json entry = deviceJson(device);
        entry.update(placeJson(device));
        const bool testDevice = device.result == VUSBDEVICE_OK;
        entry["test_device"] = testDevice;
        entry["reason"] = testDevice ? json(nullptr) : json(whyNotTestDevice(device));
        const std::string holder = lockHolder(lockPlace(device.port, device.node));
        entry["held_by"] = holder.empty() ? json(nullptr) : json(utf8FromLatin1(holder));
        list.push_back(entry);
    }
    return {{"devices", list}};
}

json rulesJson()
{
    json rules = json::array();
    for (const RuleEntry& rule : ruleCatalogue())
        rules.push_back({{"name", rule.name}, {"section", rule.section}, {"severity", severityName(rule.severity)}});
    return {{"rules", rules}};
}

} // namespace vusbprobe
