// SPDX-License-Identifier: MIT
// Preloaded into `main` by one scenario: strerror gives LONG_ERROR_TEXT for LONG_ERROR_NUMBER, so
// libusb's message for a transfer failing with it is longer than the window's message bound.
#include <dlfcn.h>

#include "long_error_text.h"

extern "C" char* strerror(int error)
{
    if (error == LONG_ERROR_NUMBER)
        return const_cast<char*>(LONG_ERROR_TEXT);
    static auto* const next = reinterpret_cast<char* (*)(int)>(dlsym(RTLD_NEXT, "strerror"));
    return next(error);
}
