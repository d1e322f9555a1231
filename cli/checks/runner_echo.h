// SPDX-License-Identifier: MIT
// The echo run: CMD_ECHO exchanges with values drawn from a seed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>

#include "results.h"
#include "vusbdevice.h"

namespace vusbprobe {

struct EchoSettings {
    unsigned count = 1000;
    std::optional<double> durationSeconds; // instead of `count`
    bool keepGoing = false;                // count failures instead of stopping at the first
    std::uint32_t seed = 0;
    // Called every 64 exchanges and at the end with the exchanges done and the part of the run
    // done, from 0 to 1; may be empty.
    std::function<void(std::uint64_t done, double part)> progress;
    // The run is cut into intervals of this length, each summed up in the result and passed to
    // `onInterval` (which may be empty) as it ends; the last one ends with the run.
    std::optional<double> intervalSeconds;
    std::function<void(const EchoInterval&)> onInterval;
    // When set, a board that stopped answering is handed to it with the Recovery's exchange,
    // lostExchanges and gone filled in; it fills in the rest and returns the handle to go on
    // with, or null when the board did not come back, which ends the run.
    std::function<usb_dev_handle*(Recovery&)> recover;
};

// The value of every exchange comes from the seed alone: the same seed sends the same values with
// any build, as the standard fixes mt19937's sequence. The engine is mt19937's with 32-bit words
// rather than uint_fast32_t's 64, which the standard gives the same sequence, in fewer instructions.
class EchoValues {
public:
    explicit EchoValues(std::uint32_t seed) : generator_(seed) {}
    unsigned next() { return static_cast<unsigned>(generator_() >> 16); }

private:
    std::mersenne_twister_engine<std::uint32_t, 32, 624, 397, 31, 0x9908b0df, 11, 0xffffffff, 7, 0x9d2c5680, 15,
                                 0xefc60000, 18, 1812433253>
        generator_;
};

// Device k of a run with --all uses this seed; device 0 the run's own.
std::uint32_t deviceSeed(std::uint32_t seed, unsigned k);

// Sends CMD_ECHO `count` times, or for `durationSeconds`, with values drawn from the seed; stops
// at the first bad exchange unless it keeps going. Safe to run on several threads at once, one
// device each: the error texts come from the errno, not from libusb's shared buffer.
EchoResult runEcho(usb_dev_handle* handle, const EchoSettings& settings);

} // namespace vusbprobe
