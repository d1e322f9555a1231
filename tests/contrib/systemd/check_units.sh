#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The textfile collector's units of contrib/systemd, for the board at port 1-1 of the emulator
# the test runs under. systemd-analyze verifies the timer and the service it starts in a root of
# their own, which has this build's vusbprobe where the service runs it and systemd's own
# units; any complaint fails the test, as do a unit missing or a command that is not executable.
# Then the service's command runs as it is written, only the collector's directory in a scratch
# directory: it must pass and leave the board's metrics file.
#
# systemd-analyze and the system's units are those unpacked into TOOLS-DIR
# (scripts/unpack-tools.sh); exits 77 (skipped) where they are not.
#
# Usage: check_units.sh UNITS-DIR VUSBPROBE MAN-PAGE TOOLS-DIR
set -euo pipefail
units=$1 vusbprobe=$2 man_page=$3 tools=$4
analyze=$tools/usr/bin/systemd-analyze
if [ ! -x "$analyze" ]; then
  echo "check_units: no $analyze (scripts/unpack-tools.sh unpacks it)"
  exit 77
fi
# Its libraries where the package put them, not where its own path says.
export LD_LIBRARY_PATH=$tools/usr/lib/x86_64-linux-gnu/systemd${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
instance=1-1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/bin" "$root/usr/lib/systemd" "$root/etc/systemd/system" "$root/collector" "$root/man/man1"
cp "$vusbprobe" "$root/usr/bin/vusbprobe"
cp "$man_page" "$root/man/man1/"
cp -r "$tools/lib/systemd/system" "$root/usr/lib/systemd/"
cp "$units"/vusbprobe-metrics@.service "$units"/vusbprobe-metrics@.timer "$root/etc/systemd/system/"

# The Documentation= pages are looked up with man, in this build's.
complaints=$(MANPATH=$root/man "$analyze" --root="$root" verify \
  "vusbprobe-metrics@$instance.timer" "vusbprobe-metrics@$instance.service" 2>&1) || status=$?
if [ -n "$complaints" ] || [ "${status:-0}" -ne 0 ]; then
  printf 'systemd-analyze verify (status %s):\n%s\n' "${status:-0}" "$complaints"
  exit 1
fi

command=$(sed -n 's/^ExecStart=//p' "$units/vusbprobe-metrics@.service")
command=${command//%i/$instance}
command=${command//\/var\/lib\/prometheus\/node-exporter/$root/collector}
command=${command/\/usr\/bin\/vusbprobe/$vusbprobe}
read -ra arguments <<<"$command"
"${arguments[@]}" >/dev/null
grep -q '^vusbprobe_result{port="1-1"' "$root/collector/vusbprobe-$instance.prom"
# one file, and no temporary one left beside it
diff <(cd "$root/collector" && printf '%s\n' *) <(echo "vusbprobe-$instance.prom")
