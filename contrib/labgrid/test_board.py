# SPDX-License-Identifier: MIT
"""Flash the board, reset it, test it: pytest --lg-env lab.yaml test_board.py

Every step addresses the board by its port. A failed check fails the test with
FirmwareFailure; a board that does not come back or cannot be opened raises LabError,
which a lab reports as its own problem rather than the firmware's. A failing run is
repeated value for value with VUSBPROBE_SEED set to the seed it printed.
"""

import os

import pytest


@pytest.fixture
def probe(target):
    return target.get_driver("VusbprobeDriver")


def test_flash_reset_test(target, probe):
    target.get_driver("FlashScriptDriver").flash()
    # The new firmware from a clean start: vusbprobe resets the board and waits until it is
    # back at its port and opens.
    reset = probe.reset()
    print(f"reset: {reset['old_node']} -> {reset['new_node']} in {reset['seconds']} s")
    report = probe.test(seed=os.environ.get("VUSBPROBE_SEED"),
                        count=os.environ.get("VUSBPROBE_COUNT", 100000))
    (board,) = report["devices"]
    echo = next(check for check in board["checks"] if check["name"] == "echo")
    print(f"seed {board['seed']}: {echo['rate_per_s']} exchanges/s, latency {echo['latency_us']} us")
    assert board["port"] == reset["port"]
