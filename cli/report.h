// SPDX-License-Identifier: MIT
// The outputs of vusbprobe: text, JSON and JUnit XML, each a view of the same results.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner.h"

namespace vusbprobe {

void writeText(const RunResult& run, std::ostream& out);
// `error` says why no device was tested (the run then has none); empty otherwise.
nlohmann::ordered_json toJson(const RunResult& run, const std::string& error);
// Writes the report to `path`; false with the reason in `why` when it cannot.
bool writeJunit(const RunResult& run, const std::string& error, const std::string& path, std::string& why);

// The `list` command's outputs.
void writeListText(const std::vector<vusbdevice_found>& devices, std::ostream& out);
nlohmann::ordered_json listJson(const std::vector<vusbdevice_found>& devices);

// The device fields every output shares.
nlohmann::ordered_json deviceJson(const vusbdevice_found& device);

} // namespace vusbprobe
