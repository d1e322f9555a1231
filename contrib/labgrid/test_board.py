# SPDX-License-Identifier: MIT
"""Flash the board, reset it, test it: pytest --lg-env lab.yaml test_board.py

Every step addresses the board by its port. A failed check fails the test with
FirmwareFailure; a board that does not come back or cannot be opened raises LabError,
which a lab reports as its own problem rather than the firmware's.
"""

import os

import pytest


@pytest.fixture
def probe(target):
    return target.get_driver("VusbprobeDriver")


def test_flash_reset_test(target, probe, record_property):
    target.get_driver("FlashScriptDriver").flash()
    # The new firmware from a clean start: vusbprobe resets the board and waits until it is
    # back at its port and opens.
    reset = probe.reset()
    record_property("reset", reset)
    # The seed makes a failing run repeatable: VUSBPROBE_SEED=<the seed of the report>.
    seed = os.environ.get("VUSBPROBE_SEED")
    report = probe.test(seed=seed, count=100000)
    (board,) = report["devices"]
    record_property("seed", board["seed"])
    echo = next(check for check in board["checks"] if check["name"] == "echo")
    record_property("rate_per_s", echo["rate_per_s"])
    record_property("latency_us", echo["latency_us"])
