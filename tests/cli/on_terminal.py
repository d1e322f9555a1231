#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs a program with its standard error on a pseudo-terminal, as in a user's shell, and copies
what it wrote there to this standard error; exits with the program's status."""
import os
import pty
import subprocess
import sys

terminal, program_side = pty.openpty()
program = subprocess.Popen(sys.argv[1:], stderr=program_side)
os.close(program_side)
while True:
    try:
        written = os.read(terminal, 65536)
    except OSError:  # EIO once the program's side is closed
        break
    if not written:
        break
    sys.stderr.buffer.write(written)
sys.stderr.flush()
status = program.wait()
sys.exit(128 - status if status < 0 else status)
