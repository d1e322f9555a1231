# SPDX-License-Identifier: MIT
"""The labgrid driver in labgrid's local mode, on emulated boards.

Each test (each case of a parametrized one) is a scenario of CMakeLists.txt beside this file,
which names the emulated boards it runs on: pytest runs under the emulator that makes them,
as in usb-emulator OPTIONS -- python3 -m pytest --lg-env lab.yaml test_driver.py::NAME.
"""

import os
from pathlib import Path

import pytest

from vusbprobe_labgrid import FirmwareFailure, LabError


@pytest.fixture
def probe(target):
    return target.get_driver("VusbprobeDriver")


def echo_check(report):
    (device,) = report["devices"]
    return next(check for check in device["checks"] if check["name"] == "echo")


def test_pass_returns_the_report(probe):
    report = probe.test(seed=42, count=200)
    assert report["result"] == "pass"
    (device,) = report["devices"]
    assert device["port"] == probe.board.path == "1-1"
    assert device["seed"] == 42
    assert [check["result"] for check in device["checks"]] == ["pass", "pass", "pass"]
    assert echo_check(report)["exchanges"] == 200
    # options are passed through by name, flags as flags
    soak = probe.echo(count=50, keep_going=True, seed=7)
    assert echo_check(soak)["keep_going"] is True
    assert echo_check(soak)["exchanges"] == 50


def test_missing_program_is_a_lab_error(probe):
    probe.executable = "/nonexistent/vusbprobe"
    with pytest.raises(LabError, match="cannot run /nonexistent/vusbprobe"):
        probe.test()


def test_firmware_failure(probe):
    with pytest.raises(FirmwareFailure) as raised:
        probe.test(seed=42, count=200)
    failure = raised.value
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
    probe.executable = executable
    with pytest.raises(LabError) as raised:
        probe.test()
    assert not isinstance(raised.value, FirmwareFailure)
    assert raised.value.status == status
    assert said in str(raised.value)
    assert raised.value.report["devices"] == []


def test_board_not_back_after_reset_is_a_lab_error(probe):
    with pytest.raises(LabError) as raised:
        probe.reset(wait=0.5)
    assert raised.value.status == 3
    assert "did not come back" in str(raised.value)
    assert raised.value.report["old_node"] == "/dev/bus/usb/001/002"
    assert raised.value.report["new_node"] is None


def test_match_by_port_and_udev_properties(env):
    probe = env.get_target("second").get_driver("VusbprobeDriver")
    # the boards at 1-1 and 1-3 answer wrong: only the one at 1-2 is tested
    report = probe.test(count=100)
    assert report["result"] == "pass"
    (device,) = report["devices"]
    assert device["port"] == "1-2"
    assert device["node"] == probe.board.devnode == "/dev/bus/usb/001/003"
