// SPDX-License-Identifier: MIT
// The reports of results made up here, with latencies known to the nanosecond: what each output
// makes of a figure, which a run on a device could only give within the clock's noise.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "report.h"
#include "report_metrics.h"
#include "runner.h"

namespace {

using namespace vusbprobe;

// A passed echo run of three exchanges of 1000.05, 1500.00 and 2000.15 microseconds in 4 ms.
RunResult runOfThree()
{
    EchoResult echo;
    echo.count = 3;
    echo.exchanges = 3;
    for (const std::uint64_t nanoseconds : {1'000'050u, 1'500'000u, 2'000'150u})
        echo.latency.record(nanoseconds);
    echo.seconds = 0.004;
    DeviceResult device;
    device.device.node = "/dev/bus/usb/001/002";
    device.device.bus = 1;
    device.device.address = 2;
    device.device.port = "1-1";
    device.device.result = VUSBDEVICE_OK;
    device.echo = echo;
    RunResult run;
    run.devices.push_back(device);
    return run;
}

// Microseconds with one decimal, the half rounded up: the same figures in every format.
TEST(ReportFigures, LatenciesAreRoundedToATenthOfAMicrosecond)
{
    const RunResult run = runOfThree();
    const auto latency = toJson(run, "").at("devices").at(0).at("checks").at(0).at("latency_us");
    EXPECT_DOUBLE_EQ(latency.at("min").get<double>(), 1000.1);
    EXPECT_DOUBLE_EQ(latency.at("max").get<double>(), 2000.2);
    EXPECT_DOUBLE_EQ(toJson(run, "").at("devices").at(0).at("checks").at(0).at("rate_per_s").get<double>(), 750.0);

    std::ostringstream text;
    writeText(run, text);
    EXPECT_NE(text.str().find("  timing: 750.0 exchanges/s; latency min 1000.1 us, p50 "), std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find(" us, max 2000.2 us\n"), std::string::npos) << text.str();

    const std::string junit = junitReport(run, "");
    EXPECT_NE(junit.find("name=\"echo.latency_us.min\" value=\"1000.1\""), std::string::npos) << junit;
    EXPECT_NE(junit.find("name=\"echo.latency_us.max\" value=\"2000.2\""), std::string::npos) << junit;
}

// An echo run that made no exchange (a signal came first) has no figures to show; the summary
// names one exchange in the singular.
TEST(ReportFigures, AnEchoRunWithoutExchangesHasNoTiming)
{
    RunResult run = runOfThree();
    EchoResult& echo = *run.devices[0].echo;
    echo.exchanges = 0;
    echo.latency = LatencyHistogram();
    echo.seconds = 0;
    echo.stopSignal = 15;
    run.stopSignal = 15;
    std::ostringstream text;
    writeText(run, text);
    EXPECT_EQ(text.str().find("timing"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("result: interrupted by SIGTERM after 0 exchanges, seed 0\n"), std::string::npos)
        << text.str();
    EXPECT_TRUE(toJson(run, "").at("devices").at(0).at("checks").at(0).at("latency_us").is_null());

    echo.exchanges = 1;
    std::ostringstream one;
    writeText(run, one);
    EXPECT_NE(one.str().find("result: interrupted by SIGTERM after 1 exchange, seed 0\n"), std::string::npos)
        << one.str();
}

// The totals on <testsuites> are the suites' together, of two cases each; a suite skips nothing.
TEST(ReportFigures, JunitTotalsAddUpTheSuites)
{
    RunResult run = runOfThree();
    StatusResult status;
    status.passed = true;
    status.received = 8;
    run.devices[0].status = status;
    run.devices.push_back(run.devices[0]);
    run.devices[1].device.port = "1-2";
    run.devices[1].echo->failures = 1;
    run.devices[1].echo->failuresByKind.wrongValues = 1;
    run.devices[1].echo->firstFailure = EchoFailure{1, 0x1234, 4, VUSBDEVICE_ECHO_WRONG_VALUE, {0, 0, 0x34, 0x13}, ""};
    const std::string report = junitReport(run, "");
    xmlDocPtr document = xmlReadMemory(report.data(), static_cast<int>(report.size()), "report.xml", nullptr, 0);
    ASSERT_NE(document, nullptr) << report;
    auto attribute = [](xmlNodePtr node, const char* name) {
        xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
        const std::string text = value ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
        return text;
    };
    const xmlNodePtr root = xmlDocGetRootElement(document);
    int suites = 0, tests = 0, failures = 0;
    for (xmlNodePtr suite = root->children; suite; suite = suite->next) {
        if (suite->type != XML_ELEMENT_NODE)
            continue;
        ++suites;
        tests += std::stoi(attribute(suite, "tests"));
        failures += std::stoi(attribute(suite, "failures"));
        EXPECT_EQ(attribute(suite, "skipped"), "0");
    }
    EXPECT_EQ(suites, 2);
    EXPECT_EQ(tests, 4);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(attribute(root, "tests"), std::to_string(tests));
    EXPECT_EQ(attribute(root, "failures"), std::to_string(failures));
    EXPECT_EQ(attribute(root, "errors"), "0");
    xmlFreeDoc(document);
}

} // namespace

// The counters go on from the file's earlier content: a sample this run has adds to it, one it
// has not (a kind of failure that did not occur again, a board that is not there) stays; a file
// that no vusbprobe keeping counters wrote gives nothing.
TEST(ReportFigures, MetricsCountersGoOnFromTheEarlierFile)
{
    const MetricsRun labels{"echo", "all", 1800000000};
    const std::string board = R"(port="1-1",command="echo",selector="all")";
    const std::string earlier = metricsText(runOfThree(), "", labels, "") +
                                "vusbprobe_echo_failures_total{" + board + ",kind=\"transfer_error\",errno=\"EPIPE\"} 7\n"
                                R"(vusbprobe_echo_exchanges_total{port="1-2",command="echo",selector="all"} 5)" "\n";
    const std::string text = metricsText(runOfThree(), "", labels, earlier);
    for (const std::string& sample :
         {"vusbprobe_echo_exchanges_total{" + board + "} 6\n", "vusbprobe_echo_exchanges{" + board + "} 3\n",
          "vusbprobe_echo_failures_total{" + board + ",kind=\"transfer_error\",errno=\"EPIPE\"} 7\n",
          std::string(R"(vusbprobe_echo_exchanges_total{port="1-2",command="echo",selector="all"} 5)") + "\n",
          "vusbprobe_echo_latency_seconds_count{" + board + "} 6\n",
          "vusbprobe_echo_latency_seconds_bucket{" + board + ",le=\"0.001\"} 2\n",
          std::string(R"(vusbprobe_runs_total{command="echo",selector="all",result="pass"} 2)") + "\n"})
        EXPECT_NE(text.find(sample), std::string::npos) << sample << text;
    // Each family's HELP and TYPE once, with the samples carried over among its own.
    EXPECT_EQ(text.find("# TYPE vusbprobe_echo_exchanges_total"), text.rfind("# TYPE vusbprobe_echo_exchanges_total"));
    EXPECT_LT(text.find(R"(vusbprobe_echo_exchanges_total{port="1-2")"), text.find("# TYPE vusbprobe_echo_failures_total"));

    const std::string foreign = "vusbprobe_echo_exchanges_total{" + board + "} 1000\n";
    EXPECT_NE(metricsText(runOfThree(), "", labels, foreign).find("vusbprobe_echo_exchanges_total{" + board + "} 3\n"),
              std::string::npos);
}
