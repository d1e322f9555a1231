#!/bin/sh
# SPDX-License-Identifier: MIT
# One scenario's outcome from the guest's results: its log, and whether its status was the one expected.
# Usage: check_scenario.sh RESULTS NAME
set -eu
results=$1
name=$2
if [ ! -f "$results/$name.result" ]; then
    echo "the scenario $name did not run in the guest (see kernel.boot and $results/console.txt)" >&2
    exit 1
fi
cat "$results/$name.log"
read -r seen expected < "$results/$name.result"
echo "--- status $seen, expected $expected"
[ "$seen" = "$expected" ]
