#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Reads `ctest --show-only=json-v1` on standard input and names every test that has no time-out
or no label of the part it tests, so that each can be picked by its part and none can hang."""
import json
import sys

PARTS = {"common", "gtk", "form", "cli", "emulator", "device", "packaging", "contrib", "bench", "fuzz", "kernel"}

faults = []
for test in json.load(sys.stdin)["tests"]:
    properties = {p["name"]: p["value"] for p in test.get("properties", [])}
    if "TIMEOUT" not in properties:
        faults.append(f"{test['name']}: no TIMEOUT")
    if not PARTS & set(properties.get("LABELS", [])):
        faults.append(f"{test['name']}: no label of a part ({', '.join(sorted(PARTS))})")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
