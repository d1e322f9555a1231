# SPDX-License-Identifier: MIT
"""The LAVA test definition, run as a LAVA job runs it, against emulated boards.

The overlay is laid out as the dispatcher deploys it: lava-dispatcher's own test shell
helpers in bin/ with the interpreter line the dispatcher gives them, the definition's run
steps in run.sh after its parameters and the job's, and lava-test-runner starting it. The
results are read back from the signals on the runner's output, with the dispatcher's own
parser of a test case's fields, and from the files the helpers wrote.
"""

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest
import yaml
from jsonschema import Draft202012Validator

import lava_dispatcher
from lava_dispatcher.actions.test.shell import handle_testcase

# the test shell helpers of the lava-dispatcher the test imports, installed or unpacked
HELPERS = Path(lava_dispatcher.__file__).parent / "lava_test_shell"
SOURCE = Path(os.environ["VUSBPROBE_SOURCE_DIR"])
EMULATOR = os.environ["USB_EMULATOR"]
AS_NOBODY = str(Path(__file__).parent.parent / "vusbprobe-as-nobody.sh")
VUSBPROBE = os.environ["VUSBPROBE"]
SIGNAL = re.compile(r"<LAVA_SIGNAL_(\S+) ([^>]+)>")
TEST_NAME = "0_vusbprobe"


def deploy(overlay, parameters):
    """The overlay of one test definition, with the job's parameters."""
    bin_dir = overlay / "bin"
    bin_dir.mkdir(parents=True)
    for helper in HELPERS.glob("lava-*"):
        target = bin_dir / helper.name
        text = helper.read_text()
        target.write_text(text if text.startswith("#!") else "#!/bin/sh\n\n" + text)
        target.chmod(0o755)
    runner = overlay / "0" / "tests" / TEST_NAME
    shutil.copytree(SOURCE / "contrib" / "lava", runner / "contrib" / "lava")
    (runner / "uuid").write_text("1_1\n")
    definition = yaml.safe_load((runner / "contrib/lava/vusbprobe.yaml").read_text())
    lines = [f"{name}='{value or ''}'\n" for name, value in definition["params"].items()]
    lines += [f"{name}='{value}'\n" for name, value in parameters.items()]
    lines += ["set -e\n", "set -x\n", f"export TESTRUN_ID={TEST_NAME}\n", f"cd {runner}\n",
              "UUID=`cat uuid`\n", "set +x\n", 'echo "<LAVA_SIGNAL_STARTRUN $TESTRUN_ID $UUID>"\n',
              "set -x\n"]
    lines += [step + "\n" for step in definition["run"]["steps"]]
    lines += ["set +x\n", 'echo "<LAVA_SIGNAL_ENDRUN $TESTRUN_ID $UUID>"\n']
    (runner / "run.sh").write_text("".join(lines))
    (overlay / "0" / "lava-test-runner.conf").write_text(f"{runner}\n")


def run_job(tmp_path, emulator_options, parameters):
    overlay = tmp_path / "lava-1"
    deploy(overlay, {"VUSBPROBE": VUSBPROBE, **parameters})
    done = subprocess.run([EMULATOR, *emulator_options, "--", str(overlay / "bin/lava-test-runner"),
                           str(overlay / "0")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=60, check=False)
    signals = SIGNAL.findall(done.stdout)
    cases = {}
    for name, params in signals:
        if name == "TESTCASE":
            case = handle_testcase(params.split())
            cases[case.pop("test_case_id")] = case
    raised = [params for name, params in signals if name == "TESTRAISE"]
    (results,) = (overlay / "0" / "results").glob(f"{TEST_NAME}-*")
    files = {}
    for case in (results / "results").glob("*") if (results / "results").exists() else []:
        files[case.name] = {item.name: item.read_text().strip() for item in case.iterdir()}
    return done.stdout, cases, raised, files, (results / "return_code").read_text().strip()


VERDICTS = ["vusbprobe-test", "check", "echo", "status"]
FIGURES = {"echo-rate": "exchanges/s", "echo-latency-p50": "us", "echo-latency-p99": "us",
           "echo-failures": "failures"}


@pytest.mark.parametrize("emulator_options, parameters, verdicts, failures, node", [
    ([], {"PORT": "1-1", "SEED": "7", "COUNT": "200"},
     {"vusbprobe-test": "pass", "check": "pass", "echo": "pass", "status": "pass"}, "0",
     "/dev/bus/usb/001/002"),
    # seed 1 sends 0xeebc in exchange 3, which reads otherwise swapped
    (["--fault", "3:swapped"], {"PORT": "1-1", "SEED": "1", "COUNT": "200"},
     {"vusbprobe-test": "fail", "check": "pass", "echo": "fail", "status": "pass"}, "1",
     "/dev/bus/usb/001/002"),
    # three boards: only the one at the port is tested, the others' faults do not show
    (["--fault", "0:swapped", "--device", "--device", "--fault", "0:swapped"], {"PORT": "1-2"},
     {"vusbprobe-test": "pass", "check": "pass", "echo": "pass", "status": "pass"}, "0",
     "/dev/bus/usb/001/003"),
], ids=["pass", "firmware_failure", "one_board_by_port"])
def test_verdict_and_figures_are_cases_of_their_own(tmp_path, emulator_options, parameters,
                                                    verdicts, failures, node):
    output, cases, raised, files, return_code = run_job(tmp_path, emulator_options, parameters)
    assert raised == [], output
    assert return_code == "0", output
    assert set(cases) == set(VERDICTS) | set(FIGURES), output
    for name, result in verdicts.items():
        # a verdict carries no measurement, so a result store keeps it as a pass or a fail
        assert cases[name] == {"result": result}, (name, output)
        assert files[name] == {"result": result}
    for name, units in FIGURES.items():
        assert cases[name]["result"] == "pass"
        assert cases[name]["units"] == units
        assert float(cases[name]["measurement"]) >= 0
        assert files[name] == {"result": "pass", "units": units,
                               "measurement": cases[name]["measurement"]}
    assert cases["echo-failures"]["measurement"] == failures
    assert float(cases["echo-latency-p99"]["measurement"]) >= float(cases["echo-latency-p50"]["measurement"])
    assert f"vusbprobe: {node} at port {parameters['PORT']}" in output
    if "SEED" in parameters:
        assert f"seed {parameters['SEED']}" in output


def wrapper(tmp_path, body):
    """A lab's wrapper script around vusbprobe, for the definition's VUSBPROBE."""
    script = tmp_path / "vusbprobe-wrapper"
    script.write_text("#!/bin/sh\n" + body + "\n")
    script.chmod(0o755)
    return str(script)


@pytest.mark.parametrize("emulator_options, parameters, said", [
    # nothing at the port: the board did not come up
    ([], {"PORT": "1-2", "WAIT": "0"}, "lab error, status 3: no device with the IDs 16c0:05dc at port 1-2"),
    # only root may open the board's node, and vusbprobe runs as nobody
    (["--share", "--node-mode", "600"], {"PORT": "1-1", "WAIT": "0", "VUSBPROBE": AS_NOBODY},
     "lab error, status 4: cannot open /dev/bus/usb/001/002 (port 1-1)"),
    # a wrapper whose vusbprobe is not installed, or is no program
    ([], {"PORT": "1-1", "WRAPPER": 'exec /nonexistent/vusbprobe "$@"'}, "lab error, status 127: see the log"),
    ([], {"PORT": "1-1", "WRAPPER": 'exec / "$@"'}, "lab error, status 126: see the log"),
], ids=["no_board", "cannot_open", "program_not_found", "program_cannot_run"])
def test_lab_errors_are_raised_not_failed(tmp_path, emulator_options, parameters, said):
    if parameters.get("VUSBPROBE") == AS_NOBODY and os.getuid() != 0:
        pytest.skip("running vusbprobe as another user needs root")
    os.environ["VUSBPROBE_PROGRAM"] = VUSBPROBE
    if "WRAPPER" in parameters:
        parameters = {**parameters, "VUSBPROBE": wrapper(tmp_path, parameters["WRAPPER"])}
    output, cases, raised, files, return_code = run_job(tmp_path, emulator_options, parameters)
    assert cases == {} and files == {}, output
    assert len(raised) == 1, output
    assert raised[0].startswith(f"vusbprobe: {said}"), raised
    # lava-test-raise ends the run: the steps' shell stops there
    assert return_code != "0"
    assert "<LAVA_SIGNAL_ENDRUN" not in output


# The report of a test that a SIGTERM stopped during its echo run, as vusbprobe writes it (the
# check's rules but one left out), and of one stopped while it waited for the board.
HEADER = {"format_version": 1, "version": "0.2.0", "host": "vm", "started": "2026-12-31T00:45:41.953Z",
          "result": "interrupted", "seed": 7}
ENDING = {"error": None, "signal": "SIGTERM"}
INTERRUPTED_ECHO = {**HEADER, "devices": [{
    "node": "/dev/bus/usb/001/002", "bus": 1, "address": 2, "port": "1-1", "manufacturer": "usbprobe.example.org",
    "product": "Trevanko", "serial": "Ostrelin", "seed": 7, "checks": [
        {"name": "check", "result": "pass",
         "rules": [{"name": "device.bLength", "result": "pass", "section": "USB 2.0 §9.6.1", "severity": "fail"}],
         "requests": [{"bmRequestType": 128, "bRequest": 6, "wValue": 256, "wIndex": 0, "wLength": 18, "result": 18}]},
        {"name": "echo", "result": "interrupted", "count": 100000, "duration_s": None, "keep_going": False,
         "exchanges": 1075, "lost_exchanges": 0, "failures": 0, "first_failure": None,
         "failures_by_kind": {"transfer_error": {}, "short_reply": 0, "wrong_command": 0, "wrong_return": 0,
                              "wrong_value": 0},
         "device_gone": False, "seconds": 1.469285404, "rate_per_s": 731.6,
         "latency_us": {"min": 1187.2, "p50": 1314.8, "p99": 3088.4, "max": 7100.1}, "recoveries": []}],
    "not_run": None}], **ENDING}
INTERRUPTED_WAIT = {**HEADER, "devices": [], **ENDING}
SCHEMA = SOURCE / "cli" / "vusbprobe-report.schema.json"


@pytest.mark.parametrize("report, cases_recorded, said", [
    (INTERRUPTED_ECHO, {"vusbprobe-test": "unknown", "check": "pass", "echo": "unknown", "echo-rate": "pass",
                        "echo-latency-p50": "pass", "echo-latency-p99": "pass", "echo-failures": "pass"},
     "vusbprobe: interrupted by SIGTERM, status 143"),
    (INTERRUPTED_WAIT, {}, "vusbprobe: interrupted by SIGTERM before a board was tested, status 143"),
], ids=["during_echo", "during_wait"])
def test_interrupted_run_records_what_it_did_and_is_raised(tmp_path, report, cases_recorded, said):
    Draft202012Validator(json.loads(SCHEMA.read_text(encoding="utf-8"))).validate(report)
    (tmp_path / "report.json").write_text(json.dumps(report, indent=2) + "\n")
    program = wrapper(tmp_path, f"cat '{tmp_path / 'report.json'}'; exit 143")
    output, cases, raised, files, return_code = run_job(tmp_path, [], {"PORT": "1-1", "VUSBPROBE": program})
    # LAVA knows pass, fail, skip and unknown: a check cut short is unknown
    assert {name: case["result"] for name, case in cases.items()} == cases_recorded, output
    assert {name: case["result"] for name, case in files.items()} == cases_recorded
    if cases_recorded:
        assert cases["echo-rate"]["measurement"] == "731.6"
    assert raised == [said], output
    assert return_code != "0"
    assert "<LAVA_SIGNAL_ENDRUN" not in output
