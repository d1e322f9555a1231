// SPDX-License-Identifier: MIT
// The check's rules as --list-rules shows them, made from the rule table of check_rules.cpp.
#pragma once

#include <string>
#include <vector>

#include "results.h"

namespace vusbprobe {

// A rule as --list-rules shows it: its name, with placeholders where a descriptor's number goes.
struct RuleEntry {
    std::string name;
    std::string section;
    Severity severity;
};

// Every rule the check can apply, in the order it applies them.
std::vector<RuleEntry> ruleCatalogue();

} // namespace vusbprobe
