#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Prints the runner's figures, each as a ratio against its yardstick, in one run on emulated
devices:

- instructions per echo exchange outside libusb and the emulator, counted with callgrind, of
  `vusbprobe echo` against bench/bare-loop (at most 1.10);
- peak memory of a 10^6-exchange run against a 10^3-exchange run (at most 1.05), and of a
  2 x 10^5-exchange run with --capture, whose packets go to a file as they are made, against a
  10^3-exchange one (at most 1.05);
- wall time of an echo run with --capture against the same run without, on a device that
  answers at once (at most 1.15): two packets written per exchange, then the file made of them;
- wall time of `vusbprobe echo --all` on 8 devices that answer after 1 ms against one such device,
  for the same count (at most 1.3); beside it, for the emulator's own share, the same figure of 8
  bare loops at once, one per device;
- of `vusbprobe echo --all` on 64 devices that answer after 1 ms: the open descriptors of a board's
  process against a bare loop's (at most 2.0) and against those of a board's process of a run on
  2 devices (at most 1.0: a process holds its own board alone), and the memory of the whole run
  (its proportional set size, PSS) against 64 bare loops at once (at most 1.0);
- the median echo exchange on a device that answers at once, as the runner times it, with every
  CPU kept busy by niced loops against the machine as it is, whose load average the row shows (no
  bound: an idle processor that wakes slowly for each hand-over shows as a ratio far below 1);
- instructions per device of `vusbprobe list` against bench/bare-scan, one udev enumeration of the
  devices with the IDs (at most 2.5: a listing also walks the buses with libusb, opens each device
  and reads its three texts, and asks udev for its hub and the moment udev set it up);
- the time from a board's return after a reset to the answer of `vusbprobe reset`, against
  bench/bare-waiter, a reset and a bare libudev monitor (at most 2.0): the median of several
  resets each, less the emulator's enumeration delay;
- the CPU time of compiling cli/ against compiling common/, each translation unit as the build
  compiles it, the two in turn (at most 50).

Exits 1 when a figure is over its bound (0 with --quick, which only shows that the script works).
"""
import argparse
import collections
import json
import os
import re
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

SEED = "1"
# How long the emulated board is away after a reset.
RETURN_DELAY_MS = 200


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/release", help="the build folder (default build/release)")
    parser.add_argument("--quick", action="store_true", help="small counts, no verdict: a smoke run")
    parser.add_argument("--peak", nargs=argparse.REMAINDER, help=argparse.SUPPRESS)
    parser.add_argument("--census", nargs=argparse.REMAINDER, help=argparse.SUPPRESS)
    return parser.parse_args()


def peak_of(command):
    """Runs `command` and prints its peak resident memory in KiB: the child's own, not the emulator's."""
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{command[0]} failed with status {os.waitstatus_to_exitcode(status)}")
    print(usage.ru_maxrss)


def processes():
    """Every process's parent, by process ID."""
    parents = {}
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                # The name in parentheses may hold spaces; the parent follows the state after it.
                parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (ValueError, OSError, IndexError):
            continue
    return parents


def proportional_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def census(commands):
    """Runs the commands (separated by "::") at once and prints what was seen while they ran: the
    open descriptors that a process running a board (a process with no child of its own) held most
    of the time, the most such processes at once, and the most PSS in KiB of all of them and their
    parents together."""
    children = []
    for command in " ".join(commands).split(" :: "):
        children.append(subprocess.Popen(command.split(), stdout=subprocess.DEVNULL))
    descriptors = collections.Counter()
    workers = memory = 0
    while any(child.poll() is None for child in children):
        parents = processes()
        tree = {child.pid for child in children}
        while True:
            more = {pid for pid, parent in parents.items() if parent in tree} - tree
            if not more:
                break
            tree |= more
        leaves = [pid for pid in tree if pid not in parents.values()]
        try:
            descriptors.update(len(os.listdir(f"/proc/{pid}/fd")) for pid in leaves)
            memory = max(memory, sum(proportional_kib(pid) for pid in tree))
        except OSError:
            pass  # one of them ended meanwhile
        workers = max(workers, len(leaves))
        time.sleep(0.02)
    for child in children:
        if child.returncode != 0:
            sys.exit(f"{child.args[0]} failed with status {child.returncode}")
    print(descriptors.most_common(1)[0][0], workers, memory)


def compile_units(build, folder):
    """The translation units of `folder`, in the source or the build tree, as the build's
    compile_commands.json compiles them."""
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        source = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache.read(), re.MULTILINE).group(1)
    with open(os.path.join(build, "compile_commands.json")) as commands:
        units = [unit for unit in json.load(commands)
                 if any(os.path.relpath(unit["file"], root).startswith(folder + "/")
                        for root in (source, os.path.abspath(build)))]
    if not units:
        sys.exit(f"bench: {build}/compile_commands.json compiles nothing in {folder}/")
    return units


def compile_seconds(unit, directory):
    """CPU seconds (user and system, the compiler's and its children's) of compiling `unit` into
    `directory`."""
    given = unit["arguments"] if "arguments" in unit else shlex.split(unit["command"])
    # The object and any dependency file go to `directory`, never into the build.
    command = []
    arguments = iter(given)
    for argument in arguments:
        if argument in ("-MD", "-MMD"):
            continue
        if argument in ("-MF", "-MT", "-MQ"):
            next(arguments)
            continue
        command.append(argument)
    command[command.index("-o") + 1] = os.path.join(directory, "unit.o")
    child = subprocess.Popen(command, cwd=unit["directory"])
    _, status, usage = os.wait4(child.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"bench: compiling {unit['file']} failed")
    return usage.ru_utime + usage.ru_stime


def compile_cpu_seconds(build, folder, yardstick, quick):
    """CPU seconds of compiling every unit of `folder`, and the mean of compiling every unit of
    `yardstick`: after each unit of `folder` the next one of `yardstick` in turn, so that a machine
    that gets busier or quieter meanwhile weighs on both alike. With `quick`, one unit of `folder`."""
    units, yardstick_units = compile_units(build, folder), compile_units(build, yardstick)
    if quick:
        units = units[:1]
    seconds = yardstick_seconds = 0.0
    with tempfile.TemporaryDirectory(prefix="vusbprobe-bench-") as directory:
        for k, unit in enumerate(units):
            seconds += compile_seconds(unit, directory)
            yardstick_seconds += compile_seconds(yardstick_units[k % len(yardstick_units)], directory)
    return seconds, yardstick_seconds * len(yardstick_units) / len(units)


class Bench:
    def __init__(self, build):
        self.emulator = os.path.join(build, "emulation/emulator/usb-emulator")
        self.runner = os.path.join(build, "cli/vusbprobe")
        self.bare_loop = os.path.join(build, "bench/bare-loop")
        self.bare_waiter = os.path.join(build, "bench/bare-waiter")
        self.bare_scan = os.path.join(build, "bench/bare-scan")
        for program in (self.emulator, self.runner, self.bare_loop, self.bare_waiter, self.bare_scan):
            if not os.access(program, os.X_OK):
                sys.exit(f"bench: no {program}; build first (cmake --build {build})")

    def emulated(self, program, devices=("--latency", "0"), capture=True):
        command = [self.emulator, *devices, "--", *program]
        result = subprocess.run(command, stdout=subprocess.PIPE if capture else subprocess.DEVNULL, text=True)
        if result.returncode != 0:
            sys.exit(f"bench: {' '.join(command)} failed with status {result.returncode}")
        return result.stdout

    def instructions(self, program, directory, devices=("--latency", "0")):
        """Instructions the program executes outside usb_control_msg (libusb, and through it the
        emulator's preload), as callgrind counts them."""
        out = os.path.join(directory, "callgrind.out")
        self.emulated(["valgrind", "-q", "--tool=callgrind", f"--callgrind-out-file={out}", *program], devices)
        annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                                   stdout=subprocess.PIPE, text=True, check=True).stdout
        os.remove(out)

        def cost(pattern):
            for line in annotated.splitlines():
                if re.search(pattern, line):
                    return int(line.split()[0].replace(",", ""))
            sys.exit(f"bench: callgrind_annotate shows no {pattern}")

        total = cost(r"PROGRAM TOTALS")
        return total - cost(r":usb_control_msg ") if re.search(r":usb_control_msg ", annotated) else total

    def per_exchange(self, program, counts, directory):
        """Instructions per exchange: the difference of two runs leaves start-up and reports out."""
        few, many = counts
        return (self.instructions(program(many), directory) - self.instructions(program(few), directory)) / (many - few)

    def per_device(self, program, counts, directory):
        """Instructions per emulated device: the difference of runs on two numbers of devices
        leaves start-up out."""
        few, many = counts

        def on(devices):
            return self.instructions(program, directory, ["--device"] * (devices - 1))

        return (on(many) - on(few)) / (many - few)

    def peak_kib(self, count, options=()):
        return int(self.emulated(["/usr/bin/python3", os.path.abspath(__file__), "--peak", self.runner, "echo",
                                  "--count", str(count), "--seed", SEED, *options]))

    def echo_wall_seconds(self, count, options=()):
        start = time.monotonic()
        self.emulated([self.runner, "echo", "--count", str(count), "--seed", SEED, *options], capture=False)
        return time.monotonic() - start

    def wall_seconds(self, devices, program):
        latency = ["--latency", "1000"]
        options = latency + sum((["--device", *latency] for _ in range(devices - 1)), [])
        start = time.monotonic()
        self.emulated(program, options, capture=False)
        return time.monotonic() - start

    def runner_wall_seconds(self, devices, count):
        all_devices = ["--all"] if devices > 1 else []
        return self.wall_seconds(devices, [self.runner, "echo", "--count", str(count), "--seed", SEED, *all_devices])

    def census(self, devices, commands):
        """(descriptors of a board's process, how many ran at once, PSS of them all in KiB) of the
        commands run at once on `devices` devices that answer after 1 ms."""
        latency = ["--latency", "1000"]
        options = latency + sum((["--device", *latency] for _ in range(devices - 1)), [])
        program = ["/usr/bin/python3", os.path.abspath(__file__), "--census", *" :: ".join(commands).split()]
        descriptors, processes, kib = (int(n) for n in self.emulated(program, options).split())
        if processes != devices:
            sys.exit(f"bench: {processes} of the {devices} board processes were seen at once")
        return descriptors, kib

    def runner_census(self, devices, count):
        return self.census(devices, [f"{self.runner} echo --count {count} --seed {SEED} --all"])

    def bare_census(self, devices, count):
        return self.census(devices, [f"{self.bare_loop} {count} {k}" for k in range(devices)])
    def exchange_p50_us(self, count):
        report = json.loads(self.emulated([self.runner, "echo", "--count", str(count), "--seed", SEED, "--json"]))
        return report["devices"][0]["checks"][0]["latency_us"]["p50"]

    def busy_exchange_p50_us(self, count):
        """The same with a niced busy loop on every CPU, which the scheduler gives way to at once.
        A loop ends by itself once this script is gone, killed or not."""
        loops = [subprocess.Popen(["nice", "-n", "19", "/bin/sh", "-c", "while kill -0 $PPID 2>/dev/null; do :; done"])
                 for _ in range(os.cpu_count() or 1)]
        try:
            return self.exchange_p50_us(count)
        finally:
            for loop in loops:
                loop.kill()
                loop.wait()

    def bare_wall_seconds(self, devices, count):
        loops = " & ".join(f"{self.bare_loop} {count} {k} >/dev/null" for k in range(devices))
        return self.wall_seconds(devices, ["/bin/sh", "-c", f"{loops} & wait"])

    def return_to_answer_seconds(self, resets):
        """Medians, over `resets` resets each, of the time from the board's return to the answer:
        of the runner's reset, and of the bare waiter's."""
        delay = ["--enumeration-delay", str(RETURN_DELAY_MS)]
        runner, bare = [], []
        for _ in range(resets):
            reset = json.loads(self.emulated([self.runner, "reset", "--port", "1-1", "--json"], delay))
            runner.append(reset["seconds"] - RETURN_DELAY_MS / 1000)
            bare.append(float(self.emulated([self.bare_waiter, "1-1"], delay)) - RETURN_DELAY_MS / 1000)
        return statistics.median(runner), statistics.median(bare)


def main():
    arguments = parse_arguments()
    if arguments.peak:
        peak_of(arguments.peak)
        return 0
    if arguments.census:
        census(arguments.census)
        return 0
    bench = Bench(arguments.build)
    quick = arguments.quick
    callgrind_counts = (200, 824) if quick else (1000, 5000)
    memory_counts = (100, 1000) if quick else (1000, 1000000)
    all_count = 100 if quick else 2000
    boards, census_count = (8, 300) if quick else (64, 2000)
    exchange_count = 200 if quick else 5000
    capture_count = 500 if quick else 20000
    capture_memory_counts = (100, 1000) if quick else (1000, 200000)

    rows = []
    with tempfile.TemporaryDirectory(prefix="vusbprobe-bench-") as directory:
        runner = bench.per_exchange(lambda n: [bench.runner, "echo", "--count", str(n), "--seed", SEED],
                                    callgrind_counts, directory)
        bare = bench.per_exchange(lambda n: [bench.bare_loop, str(n)], callgrind_counts, directory)
    rows.append(("instructions per exchange, runner vs bare loop", f"{runner:.0f}", f"{bare:.0f}", runner / bare, 1.10))

    small, large = memory_counts
    small_peak, large_peak = bench.peak_kib(small), bench.peak_kib(large)
    rows.append((f"peak memory, {large} vs {small} exchanges", f"{large_peak} KiB", f"{small_peak} KiB",
                 large_peak / small_peak, 1.05))
    with tempfile.TemporaryDirectory(prefix="vusbprobe-bench-") as directory:
        capture = ["--capture", os.path.join(directory, "run.pcapng")]
        small, large = capture_memory_counts
        small_peak, large_peak = bench.peak_kib(small, capture), bench.peak_kib(large, capture)
        rows.append((f"peak memory with --capture, {large} vs {small} exchanges", f"{large_peak} KiB",
                     f"{small_peak} KiB", large_peak / small_peak, 1.05))
        without = min(bench.echo_wall_seconds(capture_count) for _ in range(3))
        captured = min(bench.echo_wall_seconds(capture_count, capture) for _ in range(3))
    rows.append((f"wall time of {capture_count} exchanges, --capture vs without", f"{captured:.2f} s",
                 f"{without:.2f} s", captured / without, 1.15))

    one, eight = bench.runner_wall_seconds(1, all_count), bench.runner_wall_seconds(8, all_count)
    rows.append((f"wall time of {all_count} exchanges of 1 ms, --all on 8 devices vs 1", f"{eight:.2f} s",
                 f"{one:.2f} s", eight / one, 1.3))
    one, eight = bench.bare_wall_seconds(1, all_count), bench.bare_wall_seconds(8, all_count)
    rows.append(("  the same of 8 bare loops at once vs 1 (the emulator's share)", f"{eight:.2f} s",
                 f"{one:.2f} s", eight / one, None))

    (board_fds, runner_kib), (pair_fds, _) = bench.runner_census(boards, census_count), bench.runner_census(2, census_count)
    bare_fds, bare_kib = bench.bare_census(boards, census_count)
    rows.append((f"descriptors of a board's process, --all on {boards} vs a bare loop", str(board_fds), str(bare_fds),
                 board_fds / bare_fds, 2.0))
    rows.append((f"  the same, --all on {boards} vs on 2", str(board_fds), str(pair_fds), board_fds / pair_fds, 1.0))
    rows.append((f"memory (PSS), --all on {boards} vs {boards} bare loops", f"{runner_kib} KiB", f"{bare_kib} KiB",
                 runner_kib / bare_kib, 1.0))
    # How idle "as it is" was: the load average of the last minute, taken before the busy loops.
    load = os.getloadavg()[0]
    idle, busy = bench.exchange_p50_us(exchange_count), bench.busy_exchange_p50_us(exchange_count)
    rows.append((f"median exchange, every CPU busy vs as it is (load {load:.1f})", f"{busy:.0f} us", f"{idle:.0f} us",
                 busy / idle, None))

    list_counts = (2, 6) if quick else (4, 32)
    with tempfile.TemporaryDirectory(prefix="vusbprobe-bench-") as directory:
        runner = bench.per_device([bench.runner, "list"], list_counts, directory)
        bare = bench.per_device([bench.bare_scan], list_counts, directory)
    rows.append(("instructions per device, list vs bare udev scan", f"{runner:.0f}", f"{bare:.0f}", runner / bare, 2.5))

    runner_ms, bare_ms = (1000 * s for s in bench.return_to_answer_seconds(3 if quick else 15))
    rows.append(("return to answer of a reset, runner vs bare libudev waiter", f"{runner_ms:.1f} ms",
                 f"{bare_ms:.1f} ms", runner_ms / bare_ms, 2.0))

    cli, common = compile_cpu_seconds(arguments.build, "cli", "common", quick)
    rows.append(("CPU time of compiling cli/ vs common/", f"{cli:.1f} s", f"{common:.1f} s", cli / common, 50.0))

    over = False
    print(f"{'figure':<62} {'measured':>12} {'yardstick':>12} {'ratio':>6}  bound")
    for name, measured, yardstick, ratio, bound in rows:
        if bound is None:
            print(f"{name:<62} {measured:>12} {yardstick:>12} {ratio:6.2f}")
            continue
        verdict = "ok" if ratio <= bound else "OVER"
        over = over or ratio > bound
        print(f"{name:<62} {measured:>12} {yardstick:>12} {ratio:6.2f}  <= {bound:.2f} {verdict}")
    return 0 if quick or not over else 1


if __name__ == "__main__":
    sys.exit(main())
