#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs a whole LAVA job on this machine: lava-run with an ssh device on localhost.

Usage: lava_run_job.py WORKDIR SOURCE_DIR PARAMETER=VALUE...

Run it under the emulator: the job's test shell then sees the emulated boards. The device
is a dropbear of its own on a free port of 127.0.0.1, with keys made in WORKDIR, which hands
the emulator's preload and testbed to its sessions. LAVA unpacks its overlay at /lava-JOB of
the device, so that dropbear runs in a mount namespace of its own, chrooted into a root on tmpfs that holds the machine's top-level
directories bound in: the overlay lands on that tmpfs, not in the machine's /. The job's log
goes to WORKDIR/job.log; the exit status is lava-run's.
"""

import os
import shlex
import socket
import subprocess
import sys
import time
from pathlib import Path

import yaml

# What the emulator gives its program, for the device's sessions: the preload, its testbed, the
# directory of the emulated boards' locks, and in a sanitizer build the options that let the
# sanitizer run after the preload.
PRELOAD = ("LD_PRELOAD", "UMOCKDEV_DIR", "ASAN_OPTIONS", "VUSBPROBE_LOCK_DIR")

# The dispatcher works in /var/lib/lava/dispatcher/tmp/JOB: one of its own for each run.
JOB_ID = str(os.getpid())


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run_quietly(*arguments):
    done = subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"{arguments[0]} ended with {done.returncode}: {done.stdout}")


def ssh_keys(work):
    """The device's host key in dropbear's format; the dispatcher's key in ssh's, which it
    logs in with as root."""
    run_quietly("dropbearkey", "-t", "ed25519", "-f", str(work / "host_key"))
    run_quietly("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(work / "user_key"))


def device_login(work):
    """root's authorized key on the device, whose sessions all go through a script that hands
    them the emulator's preload: dropbear gives its sessions a clean environment."""
    preload = {name: os.environ[name] for name in PRELOAD if name in os.environ}
    session = work / "session"
    session.write_text("#!/bin/sh\n"
                       + "".join(f"export {name}={shlex.quote(value)}\n" for name, value in preload.items())
                       + '[ -z "$SSH_ORIGINAL_COMMAND" ] || exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"\n'
                       + 'exec "$SHELL" -l\n')
    session.chmod(0o755)
    (work / "authorized_keys").write_text(f'command="{session}" {(work / "user_key.pub").read_text()}')


# The chroot's / is a tmpfs holding the machine's top-level directories, bound in; /run is
# the tmpfs's own, and so is /root, which holds only the authorized key: nothing of the job
# reaches the machine's root account.
ROOT_SCRIPT = """
set -e
root=$1 keys=$2 port=$3 work=$4
mount -t tmpfs -o mode=755 lava-device "$root"
for entry in /*; do
    name=${entry#/}
    case $name in run|root|lost+found) continue ;; esac
    if [ -L "$entry" ]; then
        ln -s "$(readlink "$entry")" "$root/$name"
    elif [ -d "$entry" ]; then
        mkdir "$root/$name" && mount --rbind "$entry" "$root/$name"
    fi
done
mkdir -m 700 "$root/root" "$root/root/.ssh" "$root/run"
install -m 600 "$keys" "$root/root/.ssh/authorized_keys"
exec chroot "$root" /usr/sbin/dropbear -F -E -s -m -j -k -p "127.0.0.1:$port" -r "$work/host_key" \
    -P "$work/dropbear.pid"
"""


def start_device(work, port, environment):
    root = work / "device-root"
    root.mkdir()
    log = open(work / "dropbear.log", "w")
    server = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", ROOT_SCRIPT,
                               "sh", str(root), str(work / "authorized_keys"), str(port), str(work)],
                              env=environment, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if server.poll() is not None:
            sys.exit(f"dropbear ended with {server.returncode}: {(work / 'dropbear.log').read_text()}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return server
        except OSError:
            time.sleep(0.1)
    server.kill()
    sys.exit("dropbear did not listen within 10 s")


def definitions_repository(work, source):
    """The definition and its script, committed to a repository of their own, for LAVA's
    git checkout."""
    repository = work / "definitions"
    (repository / "contrib").mkdir(parents=True)
    subprocess.run(["cp", "-r", str(source / "contrib" / "lava"), str(repository / "contrib")], check=True)
    git = ["git", "-C", str(repository), "-c", "user.name=test", "-c", "user.email=test@example.org"]
    run_quietly(*git, "init", "-q")
    run_quietly(*git, "add", "-A")
    run_quietly(*git, "commit", "-q", "-m", "definitions")
    return repository


def device_dictionary(work, port):
    """What a server renders for an ssh device: its constants, the ssh deploy and boot."""
    ssh = {"options": ["-o", "Compression=yes", "-o", "PasswordAuthentication=no", "-o", "LogLevel=FATAL"],
           "host": "127.0.0.1", "port": port, "user": "root", "identity_file": str(work / "user_key")}
    return {
        "device_type": "ssh",
        "constants": {
            "posix": {"lava_test_sh_cmd": "/bin/sh", "lava_test_results_dir": "/lava-%s",
                      "lava_test_shell_file": "~/.bashrc"},
            "shutdown-message": "The system is going down for reboot NOW",
            "kernel-start-message": "Linux version [0-9]",
            "default-shell-prompt": "lava-test: # ",
            "spawn_maxread": "4092",
            "failure_retry": 1, "failure_retry_interval": 1, "boot_retry": 1,
        },
        "commands": {"connections": {}},
        "actions": {
            "deploy": {"methods": {"ssh": ssh}, "connections": {"ssh": None, "serial": None}},
            "boot": {"methods": {"ssh": None}, "connections": {"ssh": None, "serial": None}},
        },
        "timeouts": {"actions": {}, "connections": {}},
    }


def job(repository, parameters):
    minutes = lambda n: {"minutes": n}  # noqa: E731
    return {
        "device_type": "ssh", "job_name": "vusbprobe on an emulated board", "priority": "medium",
        "visibility": "public",
        "timeouts": {"job": minutes(4), "action": minutes(2), "connection": minutes(1)},
        "actions": [
            {"deploy": {"to": "ssh", "timeout": minutes(1)}},
            {"boot": {"method": "ssh", "connection": "ssh", "prompts": ["root@"], "timeout": minutes(1)}},
            {"test": {"timeout": minutes(2), "definitions": [
                {"repository": str(repository), "from": "git", "path": "contrib/lava/vusbprobe.yaml",
                 "name": "vusbprobe", "parameters": parameters}]}},
        ],
    }


def main(work, source, assignments):
    work.mkdir(parents=True, exist_ok=True)
    parameters = dict(assignment.split("=", 1) for assignment in assignments)
    # Only the device's sessions run under the emulator's preload, not its server or the dispatcher.
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
    port = free_port()
    ssh_keys(work)
    device_login(work)
    (work / "device.yaml").write_text(yaml.safe_dump(device_dictionary(work, port)))
    (work / "job.yaml").write_text(yaml.safe_dump(job(definitions_repository(work, source), parameters)))
    server = start_device(work, port, environment)
    try:
        with open(work / "job.log", "w") as log:
            done = subprocess.run(["lava-run", "--job-id", JOB_ID, "--output-dir", str(work / "output"),
                                   "--device", str(work / "device.yaml"), str(work / "job.yaml")],
                                  env=environment, stdin=subprocess.DEVNULL, stdout=log,
                                  stderr=subprocess.STDOUT, timeout=240, check=False)
    finally:
        server.terminate()
        server.wait(timeout=10)
    return done.returncode


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(main(Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3:]))
