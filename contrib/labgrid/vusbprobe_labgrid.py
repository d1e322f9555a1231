# SPDX-License-Identifier: MIT
"""labgrid driver that runs vusbprobe on the board a USB resource describes.

Load it from the environment file with ``imports: [vusbprobe_labgrid]`` and bind
``VusbprobeDriver`` to the ``USBFlashableDevice`` (or, through a coordinator, the
``NetworkUSBFlashableDevice``) that matches the test device. The board is selected by the
resource's port path, which survives re-enumeration; on an exported board vusbprobe runs on
the exporter host through the resource's command prefix (ssh).

The program is the environment's ``tools: {vusbprobe: PATH}``, else ``vusbprobe`` from the
PATH. Its messages go to labgrid's process wrapper, so they are in labgrid's log, and a run
that outlasts its time-out is stopped and ends as a lab error.
"""

import json
import logging
import shlex
import signal
import subprocess
import threading

import attr

from labgrid.driver.common import Driver
from labgrid.driver.exception import ExecutionError
from labgrid.factory import target_factory
from labgrid.protocol import ResetProtocol
from labgrid.step import step
from labgrid.util.helper import processwrapper

__all__ = ["VusbprobeDriver", "VusbprobeError", "FirmwareFailure", "LabError"]


@attr.s(eq=False)
class VusbprobeError(ExecutionError):
    """vusbprobe gave no verdict: its output was not a report, or its exit status is none
    of its own. The base of FirmwareFailure and LabError.

    ``msg`` says what happened, ``status`` is the exit status (negative: killed by that
    signal), ``report`` the parsed JSON report (None when there was none) and ``stderr``
    vusbprobe's messages, one a line.
    """

    status = attr.ib(default=None)
    report = attr.ib(default=None)

    def __str__(self):
        return self.msg


@attr.s(eq=False)
class FirmwareFailure(VusbprobeError):
    """A check failed on the board (status 1 with a failed report): the firmware is at fault."""


@attr.s(eq=False)
class LabError(VusbprobeError):
    """The lab is at fault, not the firmware: a bad command line (2), no board at the port (3),
    a board that cannot be opened, is in use or cannot be reset or switched (4), a report lost
    (5), the runner's host failing (6), a run stopped by a signal or the time-out, or
    vusbprobe or the exporter host not reachable."""


# vusbprobe's own statuses that say nothing about the firmware.
LAB_STATUSES = {
    2: "bad command line or ambiguous selection",
    3: "no test device at the port",
    4: "the board cannot be opened, is in use or the operation cannot be done here",
    5: "a report was lost",
    6: "host error",
}
# The statuses of timeout(1) (on an exported board) and of a shell.
TIMED_OUT, TIMEOUT_FAILED, CANNOT_RUN, NOT_FOUND = 124, 125, 126, 127
# ssh's status for its own failure, on an exported board.
SSH_FAILURE = 255
# How long a run stopped at its time-out may take to write its reports before it is killed.
KILL_AFTER_S = 10
# The run's time-out beyond what its options give: starting, the checks and the reports.
MARGIN_S = 60
# The time-out's allowance for each exchange of --count: well above any board's.
SECONDS_PER_EXCHANGE = 0.05
# vusbprobe's own defaults, for the time-out.
DEFAULT_COUNT = 1000
DEFAULT_OFF_S = 2
# The extra time an ssh connection gets beyond the time-out on the exporter host.
SSH_MARGIN_S = 30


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


def time_out(command, options):
    """Seconds a run with these options may take: its waits, its duration or its count, and
    a margin. Each bound is vusbprobe's own; the time-out only ends a run that exceeds them."""
    def given(name, default):
        value = options.get(name)
        return default if value is None else float(value)

    seconds = MARGIN_S + given("wait", 0)
    if command == "power-cycle":
        seconds += given("off", DEFAULT_OFF_S)
    if command in ("test", "echo"):
        duration = given("duration", None)
        seconds += duration if duration is not None else given("count", DEFAULT_COUNT) * SECONDS_PER_EXCHANGE
    return seconds


def parse_report(output):
    """The JSON report on vusbprobe's standard output, or None when that is not one."""
    try:
        report = json.loads(output.decode("utf-8", errors="replace"))
    except json.JSONDecodeError:
        return None
    return report if isinstance(report, dict) else None


def failed_checks(report):
    """One line per check that failed, from the JSON report of the one board."""
    lines = []
    for device in report.get("devices") or []:
        if device.get("not_run"):
            lines.append(device["not_run"])
        for check in device.get("checks") or []:
            if check.get("result") == "pass":
                continue
            first = check.get("first_failure") or {}
            rules = [rule.get("name") for rule in check.get("rules") or [] if rule.get("result") == "fail"]
            detail = first.get("verdict") or check.get("error") or ", ".join(rules) or check.get("result")
            lines.append(f"{check.get('name')}: {detail}")
    return lines


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


@target_factory.reg_driver
@attr.s(eq=False)
class VusbprobeDriver(Driver, ResetProtocol):
    """Runs ``vusbprobe COMMAND --port PATH --json`` for the bound board.

    Each command is a method and a step of that name: ``test``, ``echo``, ``check``,
    ``status``, ``reset`` (the ResetProtocol: a USB port reset) and ``power_cycle`` (the
    board's hub port off and on). Keyword arguments are options (``seed=42, count=100000,
    keep_going=True`` gives ``--seed 42 --count 100000 --keep-going``; False and None leave
    one out), and ``timeout`` the seconds the run may take (default from the options).

    Attributes:
        executable: the program, for environment files written before the driver read
            ``tools:``; it takes the place of the ``tools:`` entry
        wait: seconds vusbprobe waits for the board to appear and open (``--wait``), so
            that a run right after a flash or reset finds the new instance; a call's own
            ``wait`` takes its place
    """

    bindings = {"board": {"USBFlashableDevice", "NetworkUSBFlashableDevice"}}

    executable = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
    wait = attr.ib(default=10.0, converter=float)

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.port = None
        tool = self.target.env.config.get_tool("vusbprobe") if self.target.env else None
        self.tool = self.executable or tool or "vusbprobe"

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

    def command_line(self, command, options, seconds):
        arguments = [self.tool, command, "--port", self.current_port(), "--json"] + option_arguments(options)
        prefix = self.board.command_prefix
        if prefix:
            # The run on the exporter host, where it holds the board, has the time-out; here it
            # ends an ssh connection that hangs. ssh hands the words to the remote shell as one line.
            remote = ["timeout", f"--kill-after={KILL_AFTER_S}", f"{seconds:g}"] + arguments
            return prefix + [shlex.join(remote)]
        return arguments

    def execute(self, arguments, seconds):
        """Runs the program and returns its standard output, its exit status (negative when a
        signal killed it) and whether it ran out of time. Its messages (standard error) go to
        the process wrapper's callbacks as they come, so that they are in labgrid's log as
        the output of any program labgrid runs."""
        logger = logging.getLogger("Process")
        try:
            process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
        except OSError as error:
            raise LabError(f"cannot run {arguments[0]}: {error.strerror}") from error
        logger.log(processwrapper.loglevel, "[%d] command: %s", process.pid, " ".join(arguments))
        output, messages = [], []

        def read_output():
            output.append(process.stdout.read())

        def read_messages():
            for line in process.stderr:
                messages.append(line.decode("utf-8", errors="replace").rstrip("\n"))
                for callback in processwrapper.callbacks:
                    callback(line, process)

        readers = [threading.Thread(target=read_output), threading.Thread(target=read_messages)]
        for reader in readers:
            reader.start()
        timed_out = False
        try:
            process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            # SIGTERM stops a run, which then writes its reports (result interrupted).
            timed_out = True
            process.terminate()
            try:
                process.wait(timeout=KILL_AFTER_S)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        for reader in readers:
            reader.join()
        return output[0], messages, process.returncode, timed_out

    @Driver.check_active
    def run(self, command="test", **options):
        """Runs a vusbprobe command on the board as a step of that name and returns its JSON
        report as a dict; the methods of the commands call it."""
        return step(title=command, args=["options"])(self.run_step)(command, options)

    def run_step(self, command, options):
        options = dict(options)
        seconds = options.pop("timeout", None)
        options = {"wait": self.wait, **options}
        seconds = float(seconds) if seconds is not None else time_out(command, options)
        arguments = self.command_line(command, options, seconds)
        remote = bool(self.board.command_prefix)
        where = f"{self.port} on {getattr(self.board, 'host', 'the exporter host')}" if remote else self.port
        output, messages, status, timed_out = self.execute(arguments, seconds + (SSH_MARGIN_S if remote else 0))
        report = parse_report(output)
        said = (report or {}).get("error") or "; ".join(messages[-3:]) or "no output"

        def fail(kind, text):
            return kind(f"vusbprobe {command} on {where}: {text}", stderr=messages, status=status, report=report)

        if remote and status == SSH_FAILURE:
            raise fail(LabError, f"the exporter host cannot be reached: {said} (ssh status 255)")
        if timed_out or (remote and status == TIMED_OUT):
            raise fail(LabError, f"did not finish within {seconds:g} s (see timeout=)")
        if status < 0:
            raise fail(LabError, f"killed by {signal_name(-status)}")
        # A shell's statuses for a program it cannot run, as a wrapper script or ssh's gives them.
        if status in (CANNOT_RUN, NOT_FOUND) or (remote and status == TIMEOUT_FAILED):
            raise fail(LabError, f"cannot run {self.tool}: {said} (status {status})")
        if status in LAB_STATUSES:
            raise fail(LabError, f"{said} (status {status}: {LAB_STATUSES[status]})")
        if status > 128 and status - 128 < signal.NSIG:
            raise fail(LabError, f"stopped by {signal_name(status - 128)}: {said} (status {status})")
        if status not in (0, 1):
            raise fail(VusbprobeError, f"status {status} is none of vusbprobe's: {said}")
        if report is None:
            raise fail(VusbprobeError, f"no JSON report (status {status}): {said}")
        if status == 1 and report.get("result") == "fail":
            lines = failed_checks(report) or [said]
            raise FirmwareFailure(f"vusbprobe {command} failed on {where}: " + "; ".join(lines),
                                  stderr=messages, status=status, report=report)
        if status == 0 and report.get("result") == "pass":
            return report
        raise fail(VusbprobeError, f"status {status} does not go with a report that says "
                                   f"{report.get('result')!r}: {said}")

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

    def power_cycle(self, **options):
        """The board's hub port off for ``off`` seconds (default 2) and on again, through the
        kernel's per-port switch, waiting until the board is back at its port."""
        return self.run("power-cycle", **options)

