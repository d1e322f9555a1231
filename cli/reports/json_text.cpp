// SPDX-License-Identifier: MIT
#include "reports/json_text.h"

#include <cstdio>

namespace vusbprobe {

std::string jsonText(const nlohmann::ordered_json& document, int indent)
{
    const std::string text = document.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // The writer's output is UTF-8, in which C2 80 to C2 9F are U+0080 to U+009F and can only
    // stand inside a string.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (static_cast<unsigned char>(text[i]) == 0xC2 && next >= 0x80 && next < 0xA0) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", next);
            out += escape;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace vusbprobe
