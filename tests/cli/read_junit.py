#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Reads a JUnit report as CI systems do, with junitparser, and prints what it holds as JSON:
[{"name", "tests", "failures", "errors", "skipped", "time", "timestamp", "hostname", "properties": {...},
"cases": [{"name",
"classname", "time", "result": "passed" | "failure" | "error" | "skipped", "message", "text",
"system_out", "properties": {...}}]}]."""
import json
import sys

from junitparser import JUnitXml, Properties, Property


def case_entry(case):
    properties = case.child(Properties)
    entry = {"name": case.name, "classname": case.classname, "time": case.time, "result": "passed", "message": None,
             "text": None, "system_out": case.system_out,
             "properties": {p.name: p.value for p in properties.iterchildren(Property)} if properties is not None else {}}
    for result in case.result:
        entry["result"] = result._tag
        entry["message"] = result.message
        entry["text"] = result.text
    return entry


def suites_of(path):
    suites = []
    for suite in JUnitXml.fromfile(path):
        suites.append({
            "name": suite.name,
            "tests": suite.tests,
            "failures": suite.failures,
            "errors": suite.errors,
            "skipped": suite.skipped,
            "time": suite.time,
            "timestamp": suite.timestamp,
            "hostname": suite.hostname,
            "properties": {p.name: p.value for p in suite.properties()},
            "cases": [case_entry(case) for case in suite],
        })
    return suites


if __name__ == "__main__":
    json.dump(suites_of(sys.argv[1]), sys.stdout)
