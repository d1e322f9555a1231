// SPDX-License-Identifier: MIT
// The outputs of vusbprobe: text, JSON and JUnit XML, each a view of the same results.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "results.h"

namespace vusbprobe {

void writeText(const RunResult& run, std::ostream& out);
// The fields every JSON report begins with: its format's version, the version of vusbprobe, the
// host and when the run started.
nlohmann::ordered_json reportHeader(std::chrono::system_clock::time_point started);
// `error` says why no device was tested (the run then has none); empty otherwise.
nlohmann::ordered_json toJson(const RunResult& run, const std::string& error);
// The JUnit XML document, for a ReportFile to write; `checks` are those the command runs, in
// order (checkNames()), each a test case of every board's suite whether it ran or not.
std::string junitReport(const RunResult& run, const std::string& error, const std::vector<std::string>& checks);

// The `list` command's outputs.
void writeListText(const std::vector<vusbdevice_found>& devices, std::ostream& out);
nlohmann::ordered_json listJson(const std::vector<vusbdevice_found>& devices);

// `check --list-rules`: every rule the check can apply, with its section and severity.
void writeRulesText(std::ostream& out);
nlohmann::ordered_json rulesJson();

// The device fields every output shares.
nlohmann::ordered_json deviceJson(const vusbdevice_found& device);

} // namespace vusbprobe
