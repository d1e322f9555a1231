// SPDX-License-Identifier: MIT
#include "report.h"

#include <libxml/xmlwriter.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>

#include "selection.h"
#include "texts.h"

namespace vusbprobe {

namespace {

using json = nlohmann::ordered_json;

// Turns one run's results into text, JSON and JUnit XML, and a device listing into text and JSON.
// Text and JUnit both go through verdicts(), which words each check once, so the two show the same
// sentences. JSON is built from the result fields themselves by checkJson, echoJson and
// statusJson. Latencies and the exchange rate come from timing(), or are rounded the same way, so
// the figures agree between formats. Nothing is kept between calls; only XmlWriter needs an order,
// with start and end in pairs and finish last.
const char* passFail(bool passed)
{
    return passed ? "pass" : "fail";
}

std::string ruleText(const Rule& rule)
{
    std::string text = rule.name + ": " + rule.detail;
    if (!rule.bytes.empty())
        text += " [" + hexBytes(rule.bytes) + "]";
    return text;
}

// Messages and verdicts are safe to show as they are: device texts in them went through quoted().

// One verdict per check, the same words in the text output and in JUnit.
std::string checkVerdict(const CheckResult& check)
{
    if (check.passed())
        return "pass, " + std::to_string(check.rules.size()) + " rules";
    std::string text = "fail";
    // The separator starts as a colon and becomes a semicolon after the first rule, so two failed
    // rules read "fail: a: x; b: y".
    const char* separator = ": ";
    for (const Rule* rule : check.failed()) {
        text += separator + ruleText(*rule);
        separator = "; ";
    }
    return text;
}

// The symbolic name does not depend on the locale, so it can serve as a key: EPIPE gives "EPIPE".
// A number glibc has no name for, say 9999, makes strerrorname_np return null and gives "errno
// 9999".
std::string errnoName(int error)
{
    const char* name = strerrorname_np(error);
    return name ? name : "errno " + std::to_string(error);
}

// One kind of failure with two spellings, so that the sentence shown to people can read well while
// the key stays free of spaces.
struct FailureKind {
    std::string key;   // in JSON and JUnit: "transfer_error.EPIPE", "short_reply", ...
    std::string name;  // in the verdict: "EPIPE", "short reply", ...
    std::uint64_t count;
};

// The kinds of failure that occurred, transfer errors first.
std::vector<FailureKind> failureKinds(const FailureCounts& counts)
{
    std::vector<FailureKind> kinds;
    // Each errno value is a kind of its own and is added without a test for zero, unlike the fixed
    // kinds below, which are listed on every call and dropped when their count is 0.
    for (const auto& [error, n] : counts.transferErrors)
        kinds.push_back({"transfer_error." + errnoName(error), errnoName(error), n});
    const FailureKind others[] = {{"short_reply", "short reply", counts.shortReplies},
                                  {"wrong_command", "wrong command", counts.wrongCommands},
                                  {"wrong_return", "wrong return", counts.wrongReturns},
                                  {"wrong_value", "wrong value", counts.wrongValues}};
    for (const FailureKind& kind : others) {
        if (kind.count > 0)
            kinds.push_back(kind);
    }
    return kinds;
}

// Builds the sentence in pieces. A counted run that failed might read "fail, 37 of 100 exchanges,
// seed 7: ...", and a timed one starts with "500 exchanges in 5 s". The seed is given on a pass as
// well as on a failure.
std::string echoVerdict(const EchoResult& echo, std::uint32_t seed)
{
    const std::string exchanges = std::to_string(echo.exchanges);
    const std::string done = echo.durationSeconds ? exchanges + " exchanges in " + format("%g", *echo.durationSeconds) + " s"
                                                  : exchanges + " of " + std::to_string(echo.count) + " exchanges";
    const std::string run = done + ", seed " + std::to_string(seed);
    if (echo.passed())
        return "pass, " + run;
    // A run can fail without a recorded failure, and then "cut short" stands where the first
    // failure's verdict would be.
    std::string verdict = "fail, " + run + ": " + (echo.firstFailure ? echo.firstFailure->verdict() : "cut short");
    // Totals are added only for a run that goes on after failures, for example "; 3 failures: 2
    // EPIPE, 1 short reply".
    if (echo.keepGoing) {
        verdict += "; " + std::to_string(echo.failures) + (echo.failures == 1 ? " failure" : " failures");
        const char* separator = ": ";
        for (const FailureKind& kind : failureKinds(echo.failuresByKind)) {
            verdict += separator + std::to_string(kind.count) + " " + kind.name;
            separator = ", ";
        }
    }
    if (echo.deviceGone)
        verdict += "; the device is gone";
    return verdict;
}

// Latencies in microseconds with one decimal, as the outputs give them.
double microseconds(std::uint64_t nanoseconds)
{
    // Integer arithmetic rounds to the nearest tenth before the division to double: 1234 ns
    // becomes 1284 / 100 = 12, so 1.2, and 1250 ns becomes 13, so 1.3.
    return static_cast<double>((nanoseconds + 50) / 100) / 10.0;
}

// The figures behind every timing output. Callers ask for them only when at least one exchange was
// made, since without one there is no latency to report.
struct Timing {
    double ratePerSecond;
    double min, p50, p99, max;  // microseconds
};

Timing timing(const EchoResult& echo)
{
    const LatencyHistogram& latency = echo.latency;
    return {echo.ratePerSecond(), microseconds(latency.min()), microseconds(latency.quantile(0.5)),
            microseconds(latency.quantile(0.99)), microseconds(latency.max())};
}

std::string timingLine(const EchoResult& echo)
{
    const Timing t = timing(echo);
    return format("%.1f exchanges/s; latency min %.1f us, p50 %.1f us, p99 %.1f us, max %.1f us", t.ratePerSecond,
                  t.min, t.p50, t.p99, t.max);
}

std::string statusVerdict(const StatusResult& status)
{
    if (!status.passed)
        return "fail: " + status.error;
    return "pass, state " + std::to_string(status.state) + ", jiffies " + std::to_string(status.jiffies);
}

// An empty port is left out of the line here, while deviceJson gives it as null. The descriptor
// texts go through quoted() because they come from the device.
std::string deviceLine(const vusbdevice_found& device)
{
    std::string line =
        device.node + " bus " + std::to_string(device.bus) + " address " + std::to_string(device.address);
    if (!device.port.empty())
        line += " port " + printable(device.port);
    return line + ": " + quoted(device.manufacturer) + " " + quoted(device.product) + " " + quoted(device.serial);
}

// Each check of a device that ran, in order, as (name, passed, verdict), and why the others did not.
struct Verdict {
    const char* name;
    bool passed;
    std::string text;
};

// The order here is the order of the lines in the text output and of the test cases in JUnit. A
// check that did not run has no entry, so a caller that finds an "echo" verdict may dereference
// device.echo.
std::vector<Verdict> verdicts(const DeviceResult& device)
{
    std::vector<Verdict> list;
    if (device.check)
        list.push_back({"check", device.check->passed(), checkVerdict(*device.check)});
    if (device.echo)
        list.push_back({"echo", device.echo->passed(), echoVerdict(*device.echo, device.seed)});
    if (device.status)
        list.push_back({"status", device.status->passed, statusVerdict(*device.status)});
    // A failed verdict of its own, so that every output shows why the run failed.
    if (!device.notRun.empty())
        list.push_back({"identity", false, "fail: " + device.notRun});
    return list;
}

json checkJson(const CheckResult& check)
{
    // Starting from an explicit array makes a check without rules come out as [] instead of null,
    // which is what a default json value would give.
    json rules = json::array();
    for (const Rule& rule : check.rules) {
        rules.push_back({{"name", rule.name}, {"result", passFail(rule.passed)}});
        // Only a failed rule carries detail and bytes. back() is the rule just pushed, so the
        // update has to follow the push directly.
        if (!rule.passed)
            rules.back().update({{"detail", rule.detail}, {"bytes", hexBytes(rule.bytes)}});
    }
    return {{"name", "check"}, {"result", passFail(check.passed())}, {"rules", rules}};
}

// Every field is present whatever the outcome, with null for what does not apply, so a reader need
// not test for missing keys. The fixed failure kinds are listed even at 0, unlike in the verdict
// and the JUnit properties.
json echoJson(const EchoResult& echo)
{
    json transferErrors = json::object();
    for (const auto& [error, n] : echo.failuresByKind.transferErrors)
        transferErrors[errnoName(error)] = n;
    const FailureCounts& counts = echo.failuresByKind;
    const json byKind = {{"transfer_error", transferErrors}, {"short_reply", counts.shortReplies},
                         {"wrong_command", counts.wrongCommands}, {"wrong_return", counts.wrongReturns},
                         {"wrong_value", counts.wrongValues}};
    // Stays null when no exchange was made, so that zeros are not mistaken for measured latencies.
    json latency = nullptr;
    if (echo.exchanges > 0) {
        const Timing t = timing(echo);
        latency = {{"min", t.min}, {"p50", t.p50}, {"p99", t.p99}, {"max", t.max}};
    }
    json first = nullptr;
    if (echo.firstFailure) {
        const EchoFailure& f = *echo.firstFailure;
        // The clamp bounds the bytes shown: a negative count gives an empty range, and a count
        // above VUSBDEVICE_ECHO_REPLY_MIN stops there, so the range does not run past that length.
        // The unclamped count is still reported as "received".
        first = {{"exchange", f.exchange}, {"value", f.value}, {"received", f.received},
                 {"reply", hexBytes({f.reply, f.reply + std::max(0, std::min(f.received, VUSBDEVICE_ECHO_REPLY_MIN))})},
                 {"error", f.error.empty() ? json(nullptr) : json(f.error)}, {"verdict", f.verdict()}};
    }
    // Count and duration exclude each other: a timed run has a null count, and a counted run a
    // null duration_s.
    return {{"name", "echo"},
            {"result", passFail(echo.passed())},
            {"count", echo.durationSeconds ? json(nullptr) : json(echo.count)},
            {"duration_s", echo.durationSeconds ? json(*echo.durationSeconds) : json(nullptr)},
            {"keep_going", echo.keepGoing},
            {"exchanges", echo.exchanges},
            {"failures", echo.failures},
            {"first_failure", first},
            {"failures_by_kind", byKind},
            {"device_gone", echo.deviceGone},
            {"seconds", echo.seconds},
            {"rate_per_s", std::round(echo.ratePerSecond() * 10) / 10},
            {"latency_us", latency}};
}

// State and jiffies are present in both outcomes, as null on a failure; the "error" key exists
// only on a failure.
json statusJson(const StatusResult& status)
{
    json check = {{"name", "status"}, {"result", passFail(status.passed)}};
    if (status.passed)
        check.update({{"state", status.state}, {"jiffies", status.jiffies}});
    else
        check.update({{"state", nullptr}, {"jiffies", nullptr}, {"error", status.error}});
    return check;
}

// libxml2's writer into a memory buffer; every text goes through it, so escaping is its job.
class XmlWriter {
public:
    // The writer is created on the buffer, so buffer_ has to be declared before writer_: members
    // are initialised in the order of their declaration.
    XmlWriter() : buffer_(xmlBufferCreate()), writer_(xmlNewTextWriterMemory(buffer_, 0))
    {
        xmlTextWriterSetIndent(writer_, 1);
        xmlTextWriterStartDocument(writer_, nullptr, "UTF-8", nullptr);
    }
    ~XmlWriter()
    {
        // After finish() the writer is already freed and null, so only the buffer is left to
        // release. Without finish() both are released here, the writer first because it writes
        // into the buffer.
        if (writer_)
            xmlFreeTextWriter(writer_);
        xmlBufferFree(buffer_);
    }
    // The class owns two raw libxml2 handles; a copy would free them a second time.
    XmlWriter(const XmlWriter&) = delete;
    XmlWriter& operator=(const XmlWriter&) = delete;

    void start(const char* element) { xmlTextWriterStartElement(writer_, xml(element)); }
    void end() { xmlTextWriterEndElement(writer_); }
    void attribute(const char* name, const std::string& value)
    {
        xmlTextWriterWriteAttribute(writer_, xml(name), xml(value.c_str()));
    }
    void text(const std::string& value) { xmlTextWriterWriteString(writer_, xml(value.c_str())); }
    // Ends the document and returns a copy of the text. Freeing the writer flushes what it still
    // holds into the buffer, so the content may be read only afterwards. No other method may be
    // called after this one, as writer_ is null.
    std::string finish()
    {
        xmlTextWriterEndDocument(writer_);
        xmlFreeTextWriter(writer_);
        writer_ = nullptr;
        return reinterpret_cast<const char*>(xmlBufferContent(buffer_));
    }

private:
    // libxml2 takes its strings as unsigned char; the cast changes only the type, not the
    // encoding, so callers pass UTF-8.
    static const xmlChar* xml(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
    xmlBufferPtr buffer_;
    xmlTextWriterPtr writer_;
};

// Values pass through printable() here, so callers hand over the raw device strings.
void junitProperty(XmlWriter& xml, const char* name, const std::string& value)
{
    xml.start("property");
    xml.attribute("name", name);
    xml.attribute("value", printable(value));
    xml.end();
}

using Properties = std::vector<std::pair<std::string, std::string>>;

// Writes one complete test case, its elements in the order properties, system-out, failure. The
// verdict is in system-out for a pass too, and a failure repeats it as message and body. `failure`
// names the element, so a selection error can use "error" instead.
void junitTestcase(XmlWriter& xml, const std::string& suite, const char* name, bool passed, const std::string& text,
                   const char* failure = "failure", const Properties& properties = {})
{
    xml.start("testcase");
    xml.attribute("classname", suite);
    xml.attribute("name", name);
    if (!properties.empty()) {
        xml.start("properties");
        for (const auto& [property, value] : properties)
            junitProperty(xml, property.c_str(), value);
        xml.end();
    }
    xml.start("system-out");
    xml.text(text);
    xml.end();
    if (!passed) {
        xml.start(failure);
        xml.attribute("message", text);
        xml.text(text);
        xml.end();
    }
    xml.end();
}

// The echo run's figures on its JUnit test case, under the names of the JSON fields.
Properties echoProperties(const EchoResult& echo)
{
    Properties properties = {{"exchanges", std::to_string(echo.exchanges)},
                             {"failures", std::to_string(echo.failures)}};
    // Kinds that did not occur get no property, and the key carries the JSON path, as in
    // "failures_by_kind.transfer_error.EPIPE".
    for (const FailureKind& kind : failureKinds(echo.failuresByKind))
        properties.emplace_back("failures_by_kind." + kind.key, std::to_string(kind.count));
    if (echo.exchanges > 0) {
        const Timing t = timing(echo);
        properties.insert(properties.end(), {{"rate_per_s", format("%.1f", t.ratePerSecond)},
                                             {"latency_us.min", format("%.1f", t.min)},
                                             {"latency_us.p50", format("%.1f", t.p50)},
                                             {"latency_us.p99", format("%.1f", t.p99)},
                                             {"latency_us.max", format("%.1f", t.max)}});
    }
    return properties;
}

} // namespace

// An empty port becomes null. JSON text has to be UTF-8, so the port and the descriptor texts are
// converted from Latin-1; the node goes in as it is.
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

void writeText(const RunResult& run, std::ostream& out)
{
    for (const DeviceResult& device : run.devices) {
        out << deviceLine(device.device) << '\n';
        for (const Verdict& verdict : verdicts(device)) {
            out << "  " << verdict.name << ": " << verdict.text << '\n';
            // The name is a char pointer, so one side is made a std::string to compare the
            // characters instead of the addresses. The timing line is left out when no exchange
            // was made.
            if (verdict.name == std::string("echo") && device.echo->exchanges > 0)
                out << "  timing: " << timingLine(*device.echo) << '\n';
        }
    }
    out << "result: " << passFail(run.passed()) << ", seed " << run.seed << '\n';
}

// A non-empty `error` makes the result "fail" whatever run.passed() says, so a run that tested no
// device is not reported as a pass. The seed appears for the whole run and again for each device.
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
    json document = {{"result", passFail(run.passed() && error.empty())}, {"seed", run.seed}, {"devices", devices}};
    document["error"] = error.empty() ? json(nullptr) : json(error);
    return document;
}

// Builds the whole document in memory first and opens the file only then. Returns false with the
// reason in `why` when the file cannot be written.
bool writeJunit(const RunResult& run, const std::string& error, const std::string& path, std::string& why)
{
    XmlWriter xml;
    xml.start("testsuites");
    xml.attribute("name", "vusbprobe");
    if (!error.empty()) {
        // No device to name a suite after: one suite for the selection that failed.
        xml.start("testsuite");
        xml.attribute("name", "vusbprobe");
        xml.attribute("tests", "1");
        xml.attribute("failures", "0");
        xml.attribute("errors", "1");
        // Counted as an error and not a failure, matching the attributes above: no check ran, the
        // selection itself went wrong.
        junitTestcase(xml, "vusbprobe", "device", false, error, "error");
        xml.end();
    }
    // One suite per device, named after its node. The verdicts are collected before the suite is
    // opened because its attributes need the totals, and attributes must be written before any
    // child element.
    for (const DeviceResult& device : run.devices) {
        const std::vector<Verdict> list = verdicts(device);
        int failures = 0;
        for (const Verdict& verdict : list)
            failures += !verdict.passed;
        const std::string& suite = device.device.node;
        xml.start("testsuite");
        xml.attribute("name", suite);
        xml.attribute("tests", std::to_string(list.size()));
        xml.attribute("failures", std::to_string(failures));
        xml.attribute("errors", "0");
        xml.start("properties");
        junitProperty(xml, "seed", std::to_string(device.seed));
        junitProperty(xml, "port", device.device.port);
        junitProperty(xml, "manufacturer", device.device.manufacturer);
        junitProperty(xml, "product", device.device.product);
        junitProperty(xml, "serial", device.device.serial);
        xml.end();
        for (const Verdict& verdict : list) {
            Properties properties;
            if (verdict.name == std::string("echo"))
                properties = echoProperties(*device.echo);
            junitTestcase(xml, suite, verdict.name, verdict.passed, verdict.text, "failure", properties);
        }
        xml.end();
    }
    xml.end();
    const std::string document = xml.finish();

    std::ofstream out(path, std::ios::trunc);
    out << document;
    // Closing before the test below matters: buffered output may reach the file only now, and a
    // failure to write it shows in the stream's state after the close.
    out.close();
    if (!out) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Tells three outcomes apart: a match, a device that was checked and is something else, and one
// that could not be checked, with the reason for the last two. An empty list gets a line of its
// own naming the IDs looked for.
void writeListText(const std::vector<vusbdevice_found>& devices, std::ostream& out)
{
    for (const vusbdevice_found& device : devices) {
        out << deviceLine(device) << ": ";
        if (device.result == VUSBDEVICE_OK)
            out << "test device\n";
        else if (device.result == VUSBDEVICE_NO_MATCH)
            out << "not the test device: " << whyNotTestDevice(device) << '\n';
        else
            out << "cannot be checked: " << whyNotTestDevice(device) << '\n';
    }
    if (devices.empty())
        out << "no device with the IDs " << deviceIds() << "\n";
}

// The outcomes other than a match share test_device false and differ only in the reason, which is
// null for a test device. With no devices the list is [].
json listJson(const std::vector<vusbdevice_found>& devices)
{
    json list = json::array();
    for (const vusbdevice_found& device : devices) {
        json entry = deviceJson(device);
        const bool testDevice = device.result == VUSBDEVICE_OK;
        entry["test_device"] = testDevice;
        entry["reason"] = testDevice ? json(nullptr) : json(whyNotTestDevice(device));
        list.push_back(entry);
    }
    return {{"devices", list}};
}

} // namespace vusbprobe
