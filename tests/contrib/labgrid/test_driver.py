# SPDX-License-Identifier: MIT
"""The labgrid driver in labgrid's local mode, on emulated boards.

Each test (each case of a parametrized one) is a scenario of CMakeLists.txt beside this file,
which names the environment file and the emulated boards it runs on: pytest runs under the
emulator that makes them, as in usb-emulator OPTIONS -- python3 -m pytest --lg-env lab.yaml
test_driver.py::NAME.
"""

import json
import logging
import os
import socket
from pathlib import Path

import pytest
from jsonschema import Draft202012Validator

from labgrid.driver.exception import ExecutionError
from labgrid.protocol import PowerProtocol, ResetProtocol
from labgrid.step import steps

import vusbprobe_labgrid
from vusbprobe_labgrid import FirmwareFailure, LabError, VusbprobeError, option_arguments, parse_report, time_out


@pytest.fixture(autouse=True)
def reports_conform(monkeypatch):
    """Every report vusbprobe gives the driver, checked against the schema of its JSON outputs
    when VUSBPROBE_REPORT_SCHEMA names it."""
    schema = os.environ.get("VUSBPROBE_REPORT_SCHEMA")
    if not schema:
        return
    validator = Draft202012Validator(json.loads(Path(schema).read_text(encoding="utf-8")))

    def conforming(output):
        report = parse_report(output)
        if report is not None:
            validator.validate(report)
        return report

    monkeypatch.setattr(vusbprobe_labgrid, "parse_report", conforming)


@pytest.fixture
def probe(target):
    return target.get_driver("VusbprobeDriver")


@pytest.fixture
def driver_steps():
    """The driver's steps while the test runs, as (title, state, the result labgrid logs with it)."""
    events = []

    def seen(event):
        if event.step.source.__class__.__name__ == "VusbprobeDriver" and "state" in event.data:
            events.append((event.step.title, event.data["state"], event.data.get("result")))

    steps.subscribe(seen)
    yield events
    steps.unsubscribe(seen)


def echo_check(report):
    (device,) = report["devices"]
    return next(check for check in device["checks"] if check["name"] == "echo")


def test_pass_returns_the_report(probe, driver_steps):
    report = probe.test(seed=42, count=200)
    assert report["result"] == "pass"
    (device,) = report["devices"]
    assert device["port"] == probe.board.path == "1-1"
    assert device["seed"] == 42
    assert [check["result"] for check in device["checks"]] == ["pass", "pass", "pass"]
    assert echo_check(report)["exchanges"] == 200
    # options are passed through by name, flags as flags, and a False flag is left out
    soak = probe.echo(count=50, keep_going=True, seed=7)
    assert echo_check(soak)["keep_going"] is True
    assert echo_check(soak)["exchanges"] == 50
    assert echo_check(probe.echo(count=50, keep_going=False))["keep_going"] is False
    probe.status()
    probe.check()
    assert probe.run("status")["result"] == "pass"
    # one step per command, named by it; the report is returned, not logged with the step
    commands = ["test", "echo", "echo", "status", "check", "status"]
    assert driver_steps == [(command, state, None) for command in commands for state in ("start", "stop")]


@pytest.mark.parametrize("options, arguments", [
    ({"keep_going": True, "seed": 42}, ["--keep-going", "--seed", "42"]),
    ({"keep_going": False, "seed": None, "strict": False}, []),
    ({"wait": 0.5, "count": 100000}, ["--wait", "0.5", "--count", "100000"]),
    ({"recover": "power-cycle"}, ["--recover", "power-cycle"]),
])
def test_option_arguments(options, arguments):
    assert option_arguments(options) == arguments


def test_missing_program_is_a_lab_error(probe):
    probe.tool = "/nonexistent/vusbprobe"
    with pytest.raises(LabError, match="cannot run /nonexistent/vusbprobe"):
        probe.test()


def test_firmware_failure(probe):
    with pytest.raises(FirmwareFailure) as raised:
        probe.test(seed=42, count=200)
    failure = raised.value
    assert isinstance(failure, ExecutionError)
    assert failure.status == 1
    assert str(failure).startswith("vusbprobe test failed on 1-1: echo: received 0x")
    assert "in exchange 3" in str(failure)
    assert failure.report["result"] == "fail"
    assert echo_check(failure.report)["first_failure"]["exchange"] == 3


AS_NOBODY = str(Path(__file__).parent.parent / "vusbprobe-as-nobody.sh")


@pytest.mark.parametrize("status, said, executable", [
    # the board at the port still has its bootloader's IDs
    (3, "no device with the IDs 16c0:05dc at port 1-1", "vusbprobe"),
    # only root may open the board's node, and vusbprobe runs as nobody
    (4, "cannot open /dev/bus/usb/001/002 (port 1-1): Permission denied", AS_NOBODY),
], ids=["no_test_device", "cannot_open"])
def test_lab_error(probe, status, said, executable):
    if executable == AS_NOBODY and os.getuid() != 0:
        pytest.skip("running vusbprobe as another user needs root")
    probe.tool = executable
    with pytest.raises(LabError) as raised:
        probe.test()
    assert not isinstance(raised.value, FirmwareFailure)
    assert raised.value.status == status
    assert said in str(raised.value)
    assert raised.value.report["devices"] == []


def test_board_not_back_after_reset_is_a_lab_error(probe):
    # the board is back 3 s after a reset; the driver's own wait is 0
    with pytest.raises(LabError) as raised:
        probe.reset(wait=0.5)
    assert raised.value.status == 3
    assert "did not come back" in str(raised.value)
    assert raised.value.report["old_node"] == "/dev/bus/usb/001/002"
    assert raised.value.report["new_node"] is None
    # the caller's wait, not the driver's, lets it come back
    assert probe.status(wait=10)["result"] == "pass"
    report = probe.reset(wait=10)
    assert report["result"] == "pass"
    assert report["seconds"] >= 2


def test_reset_protocol_and_power_cycle(target, probe):
    assert target.get_driver(ResetProtocol) is probe
    reset = target.get_driver(ResetProtocol).reset(wait=10)
    assert reset["command"] == "reset" and reset["new_node"] != reset["old_node"]
    cycle = probe.power_cycle(off=0.2, wait=10)
    assert cycle["command"] == "power-cycle"
    assert cycle["old_node"] == reset["new_node"] and cycle["new_node"] != cycle["old_node"]
    assert probe.test(count=20)["devices"][0]["node"] == cycle["new_node"]


def test_example_environment_beside_usb_power_driver(env):
    # contrib/labgrid/lab.yaml as shipped: its boards are not here, so nothing is activated
    target = env.get_target("main")
    probe = target.get_driver(ResetProtocol, activate=False)
    power = target.get_driver(PowerProtocol, activate=False)
    # labgrid ranks the USB reset above USBPowerDriver's reset by a power cycle
    assert type(probe).__name__ == "VusbprobeDriver"
    assert type(power).__name__ == "USBPowerDriver"
    assert probe.tool == "/usr/bin/vusbprobe"
    # the board's port 1.2 is port 2 of hub 1, whose interface the power port matches
    assert probe.board.match["ID_PATH"] == "pci-0000:00:14.0-usb-0:1.2"
    assert power.hub.match["ID_PATH"] == "pci-0000:00:14.0-usb-0:1:1.0" and power.hub.index == 2


def test_port_that_cannot_be_switched_is_a_lab_error(probe):
    with pytest.raises(LabError) as raised:
        probe.power_cycle(off=0)
    assert raised.value.status == 4
    assert raised.value.report["command"] == "power-cycle"


def test_match_by_port_and_udev_properties(env):
    probe = env.get_target("second").get_driver("VusbprobeDriver")
    # the boards at 1-1 and 1-3 answer wrong: only the one at 1-2 is tested
    report = probe.test(count=100)
    assert report["result"] == "pass"
    (device,) = report["devices"]
    assert device["port"] == "1-2"
    assert device["node"] == probe.board.devnode == "/dev/bus/usb/001/003"


PASS = json.dumps({"result": "pass", "devices": []}, indent=2) + "\n"
FAIL = json.dumps({"result": "fail", "devices": [
    {"checks": [{"name": "echo", "result": "fail", "first_failure": {"verdict": "wrong value"}}]}]}, indent=2) + "\n"
INTERRUPTED = json.dumps({"result": "interrupted", "devices": [], "signal": "SIGTERM"}, indent=2) + "\n"
NO_BOARD = json.dumps({"result": "fail", "devices": [], "error": "no device at port 1-1"}, indent=2) + "\n"


@pytest.mark.parametrize("status, output, messages, raised, said", [
    (0, PASS, "vusbprobe: a note\n", None, None),
    (0, "", "", VusbprobeError, "no JSON report (status 0): no output"),
    (0, "", "Segmentation fault\n", VusbprobeError, "no JSON report (status 0): Segmentation fault"),
    (0, '{\n  "result": "pa', "", VusbprobeError, "no JSON report"),
    (0, "[1]\n", "", VusbprobeError, "no JSON report"),
    (0, FAIL, "", VusbprobeError, "status 0 does not go with a report that says 'fail'"),
    (1, FAIL, "", FirmwareFailure, "vusbprobe test failed on 1-1: echo: wrong value"),
    # a 1 without a report is not vusbprobe's verdict (a wrong program in tools:, say)
    (1, "", "", VusbprobeError, "no JSON report (status 1)"),
    (1, PASS, "", VusbprobeError, "status 1 does not go with a report that says 'pass'"),
    (2, "", "vusbprobe: --count: 0 is out of range\n", LabError,
     "--count: 0 is out of range (status 2: bad command line"),
    (3, NO_BOARD, "", LabError, "no device at port 1-1 (status 3: no test device at the port)"),
    (4, NO_BOARD, "", LabError, "(status 4: the board cannot be opened"),
    (5, PASS, "vusbprobe: cannot write report.xml\n", LabError, "report.xml (status 5: a report was lost)"),
    (6, "", "vusbprobe: cannot fork\n", LabError, "cannot fork (status 6: host error)"),
    (126, "", "", LabError, "cannot run"),
    (127, "", "", LabError, "cannot run"),
    (130, INTERRUPTED, "", LabError, "stopped by SIGINT"),
    (143, INTERRUPTED, "", LabError, "stopped by SIGTERM"),
    ("KILL", "", "", LabError, "killed by SIGKILL"),
    ("SEGV", "", "", LabError, "killed by SIGSEGV"),
    # statuses vusbprobe never gives; 255 is ssh's own only on an exported board
    (7, PASS, "", VusbprobeError, "status 7 is none of vusbprobe's"),
    (255, "", "", VusbprobeError, "status 255 is none of vusbprobe's: no output"),
])
def test_exit_status_mapping(probe, monkeypatch, tmp_path, status, output, messages, raised, said):
    arguments = tmp_path / "arguments"
    monkeypatch.setenv("STANDIN_ARGS", str(arguments))
    monkeypatch.setenv("STANDIN_OUTPUT", output)
    monkeypatch.setenv("STANDIN_MESSAGES", messages)
    monkeypatch.setenv("STANDIN_SIGNAL" if isinstance(status, str) else "STANDIN_STATUS", str(status))
    if raised is None:
        assert probe.test(count=5) == json.loads(PASS)
    else:
        with pytest.raises(raised) as caught:
            probe.test(count=5)
        assert type(caught.value) is raised
        assert said in str(caught.value)
        assert caught.value.stderr == messages.splitlines()
        if isinstance(status, int):
            assert caught.value.status == status
        assert caught.value.report == parse_report(output.encode())
    # the program is the environment's tools: entry, with the driver's wait
    assert arguments.read_text().split() == ["test", "--port", "1-1", "--json", "--wait", "0.0", "--count", "5"]


def test_messages_in_labgrids_log(probe, monkeypatch, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="Process")
    monkeypatch.setenv("STANDIN_ARGS", str(tmp_path / "arguments"))
    monkeypatch.setenv("STANDIN_OUTPUT", PASS)
    monkeypatch.setenv("STANDIN_MESSAGES", "vusbprobe: waiting for 1-1\nvusbprobe: seed 7\n")
    probe.test()
    logged = [record.getMessage() for record in caplog.records if record.name == "Process"]
    assert logged[0].endswith("vusbprobe-standin.sh test --port 1-1 --json --wait 0.0")
    # each message as labgrid's process wrapper logs a program's output, the report not at all
    assert [line.split("] ", 1)[1] for line in logged[1:]] == ["vusbprobe: waiting for 1-1", "vusbprobe: seed 7"]


@pytest.mark.parametrize("command, options, seconds", [
    # the margin, the wait, and the count at vusbprobe's default of 1000 exchanges
    ("test", {"wait": 10.0}, 60 + 10 + 1000 * 0.05),
    ("echo", {"wait": 0.0, "count": 100000}, 60 + 100000 * 0.05),
    ("echo", {"wait": 30.0, "duration": 3600, "count": 5}, 60 + 30 + 3600),
    ("reset", {"wait": 10.0}, 60 + 10),
    ("power-cycle", {"wait": 10.0}, 60 + 10 + 2),
    ("power-cycle", {"wait": 10.0, "off": 30}, 60 + 10 + 30),
    ("status", {"wait": 0.0}, 60),
])
def test_time_out_from_options(command, options, seconds):
    assert time_out(command, options) == pytest.approx(seconds)


def test_time_out(probe, monkeypatch, tmp_path):
    monkeypatch.setenv("STANDIN_ARGS", str(tmp_path / "arguments"))
    monkeypatch.setenv("STANDIN_SLEEP", "30")
    with pytest.raises(LabError) as raised:
        probe.echo(duration=3600, timeout=0.5)
    assert "did not finish within 0.5 s" in str(raised.value)
    # stopped with SIGTERM, as vusbprobe stops a run and writes its reports
    assert raised.value.status == -15


def free_port():
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        return listener.getsockname()[1]


def exported(monkeypatch, board, prefix):
    """The board as if it were exported: labgrid's remote resources run commands through ssh."""
    monkeypatch.setattr(type(board), "command_prefix", property(lambda resource: prefix), raising=False)
    monkeypatch.setattr(type(board), "host", "exporter", raising=False)


def test_exported_board(probe, monkeypatch):
    # ssh hands the remote shell one line, which it splits into words again
    exported(monkeypatch, probe.board, ["/bin/sh", "-c", 'eval "$1"', "ssh"])
    report = probe.test(count=20, seed=3)
    assert report["devices"][0]["port"] == "1-1"
    assert report["devices"][0]["seed"] == 3
    # ssh that cannot reach the exporter host: nothing listens on that loopback port
    exported(monkeypatch, probe.board, ["ssh", "-o", "BatchMode=yes", "-p", str(free_port()), "127.0.0.1", "--"])
    with pytest.raises(LabError) as raised:
        probe.test()
    assert raised.value.status == 255
    assert "the exporter host cannot be reached" in str(raised.value)
    assert "1-1 on exporter" in str(raised.value)
