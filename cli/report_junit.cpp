// SPDX-License-Identifier: MIT
// The JUnit XML report, for CI servers: one suite per board, named by its port, one test case
// per check.
#include "report.h"

#include <libxml/xmlwriter.h>

#include <algorithm>
#include <chrono>

#include "report_verdicts.h"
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

// A test case holds only its outputs and its failure: CI servers reject anything else there.
void junitTestcase(XmlWriter& xml, const std::string& suite, const char* name, double time, bool passed,
                   const std::string& verdict, const std::string& output, const char* failure = "failure")
{
    xml.start("testcase");
    xml.attribute("classname", suite);
    xml.attribute("name", name);
    xml.attribute("time", seconds(time));
    if (!passed) {
        xml.start(failure);
        xml.attribute("message", verdict);
        xml.text(verdict);
        xml.end();
    }
    xml.start("system-out");
    xml.text(output);
    xml.end();
    xml.end();
}

void suiteStart(XmlWriter& xml, const std::string& name, std::size_t tests, int failures, int errors, double time,
                std::chrono::system_clock::time_point started)
{
    xml.start("testsuite");
    xml.attribute("name", name);
    xml.attribute("tests", std::to_string(tests));
    xml.attribute("failures", std::to_string(failures));
    xml.attribute("errors", std::to_string(errors));
    xml.attribute("skipped", "0");
    xml.attribute("time", seconds(time));
    xml.attribute("timestamp", utcTimestamp(started));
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
    if (!echo.recoveries.empty())
        properties.emplace_back("echo.recoveries", std::to_string(echo.recoveries.size()));
    for (std::size_t i = 0; i < echo.recoveries.size(); ++i) {
        const Recovery& r = echo.recoveries[i];
        const std::string key = "echo.recoveries." + std::to_string(i) + ".";
        properties.insert(properties.end(), {{key + "method", r.method},
                                             {key + "exchange", std::to_string(r.exchange)},
                                             {key + "cause", r.gone ? "gone" : "timeouts"},
                                             {key + "new_node", r.newNode},
                                             {key + "seconds", format("%.3f", r.seconds)}});
    }
    return properties;
}

// A board's suite and class name: its port path, which stays when the board re-enumerates after
// a flash, where its node changes; the node only for a board whose port sysfs does not give.
std::string suiteName(const vusbdevice_found& device)
{
    return printable(device.port.empty() ? device.node : device.port);
}

} // namespace

std::string junitReport(const RunResult& run, const std::string& error)
{
    struct Suite {
        std::string name;
        std::vector<Verdict> verdicts;
        const DeviceResult* device;
        int failures = 0;
        int errors = 0;
        double time = 0;
    };
    std::vector<Suite> suites;
    for (const DeviceResult& device : run.devices) {
        Suite suite{suiteName(device.device), verdicts(device), &device};
        // A run a signal stopped says so in every suite, as an error: it is no verdict on the board.
        if (run.stopSignal)
            suite.verdicts.push_back({"interrupted", false, interruption(run), 0, true});
        for (const Verdict& verdict : suite.verdicts) {
            suite.failures += !verdict.passed && !verdict.interrupted && !verdict.untested;
            suite.errors += verdict.interrupted || verdict.untested;
            suite.time += verdict.seconds;
        }
        suites.push_back(std::move(suite));
    }
    // A run that selected no board has spent its time on the search.
    const auto sinceStart = std::chrono::duration<double>(std::chrono::system_clock::now() - run.started);
    const double searched = error.empty() ? 0 : std::max(0.0, sinceStart.count());

    std::size_t tests = error.empty() ? 0 : 1;
    int failures = 0;
    int errors = error.empty() ? 0 : 1;
    double time = searched;
    for (const Suite& suite : suites) {
        tests += suite.verdicts.size();
        failures += suite.failures;
        errors += suite.errors;
        time += suite.time;
    }
    XmlWriter xml;
    xml.start("testsuites");
    xml.attribute("name", "vusbprobe");
    xml.attribute("tests", std::to_string(tests));
    xml.attribute("failures", std::to_string(failures));
    xml.attribute("errors", std::to_string(errors));
    xml.attribute("time", seconds(time));
    if (!error.empty()) {
        // No board to name a suite after: one suite for the selection that failed.
        suiteStart(xml, "vusbprobe", 1, 0, 1, searched, run.started);
        junitTestcase(xml, "vusbprobe", "device", searched, false, error, error, "error");
        xml.end();
    }
    for (const Suite& suite : suites) {
        const DeviceResult& device = *suite.device;
        suiteStart(xml, suite.name, suite.verdicts.size(), suite.failures, suite.errors, suite.time, run.started);
        Properties properties = {{"port", device.device.port},
                                 {"node", device.device.node},
                                 {"seed", std::to_string(device.seed)},
                                 {"manufacturer", device.device.manufacturer},
                                 {"product", device.device.product},
                                 {"serial", device.device.serial}};
        if (device.echo) {
            const Properties figures = echoProperties(*device.echo);
            properties.insert(properties.end(), figures.begin(), figures.end());
        }
        xml.start("properties");
        for (const auto& [name, value] : properties)
            junitProperty(xml, name, value);
        xml.end();
        for (const Verdict& verdict : suite.verdicts) {
            std::string output = verdict.text;
            if (verdict.name == std::string("echo") && device.echo->exchanges > 0)
                output += "\ntiming: " + timingLine(*device.echo);
            junitTestcase(xml, suite.name, verdict.name, verdict.seconds, verdict.passed, verdict.text, output,
                          verdict.interrupted || verdict.untested ? "error" : "failure");
        }
        xml.end();
    }
    xml.end();
    return xml.finish();
}

} // namespace vusbprobe
