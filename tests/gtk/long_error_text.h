// SPDX-License-Identifier: MIT
// One error text longer than any log message of `main` may be, shared by the preloaded library
// that makes strerror give it and the scenario that expects it cut.
#pragma once

#include <cerrno>

inline constexpr int LONG_ERROR_NUMBER = EHWPOISON;
inline constexpr const char* LONG_ERROR_TEXT =
    "this error text is longer than a log line of the window may be: 0123456789 0123456789 0123456789 "
    "0123456789 0123456789 0123456789 0123456789 0123456789 0123456789 0123456789 0123456789 0123456789 "
    "0123456789 0123456789 0123456789 0123456789 end";
