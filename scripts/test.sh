#!/usr/bin/env bash
# Sets up, builds and runs every test: a warning-free g++ build with all tests, then a clang build
# with AddressSanitizer and UndefinedBehaviorSanitizer that runs the tests needing no display and
# the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUSBPROBE_WERROR=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

# This build's test device reports a non-ASCII manufacturer text, typed in UTF-8: the host's header
# and the udev rule must agree with the firmware model, which decodes the text on its own.
CC=clang CXX=clang++ cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug \
  -DVUSBPROBE_WERROR=ON -DVUSBPROBE_SANITIZE=ON -DVUSBPROBE_FUZZ=ON -DVUSBDEVICE_MANUFACTURER=usbprobe.exämple.org
cmake --build build/sanitize -j "$jobs"
ctest --test-dir build/sanitize --output-on-failure -j "$jobs" -LE display
