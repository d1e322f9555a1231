// SPDX-License-Identifier: MIT
// Device texts are untrusted 8-bit (Latin-1) text: these turn them into what each output may carry.
#pragma once

#include <string>
#include <vector>

namespace vusbprobe {

// Latin-1 to UTF-8, byte for character: exact, for JSON, whose writer escapes control characters.
std::string utf8FromLatin1(const std::string& text);

// For a terminal and for XML: control characters (C0, DEL, C1) and the backslash as \xNN and \\,
// every other character as UTF-8. Nothing in the result can move a cursor or break XML 1.0.
std::string printable(const std::string& text);

// printable() in double quotes, with a double quote inside shown as \".
std::string quoted(const std::string& text);

// Bytes as two-digit hexadecimal numbers separated by blanks, e.g. "12 01 10 01".
std::string hexBytes(const std::vector<unsigned char>& bytes);

// The test device's IDs as "16c0:05dc".
std::string deviceIds();

// printf-style formatting into a string; the compiler checks the arguments against the pattern.
__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...);

// strerror's text for `error`, made without its shared buffer: any thread may call it.
std::string errorText(int error);

// libusb-0.1's text for a control transfer that failed with `result` (-errno), made without its
// shared buffer.
std::string transferErrorText(int result);

} // namespace vusbprobe
