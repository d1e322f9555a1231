// SPDX-License-Identifier: MIT
#include "texts.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vusbdevice.h"

namespace vusbprobe {

namespace {

// Turns raw device bytes, IDs and error codes into strings ready for output. Both routes to UTF-8
// end in appendUtf8: utf8FromLatin1 hands it each byte unchanged, while printable and quoted go
// through escaped, which first replaces control characters and backslashes. The remaining
// functions format into small local buffers or a string sized to fit.
void appendUtf8(std::string& out, unsigned char c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else {
        // The shift binds tighter than the OR: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
        // 0xA9.
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string escaped(const std::string& text, bool escapeQuote)
{
    std::string out;
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        } else if (c == '\\' || (escapeQuote && c == '"')) {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            appendUtf8(out, c);
        }
    }
    return out;
}

} // namespace

std::string utf8FromLatin1(const std::string& text)
{
    std::string out;
    for (const char c : text)
        appendUtf8(out, static_cast<unsigned char>(c));
    return out;
}

std::string printable(const std::string& text)
{
    return escaped(text, false);
}

std::string quoted(const std::string& text)
{
    return "\"" + escaped(text, true) + "\"";
}

std::string hexBytes(const std::vector<unsigned char>& bytes)
{
    std::string out;
    for (const unsigned char byte : bytes) {
        char code[4];
        std::snprintf(code, sizeof code, "%02x", byte);
        out += (out.empty() ? "" : " ") + std::string(code);
    }
    return out;
}

std::string deviceIds()
{
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", VUSBDEVICE_VENDOR_ID, VUSBDEVICE_PRODUCT_ID);
    return ids;
}

std::string format(const char* pattern, ...)
{
    va_list arguments;
    va_start(arguments, pattern);
    va_list again;
    va_copy(again, arguments);
    // This pass only measures, and it uses up `arguments`; the second pass therefore needs the
    // copy in `again`. A negative length, an encoding error, ends as an empty string.
    const int length = std::vsnprintf(nullptr, 0, pattern, arguments);
    va_end(arguments);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    va_end(again);
    return text;
}

std::string errorText(int error)
{
    char buffer[128];
    // The GNU form returns the text's address, which need not be `buffer`; the std::string copies
    // it before `buffer` goes away.
    return strerror_r(error, buffer, sizeof buffer);
}

std::string transferErrorText(int result)
{
    return "error sending control message: " + errorText(-result);
}

} // namespace vusbprobe
