#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The includes between the runner's files (cli/), which scripts/lint.sh checks: no module (a header
and its source file) includes itself through others, and each layer includes only what HACKING.md's
table says it may use.
Prints each finding; exit status 1 if there is one.

Usage: check_includes.py [CLI_DIR]"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)

# The folders of cli/ ("" for its top, the core) and the folders each may include besides its own
# and the core. The core includes no layer, but the latency histogram is a value of the results.
MAY_INCLUDE = {
    "": {"checks/latency_histogram.h"},
    "checks": set(),
    "board": {"checks", "reports"},
    "reports": {"checks", "board"},
    "commands": {"checks", "board", "reports"},
}


def layer(path):
    if path == pathlib.Path("main.cpp"):
        return "commands"  # parses the command line and runs the commands: uses every layer
    return path.parent.as_posix() if path.parent.as_posix() != "." else ""


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "cli")
    files = sorted(p.relative_to(root) for p in root.rglob("*") if p.suffix in (".h", ".cpp"))
    known = set(files)
    graph = {}  # module to the modules it includes
    problems = []
    for path in files:
        for name in INCLUDE.findall((root / path).read_text(encoding="utf-8")):
            included = pathlib.Path(name)
            if included not in known:
                continue  # another module's header, such as vusbdevice.h
            graph.setdefault(path.with_suffix(""), set()).add(included.with_suffix(""))
            mine, theirs = layer(path), layer(included)
            allowed = MAY_INCLUDE.get(mine)
            if allowed is None or theirs in ("", mine) or theirs in allowed or name in allowed:
                continue
            problems.append(f"{path}: includes {name}: {mine or 'the core'} may not use {theirs}/")

    # Depth-first search for a cycle: a module met again while it is still being followed.
    state = {}

    def follow(module, trail):
        state[module] = "open"
        for included in sorted(graph.get(module, set()) - {module}):
            if state.get(included) == "open":
                cycle = trail[trail.index(included):] + [included]
                problems.append("include cycle: " + " -> ".join(m.as_posix() for m in cycle))
            elif included not in state:
                follow(included, trail + [included])
        state[module] = "done"

    for module in sorted(graph):
        if module not in state:
            follow(module, [module])
    for problem in problems:
        print(f"check_includes: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
