# SPDX-License-Identifier: MIT
"""Flash the board, reset it, test it: pytest --lg-env lab.yaml test_board.py

Every step addresses the board by its port. A failed check fails the test with
FirmwareFailure; a board that does not come back or cannot be opened raises LabError,
which a lab reports as its own problem rather than the firmware's. Both are labgrid
ExecutionErrors. A failing run is repeated value for value with VUSBPROBE_SEED set to the
seed it printed.
"""

import os

import pytest

from labgrid.protocol import PowerProtocol, ResetProtocol
from vusbprobe_labgrid import LabError


@pytest.fixture
def probe(target):
    return target.get_driver("VusbprobeDriver")


def test_flash_reset_test(target, probe):
    target.get_driver("FlashScriptDriver").flash()
    # The new firmware from a clean start: the board's USB reset, after which vusbprobe waits
    # until it is back at its port and answers.
    try:
        reset = target.get_driver(ResetProtocol).reset()
        print(f"reset: {reset['old_node']} -> {reset['new_node']} in {reset['seconds']} s")
    except LabError:
        # A firmware that hangs too hard for a USB reset: the power driver of the board's hub
        # port (USBPowerDriver in lab.yaml) switches its power off and on, and vusbprobe waits
        # until the board answers at its port.
        target.get_driver(PowerProtocol).cycle()
        probe.status()
    report = probe.test(seed=os.environ.get("VUSBPROBE_SEED"),
                        count=os.environ.get("VUSBPROBE_COUNT", 100000))
    (board,) = report["devices"]
    echo = next(check for check in board["checks"] if check["name"] == "echo")
    print(f"seed {board['seed']}: {echo['rate_per_s']} exchanges/s, latency {echo['latency_us']} us")
