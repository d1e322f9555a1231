# SPDX-License-Identifier: MIT
"""Whole LAVA jobs on one machine: lava-run, an ssh device on localhost, emulated boards.

lava_run_job.py beside this file runs the job; here each scenario starts it under the
emulator and reads back what the dispatcher recorded: the "results" entries of its log.
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest
import yaml

HERE = Path(__file__).parent
SOURCE = Path(os.environ["VUSBPROBE_SOURCE_DIR"])
EMULATOR = os.environ["USB_EMULATOR"]
VUSBPROBE = os.environ["VUSBPROBE"]

if os.getuid() != 0 or subprocess.run(["unshare", "--mount", "true"], check=False).returncode != 0:
    pytest.skip("the ssh device logs in as root and runs in a mount namespace: needs root",
                allow_module_level=True)


def run_job(tmp_path, emulator_options, parameters):
    """The dispatcher's results of the test definition, and of the job, by case."""
    work = tmp_path / "job"
    assignments = [f"{name}={value}" for name, value in {"VUSBPROBE": VUSBPROBE, **parameters}.items()]
    done = subprocess.run([EMULATOR, *emulator_options, "--", sys.executable, str(HERE / "lava_run_job.py"),
                           str(work), str(SOURCE), *assignments],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=280, check=False)
    log = (work / "job.log").read_text() if (work / "job.log").exists() else done.stdout
    entries = [yaml.safe_load(line) for line in log.splitlines() if '"lvl": "results"' in line]
    results = [entry["msg"] for entry in entries]
    cases = {result["case"]: result for result in results if result["definition"] == "0_vusbprobe"}
    (job,) = [result for result in results if result["definition"] == "lava" and result["case"] == "job"]
    return cases, job, log


def test_passing_board(tmp_path):
    cases, job, log = run_job(tmp_path, [], {"PORT": "1-1", "SEED": "5", "COUNT": "100"})
    assert job["result"] == "pass", log
    for name in ("vusbprobe-test", "check", "echo", "status"):
        assert cases[name]["result"] == "pass", log
        assert "measurement" not in cases[name]
    assert cases["echo-rate"]["units"] == "exchanges/s"
    assert float(cases["echo-rate"]["measurement"]) > 0
    assert cases["echo-latency-p50"]["units"] == cases["echo-latency-p99"]["units"] == "us"
    assert float(cases["echo-failures"]["measurement"]) == 0
    assert "seed 5" in log


def test_firmware_failure_is_a_failed_case_of_a_complete_job(tmp_path):
    # seed 1 sends 0xeebc in exchange 3, which reads otherwise swapped
    cases, job, log = run_job(tmp_path, ["--fault", "3:swapped"], {"PORT": "1-1", "SEED": "1"})
    assert job["result"] == "pass", log
    assert cases["vusbprobe-test"]["result"] == "fail"
    assert cases["echo"]["result"] == "fail"
    assert cases["check"]["result"] == cases["status"]["result"] == "pass"
    assert float(cases["echo-failures"]["measurement"]) == 1


def test_lab_error_ends_the_job_with_the_message(tmp_path):
    cases, job, log = run_job(tmp_path, [], {"PORT": "1-2", "WAIT": "0"})
    # no case of the definition: neither a pass nor a fail is recorded for the firmware
    assert not [name for name in cases if name != "0_vusbprobe"], log
    assert job["result"] == "fail"
    # the dispatcher files lava-test-raise as an error of the test run, not as a failed case
    assert job["error_type"] == "Test"
    assert job["error_msg"] == "vusbprobe: lab error, status 3: no device with the IDs 16c0:05dc at port 1-2"
