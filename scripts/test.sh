#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, builds and runs every test: the code's habits (scripts/lint.sh), a warning-free g++
# build with all tests, a build with the longest manufacturer text for the tests that carry it end
# to end, then a clang build with AddressSanitizer and UndefinedBehaviorSanitizer that runs the
# tests needing no shared display (the window scenarios start X servers of their own) and the fuzz
# targets (the kernel tests run in the first build only), and one of the runner alone with
# ThreadSanitizer, on which build/test's multi-board and soak tests run. The later builds compile
# beside the earlier builds' tests. Builds go to build/test, build/test-long-manufacturer,
# build/sanitize and build/tsan; scripts/run.sh keeps build/release.
#
# Usage: test.sh [--quick]
# --quick: only the build/test suite, for the cycle of changing and testing; the full command
# before a change goes in.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=false
case ${1:-} in
  --quick) quick=true ;;
  '') ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac
# Each stage's wall time and the processor time of all it ran (user and system, its children's
# included), on standard error: the 2-core estimate in the README is made from these.
stage() {
  local TIMEFORMAT="test.sh: $1: %0R s wall, %0U s user, %0S s sys"
  shift
  time "$@"
}

stage setup ./scripts/setup.sh
stage tools ./scripts/unpack-tools.sh
$quick || stage lint ./scripts/lint.sh

jobs=$(nproc)
# Twice as many tests as cores: many of them spend their time waiting on the emulated device's
# time-outs. Every test has a time-out of its own; this one only catches a test that was given none.
ctest_run=(ctest --output-on-failure -j "$((jobs * 2))" --timeout 300)
# Every entry has a time-out and the label of its part.
check_entries() { ctest --test-dir "$1" --show-only=json-v1 | /usr/bin/python3 tests/test_properties.py; }

# The test builds keep line tables only: backtraces and the sanitizers' reports still name files and
# lines, and g++ compiles a quarter faster at -O2 without the rest. (The package keeps full debug
# information for its -dbgsym package.)
line_tables=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUSBPROBE_WERROR=ON "${line_tables[@]}"
stage "build test" cmake --build build/test -j "$jobs"
check_entries build/test
if $quick; then
  stage "tests test" "${ctest_run[@]}" --test-dir build/test
  exit 0
fi

# A manufacturer text of the longest allowed length, 126 characters: only what carries it from the
# host's search through libusb to the device and into the window is built and run.
longest_manufacturer=$(printf 'm%.0s' {1..126})
cmake -S . -B build/test-long-manufacturer -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUSBPROBE_WERROR=ON \
  "${line_tables[@]}" -DVUSBDEVICE_MANUFACTURER="$longest_manufacturer"

# This build's test device reports a non-ASCII manufacturer text, typed in UTF-8: the host's header
# and the udev rule must agree with the firmware model, which decodes the text on its own. The lab
# integrations' tests drive the program from Python and gain nothing from its sanitizers.
CC=clang CXX=clang++ cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DVUSBPROBE_WERROR=ON \
  -DVUSBPROBE_SANITIZE=ON -DVUSBPROBE_FUZZ=ON -DVUSBPROBE_CONTRIB=OFF -DVUSBDEVICE_MANUFACTURER=usbprobe.exämple.org

# The runner's multi-board and soak tests of build/test, run on the runner built with
# ThreadSanitizer (the emulator driving it is not): any report ends the runner with the sanitizer's
# status, which fails the test. Only the runner is built there; VUSBPROBE_UNDER_TEST hands it to the
# tests.
CC=clang CXX=clang++ cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUSBPROBE_WERROR=ON \
  "${line_tables[@]}" -DVUSBPROBE_TSAN=ON -DBUILD_TESTING=OFF -DVUSBPROBE_EMULATION=OFF \
  -DVUSBPROBE_GTK=OFF -DVUSBPROBE_FORM=OFF -DVUSBPROBE_CONTRIB=OFF

# The other three builds compile while tests run, at the lowest priority, so that they take only
# the processor time the tests leave: most tests spend much of their time waiting on the emulated
# device's time-outs or the kernel tier's guest. The sanitizer build compiles beside build/test's
# tests, the other two beside the sanitizer build's tests. Their output goes to build/NAME.log,
# shown if a build fails.
# Background jobs ignore SIGINT, and so does all they start: a run stopped with ^C, or one whose
# tests fail, ends the builds still under way as it ends.
stop_tree() {
  local child
  for child in $(pgrep -P "$1"); do stop_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
stop_background() {
  local job
  for job in $(jobs -p); do stop_tree "$job"; done
}
trap stop_background EXIT
in_background() {
  local name=$1
  shift
  { renice -n 19 -p "$BASHPID" >/dev/null && "$@"; } >"build/$name.log" 2>&1
}
# Waits for background job PID, whose output is in build/NAME.log: its stage lines on standard
# error, or the whole log and its status if it failed.
finished() {
  local pid=$1 name=$2 status=0
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then
    cat "build/$name.log"
    exit "$status"
  fi
  grep '^test.sh: ' "build/$name.log" >&2 || true
}
sanitize_build() {
  stage "build sanitize" cmake --build build/sanitize -j "$jobs"
}
last_builds() {
  stage "build test-long-manufacturer" cmake --build build/test-long-manufacturer -j "$jobs" \
    --target emulator_test main_window_test
  stage "build tsan" cmake --build build/tsan -j "$jobs" --target vusbprobe
}

in_background sanitize-build sanitize_build &
sanitize_build=$!
stage "tests test" "${ctest_run[@]}" --test-dir build/test
finished "$sanitize_build" sanitize-build
check_entries build/sanitize

in_background last-builds last_builds &
last_builds=$!
# The window scenarios start X servers of their own; the tests labelled display share one, and the
# kernel tests run in build/test only. A sanitizer's report ends a program with status 86, which no
# program here uses: with the default, 1, a report in a run that is to end with status 1 (a failed
# echo test) would go unseen.
ASAN_OPTIONS=exitcode=86 UBSAN_OPTIONS=exitcode=86 stage "tests sanitize" "${ctest_run[@]}" \
  --test-dir build/sanitize -LE 'display|kernel'
finished "$last_builds" last-builds

stage "tests test-long-manufacturer" "${ctest_run[@]}" --test-dir build/test-long-manufacturer \
  -R '^(EmulatedDevices?\.|gtk_MainWindow\.Scenario/CorrectDevicePassesTheEchoTest$)'
VUSBPROBE_UNDER_TEST=$PWD/build/tsan/cli/vusbprobe TSAN_OPTIONS=halt_on_error=1 stage "tests tsan" \
  "${ctest_run[@]}" --test-dir build/test -R '^(Soak\.|Scenarios/Runner\.Scenario/all_|Verdict\.(Signal|Second)|RunnerBoard\.)'
