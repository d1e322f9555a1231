// SPDX-License-Identifier: MIT
// The outputs of vusbprobe for people and test tools: text and JUnit XML, each a view of the same
// results as the JSON ones of report_json.h.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "results.h"

namespace vusbprobe {

void writeText(const RunResult& run, std::ostream& out);
// The JUnit XML document, for a ReportFile to write; `checks` are those the command runs, in
// order (checkNames()), each a test case of every board's suite whether it ran or not.
std::string junitReport(const RunResult& run, const std::string& error, const std::vector<std::string>& checks);

// The `list` command's outputs.
void writeListText(const std::vector<vusbdevice_found>& devices, std::ostream& out);

// `check --list-rules`: every rule the check can apply, with its section and severity.
void writeRulesText(std::ostream& out);

} // namespace vusbprobe
