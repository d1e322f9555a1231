// SPDX-License-Identifier: MIT
// Whole numbers typed on a command line or written in a log: one set of rules for every program.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vusbdevice {

enum class NumberBases { Decimal, DecimalOrHex };

// `text` as a number from `min` to `max`: decimal digits, or hexadecimal digits after "0x" where
// `bases` allows it. No sign, no blanks, no leading zero (so no octal look-alike), nothing after
// the digits. Empty when the text breaks a rule or the value is out of range.
constexpr std::optional<std::uint64_t> parseWholeNumber(std::string_view text, std::uint64_t min, std::uint64_t max,
                                                        NumberBases bases = NumberBases::Decimal)
{
    const bool hex = bases == NumberBases::DecimalOrHex && text.starts_with("0x");
    const std::string_view digits = hex ? text.substr(2) : text;
    if (digits.empty() || (!hex && digits.size() > 1 && digits[0] == '0'))
        return {};
    const unsigned base = hex ? 16 : 10;
    std::uint64_t value = 0;
    for (const char c : digits) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return {};
        if (value > (max - digit) / base)
            return {};
        value = value * base + digit;
    }
    if (value < min)
        return {};
    return value;
}

} // namespace vusbdevice
