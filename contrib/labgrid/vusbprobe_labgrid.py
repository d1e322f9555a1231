# SPDX-License-Identifier: MIT
"""labgrid driver that runs vusbprobe on the board a USB resource describes.

Load it from the environment file with ``imports: [vusbprobe_labgrid]`` and bind
``VusbprobeDriver`` to the ``USBFlashableDevice`` (or, through a coordinator, the
``NetworkUSBFlashableDevice``) that matches the test device. The board is selected by the
resource's port path, which survives re-enumeration; on an exported board vusbprobe runs on
the exporter host through the resource's command prefix (ssh).
"""

import json
import shlex
import subprocess

import attr

from labgrid.driver.common import Driver
from labgrid.factory import target_factory
from labgrid.step import step

__all__ = ["VusbprobeDriver", "VusbprobeError", "FirmwareFailure", "LabError"]


class VusbprobeError(Exception):
    """vusbprobe did not give a verdict: a bad command line or an unexpected status.

    ``status`` is the exit status, ``report`` the parsed JSON report (None when there was
    none) and ``stderr`` vusbprobe's messages.
    """

    def __init__(self, message, status=None, report=None, stderr=""):
        super().__init__(message)
        self.status = status
        self.report = report
        self.stderr = stderr


class FirmwareFailure(VusbprobeError):
    """A check failed on the board (status 1): the firmware is at fault."""


class LabError(VusbprobeError):
    """The lab is at fault, not the firmware: no board at the port (status 3), a board
    that cannot be opened (status 4), or vusbprobe or the exporter host not reachable."""


# Statuses that say nothing about the firmware: 3 and 4 are vusbprobe's, 126 and 127 the
# shell's for a program that cannot run or is not installed, 255 ssh's own failure.
LAB_STATUSES = {3, 4, 126, 127}
SSH_FAILURE = 255


def option_arguments(options):
    """Command-line options from keyword arguments: ``keep_going=True`` is
    ``--keep-going``, ``seed=42`` is ``--seed 42``; None and False leave an option out."""
    arguments = []
    for name, value in options.items():
        flag = "--" + name.replace("_", "-")
        if value is None or value is False:
            continue
        if value is True:
            arguments.append(flag)
        else:
            arguments += [flag, str(value)]
    return arguments


def failed_checks(report):
    """One line per check that failed, from the JSON report of the one board."""
    lines = []
    for device in (report or {}).get("devices", []):
        if device.get("not_run"):
            lines.append(device["not_run"])
        for check in device.get("checks", []):
            if check.get("result") == "pass":
                continue
            first = check.get("first_failure") or {}
            rules = [rule["name"] for rule in check.get("rules", []) if rule.get("result") != "pass"]
            detail = first.get("verdict") or check.get("error") or ", ".join(rules) or check.get("result")
            lines.append(f"{check['name']}: {detail}")
    return lines


@target_factory.reg_driver
@attr.s(eq=False)
class VusbprobeDriver(Driver):
    """Runs ``vusbprobe COMMAND --port PATH --json`` for the bound board.

    Attributes:
        executable: the program, on the host that has the board (default ``vusbprobe``
            from the PATH, as the Debian package installs it)
        wait: seconds vusbprobe waits for the board to appear and open (``--wait``),
            so that a run right after a flash or reset finds the new instance
    """

    bindings = {"board": {"USBFlashableDevice", "NetworkUSBFlashableDevice"}}

    executable = attr.ib(default="vusbprobe", validator=attr.validators.instance_of(str))
    wait = attr.ib(default=10.0, converter=float)

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.port = None

    def on_activate(self):
        self.port = self.board.path

    def current_port(self):
        """The board's port path. While the board re-enumerates the resource has no
        device and so no path; the port it was at is still where it comes back."""
        self.board.poll()
        if self.board.path:
            self.port = self.board.path
        if not self.port:
            raise LabError(f"{self.board} has no port path: the board was never seen")
        return self.port

    def command_line(self, command, options):
        port = self.current_port()
        options = {"wait": self.wait, **options}
        arguments = [self.executable, command, "--port", port, "--json"] + option_arguments(options)
        prefix = self.board.command_prefix
        if prefix:
            # ssh hands the words to the remote shell as one line.
            return prefix + [shlex.join(arguments)]
        return arguments

    @Driver.check_active
    @step(args=["command", "options"], result=True)
    def run(self, command="test", **options):
        """Runs a vusbprobe command on the board and returns its JSON report as a dict.

        Keyword arguments are passed on as options (``seed=42, count=100000,
        keep_going=True`` gives ``--seed 42 --count 100000 --keep-going``); ``wait``
        overrides the driver's. Raises FirmwareFailure for status 1, LabError for 3 and 4
        (and when vusbprobe or the exporter host cannot be reached), VusbprobeError for
        anything else that is not 0.
        """
        arguments = self.command_line(command, options)
        remote = bool(self.board.command_prefix)
        try:
            done = subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL, text=True, check=False)
        except OSError as error:
            raise LabError(f"cannot run {arguments[0]}: {error.strerror}") from error
        try:
            report = json.loads(done.stdout) if done.stdout.strip() else None
        except json.JSONDecodeError:
            report = None
        status = done.returncode
        stderr = done.stderr.strip()
        if status == 0:
            return report
        said = (report or {}).get("error") or stderr or f"exit status {status}"
        where = f"{self.port} on {self.board.host}" if remote else self.port
        if status == 1:
            lines = failed_checks(report) or [said]
            raise FirmwareFailure(f"vusbprobe {command} failed on {where}: " + "; ".join(lines),
                                  status, report, stderr)
        if status in LAB_STATUSES or (remote and status == SSH_FAILURE):
            raise LabError(f"vusbprobe {command} on {where}: {said} (status {status})",
                           status, report, stderr)
        raise VusbprobeError(f"vusbprobe {command} on {where}: {said} (status {status})",
                             status, report, stderr)

    def test(self, **options):
        """Descriptor check, echo run and status: ``vusbprobe test``."""
        return self.run("test", **options)

    def echo(self, **options):
        """An echo run alone, e.g. a soak: ``echo(duration=3600, keep_going=True)``."""
        return self.run("echo", **options)

    def check(self, **options):
        """The descriptor check alone."""
        return self.run("check", **options)

    def status(self, **options):
        """The board's state byte and tick counter."""
        return self.run("status", **options)

    def reset(self, **options):
        """A USB port reset of the board, waiting until it is back at its port."""
        return self.run("reset", **options)
