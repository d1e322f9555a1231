// SPDX-License-Identifier: MIT
// What the window driver module and the tests that load it agree on.
#pragma once

// Written to WINDOW_DRIVER_LOG instead of the log's text when main.glade has no text view "textview1".
inline constexpr const char* NO_LOG_VIEW = "(no text view textview1)\n";
