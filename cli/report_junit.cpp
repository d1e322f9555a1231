// SPDX-License-Identifier: MIT
// The JUnit XML report, for CI servers: one suite per device, one test case per check.
#include "report.h"

#include <libxml/xmlwriter.h>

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

void junitProperty(XmlWriter& xml, const char* name, const std::string& value)
{
    xml.start("property");
    xml.attribute("name", name);
    xml.attribute("value", printable(value));
    xml.end();
}

using Properties = std::vector<std::pair<std::string, std::string>>;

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

std::string junitReport(const RunResult& run, const std::string& error)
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
        junitTestcase(xml, "vusbprobe", "device", false, error, "error");
        xml.end();
    }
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
    return xml.finish();
}

} // namespace vusbprobe
