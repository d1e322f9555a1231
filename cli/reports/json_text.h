// SPDX-License-Identifier: MIT
// JSON as every output of vusbprobe writes it: valid for any bytes that went into it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vusbprobe {

// The document as text, `indent` as for dump() (-1 for one line). Bytes that are not UTF-8
// become U+FFFD instead of an exception, and the C1 controls U+0080 to U+009F are escaped as
// \u0080 to \u009f, as the writer escapes C0 ones: nothing raw can reach a terminal through it.
std::string jsonText(const nlohmann::ordered_json& document, int indent = -1);

} // namespace vusbprobe
