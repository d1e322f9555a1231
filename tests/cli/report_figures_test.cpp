// SPDX-License-Identifier: MIT
// The reports of results made up here, with latencies known to the nanosecond: what each output
// makes of a figure, which a run on a device could only give within the clock's noise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include "reports/report.h"
#include "reports/report_json.h"
#include "reports/report_metrics.h"
#include "results.h"

namespace {

using namespace vusbprobe;

// The first check of the first device in the --json document of `run`.
nlohmann::json firstCheckJson(const RunResult& run)
{
    return nlohmann::json::parse(RunJson(run, "").document()).at("devices").at(0).at("checks").at(0);
}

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
    const nlohmann::json echo = firstCheckJson(run);
    const nlohmann::json& latency = echo.at("latency_us");
    EXPECT_DOUBLE_EQ(latency.at("min").get<double>(), 1000.1);
    EXPECT_DOUBLE_EQ(latency.at("max").get<double>(), 2000.2);
    EXPECT_DOUBLE_EQ(echo.at("rate_per_s").get<double>(), 750.0);

    std::ostringstream text;
    writeText(run, text);
    EXPECT_NE(text.str().find("  timing: 750.0 exchanges/s; latency min 1000.1 us, p50 "), std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find(" us, max 2000.2 us\n"), std::string::npos) << text.str();

    const std::string junit = junitReport(run, "", {"echo"});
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
    EXPECT_TRUE(firstCheckJson(run).at("latency_us").is_null());

    echo.exchanges = 1;
    std::ostringstream one;
    writeText(run, one);
    EXPECT_NE(one.str().find("result: interrupted by SIGTERM after 1 exchange, seed 0\n"), std::string::npos)
        << one.str();
}

// Two boards behind a hub that ran at once for 1.5 s each in a 2 s run, one passed and one cut short
// by a signal before its status: every suite has the same cases, the one not run skipped; class
// names without the port's dots; the root's time is the run's wall time, its totals the suites'.
TEST(ReportFigures, JunitSuitesOfBoardsBehindAHub)
{
    RunResult run = runOfThree();
    run.started = std::chrono::system_clock::now() - std::chrono::seconds(2);
    run.devices[0].device.port = "1-1.2";
    run.devices[0].echo->seconds = 1.5;
    StatusResult status;
    status.passed = true;
    status.received = 8;
    run.devices[0].status = status;
    run.devices.push_back(run.devices[0]);
    run.devices[1].device.port = "1-1.3";
    run.devices[1].status.reset();
    run.devices[1].echo->failures = 1;
    run.devices[1].echo->failuresByKind.wrongValues = 1;
    run.devices[1].echo->firstFailure = EchoFailure{1, 0x1234, 4, VUSBDEVICE_ECHO_WRONG_VALUE, {0, 0, 0x34, 0x13}, ""};
    run.stopSignal = SIGTERM;
    const auto since = [&] {
        return std::chrono::duration<double>(std::chrono::system_clock::now() - run.started).count();
    };
    const double before = since();
    const std::string report = junitReport(run, "", {"echo", "status"});
    const double after = since();
    xmlDocPtr document = xmlReadMemory(report.data(), static_cast<int>(report.size()), "report.xml", nullptr, 0);
    ASSERT_NE(document, nullptr) << report;
    auto attribute = [](xmlNodePtr node, const char* name) {
        xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
        const std::string text = value ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
        return text;
    };
    auto elements = [](xmlNodePtr parent, const char* name) {
        std::vector<xmlNodePtr> list;
        for (xmlNodePtr node = parent->children; node; node = node->next) {
            if (node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>(name)))
                list.push_back(node);
        }
        return list;
    };
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const xmlNodePtr root = xmlDocGetRootElement(document);
    const struct {
        const char* name;
        const char* classname;
        const char* statusOutcome; // of the status case
        int failures;
    } expected[] = {{"1-1.2", "1-1_2", nullptr, 0}, {"1-1.3", "1-1_3", "skipped", 1}};
    const std::vector<xmlNodePtr> suites = elements(root, "testsuite");
    ASSERT_EQ(suites.size(), 2u) << report;
    for (std::size_t i = 0; i < suites.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(attribute(suites[i], "name"), expected[i].name);
        EXPECT_EQ(attribute(suites[i], "hostname"), host);
        EXPECT_EQ(attribute(suites[i], "tests"), "2");
        EXPECT_EQ(attribute(suites[i], "failures"), std::to_string(expected[i].failures));
        EXPECT_EQ(attribute(suites[i], "skipped"), expected[i].statusOutcome ? "1" : "0");
        const std::vector<xmlNodePtr> cases = elements(suites[i], "testcase");
        ASSERT_EQ(cases.size(), 2u);
        for (const xmlNodePtr c : cases)
            EXPECT_EQ(attribute(c, "classname"), expected[i].classname);
        EXPECT_EQ(attribute(cases[1], "name"), "status");
        const std::vector<xmlNodePtr> skipped = elements(cases[1], "skipped");
        ASSERT_EQ(skipped.size(), expected[i].statusOutcome ? 1u : 0u);
        if (!skipped.empty()) {
            EXPECT_EQ(attribute(skipped[0], "message"), "not run: interrupted by SIGTERM after 6 exchanges");
        }
    }
    EXPECT_EQ(attribute(root, "tests"), "4");
    EXPECT_EQ(attribute(root, "failures"), "1");
    EXPECT_EQ(attribute(root, "errors"), "0");
    // Not the suites' 3 s together: the time from the start to the report, to the millisecond.
    const double time = std::stod(attribute(root, "time"));
    EXPECT_GE(time, before - 0.0005);
    EXPECT_LE(time, after + 0.0005);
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
    const std::string earlier = metricsText(runOfThree(), "", labels, "") + "vusbprobe_echo_failures_total{" + board +
                                ",kind=\"transfer_error\",errno=\"EPIPE\"} 7\n"
                                R"(vusbprobe_echo_exchanges_total{port="1-2",command="echo",selector="all"} 5)"
                                "\n";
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
    EXPECT_LT(text.find(R"(vusbprobe_echo_exchanges_total{port="1-2")"),
              text.find("# TYPE vusbprobe_echo_failures_total"));

    const std::string foreign = "vusbprobe_echo_exchanges_total{" + board + "} 1000\n";
    EXPECT_NE(metricsText(runOfThree(), "", labels, foreign).find("vusbprobe_echo_exchanges_total{" + board + "} 3\n"),
              std::string::npos);
}
