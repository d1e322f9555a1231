#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Answers the cli tests' schema checks and JUnit reads from one process for a whole ctest run:
starting Python and importing jsonschema again for each report was most of the processor time of
the cli tests. The answers are those of validate_json.py and read_junit.py, whose code this runs.

Usage: report_checker.py start NAME | stop NAME

start listens on the abstract Unix socket NAME in the background and returns once it does, after
stopping a checker that answers there already; the checker ends on stop, or after IDLE_SECONDS
without a request. A request is one line, "json<TAB>SCHEMA<TAB>FILE" (validate_json.py SCHEMA FILE) or
"junit<TAB>FILE" (read_junit.py FILE); the answer is the exit status the script would have had, on
a line of its own, then what it would have printed. Only processes of this user are answered."""
import json
import os
import socket
import struct
import sys
import time
import traceback

import read_junit
import validate_json

# The longest gap between two tests' requests in a run is far shorter; after it, a checker left
# behind by a run that was cut short ends by itself.
IDLE_SECONDS = 300
# How long one connection may take to send its request.
REQUEST_SECONDS = 30


def address_of(name):
    return "\0" + name


def answer(request, validators):
    """(exit status, output) for one request line. A schema is read again when its file changed."""
    kind, *arguments = request.split("\t")
    try:
        if kind == "json" and len(arguments) == 2:
            schema, path = arguments
            stamp = os.stat(schema).st_mtime_ns
            if schema not in validators or validators[schema][0] != stamp:
                validators[schema] = (stamp, validate_json.validator_of(schema))
            lines = list(validate_json.problems(validators[schema][1], [path]))
            return (1 if lines else 0), "".join(line + "\n" for line in lines)
        if kind == "junit" and len(arguments) == 1:
            return 0, json.dumps(read_junit.suites_of(arguments[0]))
        return 2, f"report_checker: not a request: {request!r}\n"
    except Exception:
        return 1, traceback.format_exc()


def same_user(connection):
    credentials = connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", credentials)[1] == os.getuid()


def serve(listener):
    validators = {}
    listener.settimeout(IDLE_SECONDS)
    while True:
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            return
        with connection:
            if not same_user(connection):
                continue
            connection.settimeout(REQUEST_SECONDS)
            try:
                request = connection.makefile("rb").readline().decode().rstrip("\n")
            except (OSError, UnicodeDecodeError):
                continue
            if request == "stop":
                return
            if not request:
                continue
            status, output = answer(request, validators)
            try:
                connection.sendall(f"{status}\n{output}".encode())
            except OSError:
                pass


def connected(name):
    """A connection to the checker at `name`, or None if none answers there."""
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        connection.connect(address_of(name))
        return connection
    except OSError:
        connection.close()
        return None


def start(name):
    # A checker that a run cut short left behind may run older code: it makes way first.
    stop(name)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    for _ in range(100):
        try:
            listener.bind(address_of(name))
            break
        except OSError:
            time.sleep(0.05)
    else:
        # Another user's process has the name: the tests run the scripts themselves.
        print(f"report_checker: {name} is taken; the tests check their reports without it")
        return 0
    listener.listen(64)
    if os.fork() != 0:
        return 0
    # Out of the test's session and away from its output, which ctest waits on.
    os.setsid()
    quiet = os.open(os.devnull, os.O_RDWR)
    for descriptor in (0, 1, 2):
        os.dup2(quiet, descriptor)
    serve(listener)
    os._exit(0)


def stop(name):
    running = connected(name)
    if running:
        with running:
            running.sendall(b"stop\n")
            # The checker closes the connection as it ends.
            running.settimeout(REQUEST_SECONDS)
            try:
                running.recv(1)
            except OSError:
                pass
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit(__doc__)
    sys.exit(start(sys.argv[2]) if sys.argv[1] == "start" else stop(sys.argv[2]))
