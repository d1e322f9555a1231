// SPDX-License-Identifier: MIT
// The JUnit XML report, for CI servers: one suite per board, named by its port, one test case
// per check, and for `check` one per rule.
#include "reports/report.h"

#include <libxml/xmlwriter.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "reports/report_verdicts.h"
#include "texts.h"

namespace vusbprobe {

namespace {

// libxml2's writer into a memory buffer; every text goes through it, so escaping is its job.
class XmlWriter {
public:
    XmlWriter() : buffer_(xmlBufferCreate()), writer_(xmlNewTextWriterMemory(buffer_, 0))
    {
        xmlTextWriterSetIndent(writer_, 1);
        xmlTextWriterStartDocument(writer_, nullptr, "UTF-8", nullptr);
    }
    ~XmlWriter()
    {
        if (writer_)
            xmlFreeTextWriter(writer_);
        xmlBufferFree(buffer_);
    }
    XmlWriter(const XmlWriter&) = delete;
    XmlWriter& operator=(const XmlWriter&) = delete;

    void start(const char* element) { xmlTextWriterStartElement(writer_, xml(element)); }
    void end() { xmlTextWriterEndElement(writer_); }
    void attribute(const char* name, const std::string& value)
    {
        xmlTextWriterWriteAttribute(writer_, xml(name), xml(value.c_str()));
    }
    void text(const std::string& value) { xmlTextWriterWriteString(writer_, xml(value.c_str())); }
    std::string finish()
    {
        xmlTextWriterEndDocument(writer_);
        xmlFreeTextWriter(writer_);
        writer_ = nullptr;
        return reinterpret_cast<const char*>(xmlBufferContent(buffer_));
    }

private:
    static const xmlChar* xml(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
    xmlBufferPtr buffer_;
    xmlTextWriterPtr writer_;
};

void junitProperty(XmlWriter& xml, const std::string& name, const std::string& value)
{
    xml.start("property");
    xml.attribute("name", name);
    xml.attribute("value", printable(value));
    xml.end();
}

std::string seconds(double value)
{
    return format("%.3f", value);
}

// One test case: passed when `outcome` is empty, else "failure", "error" or "skipped" with
// `message`.
struct Case {
    std::string name;
    double time = 0;
    const char* outcome = nullptr;
    std::string message = "";
    std::string output = "";
};

// A test case holds only its outputs and its outcome: CI servers reject anything else there.
void junitTestcase(XmlWriter& xml, const std::string& classname, const Case& c)
{
    xml.start("testcase");
    xml.attribute("classname", classname);
    xml.attribute("name", c.name);
    xml.attribute("time", seconds(c.time));
    if (c.outcome) {
        xml.start(c.outcome);
        xml.attribute("message", c.message);
        xml.text(c.message);
        xml.end();
    }
    if (!c.output.empty()) {
        xml.start("system-out");
        xml.text(c.output);
        xml.end();
    }
    xml.end();
}

struct Suite {
    std::string name;
    std::string classname;
    std::vector<Case> cases = {};
    const DeviceResult* device = nullptr;
    int failures = 0;
    int errors = 0;
    int skipped = 0;
    double time = 0;

    void add(Case c)
    {
        failures += c.outcome && std::strcmp(c.outcome, "failure") == 0;
        errors += c.outcome && std::strcmp(c.outcome, "error") == 0;
        skipped += c.outcome && std::strcmp(c.outcome, "skipped") == 0;
        time += c.time;
        cases.push_back(std::move(c));
    }
};

void suiteStart(XmlWriter& xml, const Suite& suite, const std::string& host,
                std::chrono::system_clock::time_point started)
{
    xml.start("testsuite");
    xml.attribute("name", suite.name);
    xml.attribute("tests", std::to_string(suite.cases.size()));
    xml.attribute("failures", std::to_string(suite.failures));
    xml.attribute("errors", std::to_string(suite.errors));
    xml.attribute("skipped", std::to_string(suite.skipped));
    xml.attribute("time", seconds(suite.time));
    xml.attribute("timestamp", utcTimestamp(started));
    // Two hosts' runs on boards at the same port are two suites, not one.
    xml.attribute("hostname", host);
}

using Properties = std::vector<std::pair<std::string, std::string>>;

// The echo run's figures as suite properties, under the names of the JSON fields after "echo.".
Properties echoProperties(const EchoResult& echo)
{
    Properties properties = {{"echo.exchanges", std::to_string(echo.exchanges)},
                             {"echo.failures", std::to_string(echo.failures)}};
    for (const FailureKind& kind : failureKinds(echo.failuresByKind))
        properties.emplace_back("echo.failures_by_kind." + kind.key, std::to_string(kind.count));
    if (echo.exchanges > 0) {
        const Timing t = timing(echo);
        properties.insert(properties.end(), {{"echo.rate_per_s", format("%.1f", t.ratePerSecond)},
                                             {"echo.latency_us.min", format("%.1f", t.min)},
                                             {"echo.latency_us.p50", format("%.1f", t.p50)},
                                             {"echo.latency_us.p99", format("%.1f", t.p99)},
                                             {"echo.latency_us.max", format("%.1f", t.max)}});
    }
    // Numbered from 0, with the fields of the JSON report's recoveries.
    if (!echo.recoveries.empty()) {
        properties.emplace_back("echo.lost_exchanges", std::to_string(echo.lostExchanges()));
        properties.emplace_back("echo.recoveries", std::to_string(echo.recoveries.size()));
    }
    for (std::size_t i = 0; i < echo.recoveries.size(); ++i) {
        const Recovery& r = echo.recoveries[i];
        const std::string key = "echo.recoveries." + std::to_string(i) + ".";
        properties.insert(properties.end(), {{key + "method", r.method},
                                             {key + "exchange", std::to_string(r.exchange)},
                                             {key + "lost_exchanges", std::to_string(r.lostExchanges)},
                                             {key + "cause", r.gone ? "gone" : "timeouts"},
                                             {key + "new_node", r.newNode},
                                             {key + "seconds", format("%.3f", r.seconds)}});
    }
    return properties;
}

// A board's suite name: its port path, which stays when the board re-enumerates after a flash,
// where its node changes; the node only for a board whose port sysfs does not give.
std::string suiteName(const vusbdevice_found& device)
{
    return printable(device.port.empty() ? device.node : device.port);
}

// Its test cases' class name: the suite's without dots, which CI servers take for packages
// ("1-1.2" would be class 2 of package 1-1).
std::string className(const std::string& suite)
{
    std::string name = suite;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

// Why a check of the command did not run on a board: the lab or the host kept the board from
// being tested, it is not the test device, or a signal came first.
std::string whyNotRun(const DeviceResult& device, const RunResult& run)
{
    if (!device.notRun.empty())
        return "not run: " + device.notRun;
    if (run.stopSignal)
        return "not run: " + interruption(run);
    return "not run";
}

// Each rule of the check a case of its own, named "check.RULE", so that a CI server follows each
// rule from run to run: failed, skipped when it was not run, passed when it passed or only warned.
// The rules share the check's time evenly, as the reads they judge are not timed one by one, in
// whole milliseconds that add up to the check's.
std::vector<Case> ruleCases(const CheckResult& check)
{
    std::vector<Case> cases;
    const double milliseconds = std::round(check.seconds * 1000);
    const auto n = static_cast<double>(check.rules.size());
    for (std::size_t i = 0; i < check.rules.size(); ++i) {
        const Rule& rule = check.rules[i];
        const double share = (std::round(milliseconds * static_cast<double>(i + 1) / n) -
                              std::round(milliseconds * static_cast<double>(i) / n)) /
                             1000;
        const std::string result = ruleResult(check, rule);
        const std::string text = ruleText(rule);
        const char* outcome = result == "fail" ? "failure" : result == "not_run" ? "skipped" : nullptr;
        cases.push_back({"check." + rule.name, share, outcome, outcome ? text : "", result + " " + text});
    }
    return cases;
}

// A board's suite: a test case for each check of the command, whether it ran or not (so that a
// CI server's history of each lines up), then the verdicts on the board itself.
Suite boardSuite(const DeviceResult& device, const RunResult& run, const std::vector<std::string>& checks)
{
    Suite suite{suiteName(device.device), "", {}, &device};
    suite.classname = className(suite.name);
    const std::vector<Verdict> list = verdicts(device);
    const auto caseOf = [&](const Verdict& verdict) {
        std::string output = verdict.text;
        if (verdict.name == std::string("echo") && device.echo->exchanges > 0)
            output += "\ntiming: " + timingLine(*device.echo);
        const char* outcome = verdict.passed ? nullptr : verdict.interrupted || verdict.untested ? "error" : "failure";
        return Case{verdict.name, verdict.seconds, outcome, verdict.text, output};
    };
    for (const std::string& name : checks) {
        const auto verdict = std::find_if(list.begin(), list.end(), [&](const Verdict& v) { return v.name == name; });
        if (verdict != list.end() && name == "check") {
            for (Case& c : ruleCases(*device.check))
                suite.add(std::move(c));
        } else if (verdict != list.end()) {
            suite.add(caseOf(*verdict));
        } else {
            suite.add({name, 0, "skipped", whyNotRun(device, run), ""});
        }
    }
    for (const Verdict& verdict : list) {
        if (std::find(checks.begin(), checks.end(), verdict.name) == checks.end())
            suite.add(caseOf(verdict));
    }
    return suite;
}

} // namespace

std::string junitReport(const RunResult& run, const std::string& error, const std::vector<std::string>& checks)
{
    std::vector<Suite> suites;
    for (const DeviceResult& device : run.devices)
        suites.push_back(boardSuite(device, run, checks));
    // The run's wall time, from its start until now that the report is written: with --all the
    // boards' suites run at once.
    const double wallTime =
        std::max(0.0, std::chrono::duration<double>(std::chrono::system_clock::now() - run.started).count());
    const std::string host = printable(hostName());
    if (!error.empty()) {
        // No board to name a suite after: one suite for the selection that failed, which took
        // the run's time.
        Suite search{"vusbprobe", "vusbprobe"};
        search.add({"device", wallTime, "error", error, error});
        suites.insert(suites.begin(), std::move(search));
    }
    std::size_t tests = 0;
    int failures = 0;
    int errors = 0;
    for (const Suite& suite : suites) {
        tests += suite.cases.size();
        failures += suite.failures;
        errors += suite.errors;
    }
    XmlWriter xml;
    xml.start("testsuites");
    xml.attribute("name", "vusbprobe");
    xml.attribute("tests", std::to_string(tests));
    xml.attribute("failures", std::to_string(failures));
    xml.attribute("errors", std::to_string(errors));
    xml.attribute("time", seconds(wallTime));
    for (const Suite& suite : suites) {
        suiteStart(xml, suite, host, run.started);
        if (suite.device) {
            const DeviceResult& device = *suite.device;
            Properties properties = {
                {"port", device.device.port},          {"node", device.device.node},
                {"seed", std::to_string(device.seed)}, {"manufacturer", device.device.manufacturer},
                {"product", device.device.product},    {"serial", device.device.serial}};
            if (device.echo) {
                const Properties figures = echoProperties(*device.echo);
                properties.insert(properties.end(), figures.begin(), figures.end());
            }
            // A signal is no verdict on the board: it is said here, and in the checks it cut
            // short or kept from running.
            if (run.stopSignal)
                properties.emplace_back("interrupted", interruption(run));
            xml.start("properties");
            for (const auto& [name, value] : properties)
                junitProperty(xml, name, value);
            xml.end();
        }
        for (const Case& c : suite.cases)
            junitTestcase(xml, suite.classname, c);
        xml.end();
    }
    xml.end();
    return xml.finish();
}

} // namespace vusbprobe
