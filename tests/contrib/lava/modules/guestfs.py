# SPDX-License-Identifier: MIT
"""Stands in for libguestfs' Python module, which lava-dispatcher imports at start for the
deployments that edit disk images. The jobs of these tests deploy nothing of the kind, and the
real module brings libguestfs with qemu, lvm2 and mdadm, whose services and udev rules would
change the machine. Any use of it fails the test at once."""


def __getattr__(name):
    raise ImportError(f"guestfs.{name}: libguestfs is not available to these tests")
