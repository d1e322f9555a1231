#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Compares the control transfers of one device in two usbmon captures (pcapng, link type 220, the
64-byte header of usbmon's binary interface before each packet's data): the runner's own capture
of a run, and the kernel's usbmon capture of the same run. The device is the one the runner's
capture holds; the kernel's capture may hold other devices and buses, which are left out.

Each transfer is a submission and its completion (paired by their URB id within one capture) and
must be the same in both, in the same order:
- the 8 setup bytes, which say the request, its value, index and wLength, and the direction;
- the data sent (host to device, in the submission) and the data received (device to host, in the
  completion), byte for byte;
- the completion's status (0, or the negative errno) and its length, the bytes that were moved. A
  transfer that timed out is -ETIMEDOUT to the runner and -ENOENT to usbmon: usbfs kills the URB
  at the time-out, which completes it with -ENOENT, and returns -ETIMEDOUT to the caller.
Not compared: URB ids (a kernel address on one side), timestamps, the submission's status and
length (-EINPROGRESS and wLength by usbmon's convention, which the setup holds), and the fields
that only the kernel knows (interval, start frame, transfer flags). The kernel's own standard
requests while it enumerates the device (SET_ADDRESS, and the GET_DESCRIPTOR and SET_CONFIGURATION
that follow it, as after a reset) are left out where the runner did not make them, and so are the
descriptor reads before the runner's first recorded transfer (libpcap, as a usbmon capture
starts, reads the device and configuration descriptors of every device on the bus so that the
record can be dissected; the runner reads the board's texts while it selects the board, before
its capture of the run begins); any other transfer on one side only is a difference.
Prints the first difference; exit status 1 if there is one.
Usage: captures_match.py RUNNER KERNEL"""
import errno
import struct
import sys
from dataclasses import dataclass

LINKTYPE_USB_LINUX_MMAPPED = 220
SECTION_HEADER = 0x0A0D0D0A
INTERFACE_DESCRIPTION = 1
ENHANCED_PACKET = 6
BYTE_ORDER_MAGIC = 0x1A2B3C4D
# struct usbmon_packet: id, type, transfer type, endpoint, device, bus, setup and data flags,
# seconds, microseconds, status, length, captured length, setup, interval, start frame, flags, ndesc.
USBMON_HEADER = "QBBBBHbbqiiII8siiII"
USBMON_HEADER_SIZE = 64
CONTROL = 2
# (bmRequestType, bRequest) of what the kernel sends by itself when it enumerates a device.
ENUMERATION_REQUESTS = {(0x80, 0x06), (0x00, 0x09)}


class CaptureError(Exception):
    pass


@dataclass
class Event:
    urb: int
    kind: str
    transfer_type: int
    device: tuple
    status: int
    length: int
    setup: bytes
    data: bytes


@dataclass
class Transfer:
    setup: bytes
    sent: bytes = b""
    status: int = None
    length: int = None
    received: bytes = b""

    def describe(self):
        return "setup " + self.setup.hex(" ")


def usbmon_events(path):
    """The usbmon events of every packet in the pcapng file, in file order."""
    content = open(path, "rb").read()
    events = []
    at = 0
    order = "<"
    link_types = []
    while at < len(content):
        if len(content) - at < 12:
            raise CaptureError(f"{path}: a block cut short at byte {at}")
        if struct.unpack_from("<I", content, at)[0] == SECTION_HEADER:
            order = "<" if struct.unpack_from("<I", content, at + 8)[0] == BYTE_ORDER_MAGIC else ">"
            link_types = []
        kind, size = struct.unpack_from(order + "II", content, at)
        if size < 12 or size % 4 or at + size > len(content):
            raise CaptureError(f"{path}: a block of {size} bytes at byte {at}")
        if kind == INTERFACE_DESCRIPTION:
            link_types.append(struct.unpack_from(order + "H", content, at + 8)[0])
        elif kind == ENHANCED_PACKET:
            interface, _, _, captured = struct.unpack_from(order + "IIII", content, at + 8)
            if interface >= len(link_types) or link_types[interface] != LINKTYPE_USB_LINUX_MMAPPED:
                raise CaptureError(f"{path}: a packet at byte {at} is not of link type {LINKTYPE_USB_LINUX_MMAPPED}")
            events.append(usbmon_event(path, content[at + 28:at + 28 + captured], order))
        at += size
    return events


def usbmon_event(path, packet, order):
    if len(packet) < USBMON_HEADER_SIZE:
        raise CaptureError(f"{path}: a packet of {len(packet)} bytes, shorter than usbmon's header")
    (urb, kind, transfer_type, _, device, bus, setup_flag, _, _, _, status, length, captured, setup,
     *_) = struct.unpack_from(order + USBMON_HEADER, packet)
    data = packet[USBMON_HEADER_SIZE:]
    if len(data) != captured:
        raise CaptureError(f"{path}: a packet holds {len(data)} bytes of data where its header says {captured}")
    return Event(urb, chr(kind), transfer_type, (bus, device), status, length, setup if setup_flag == 0 else None,
                 data)


def control_transfers(events, device):
    """The control transfers of DEVICE (bus, address) in submission order, each with its completion,
    and the SET_ADDRESS requests that give a device at address 0 that address."""
    bus, address = device
    transfers = []
    pending = {}
    for event in events:
        if event.transfer_type != CONTROL or event.device[0] != bus:
            continue
        if event.kind == "S":
            if event.setup is None:
                raise CaptureError(f"a control submission without setup bytes (URB {event.urb:#x})")
            if event.device[1] != address and not (event.device[1] == 0 and is_set_address(event.setup, address)):
                continue
            transfer = Transfer(event.setup)
            if not event.setup[0] & 0x80:
                transfer.sent = event.data
            pending[event.urb] = transfer
            transfers.append(transfer)
        elif event.kind in "CE" and event.urb in pending:
            transfer = pending.pop(event.urb)
            transfer.status = event.status
            transfer.length = event.length
            if transfer.setup[0] & 0x80:
                transfer.received = event.data
    return transfers


def is_set_address(setup, address):
    return setup[:2] == bytes([0x00, 0x05]) and struct.unpack_from("<H", setup, 2)[0] == address


def difference(number, runner, kernel):
    """What differs between the runner's and the kernel's record of one transfer, or None."""
    for field in ("setup", "sent", "status", "length", "received"):
        ours, theirs = getattr(runner, field), getattr(kernel, field)
        if field == "status" and (ours, theirs) == (-errno.ETIMEDOUT, -errno.ENOENT):
            continue
        if ours != theirs:
            show = (lambda value: value.hex(" ") or "none") if isinstance(ours, bytes) else str
            return (f"transfer {number} ({runner.describe()}): {field} {show(ours)} in the runner's capture, "
                    f"{show(theirs)} in the kernel's")
    return None


def align(ours, theirs, address):
    """Matches the runner's transfers OURS, in order, with the kernel's THEIRS, leaving out the
    kernel's that others than the runner made: (None, the count left out) when every transfer has its
    match, else (the difference where the closest match ended, None).

    Before the runner's first recorded transfer (libpcap's and the selection's reads) and
    from a SET_ADDRESS until the runner's next one (the kernel's enumeration), descriptors are read
    and the configuration set by others. Such a transfer can also look like the runner's next one
    (the device descriptor read at the start): both ways are tried, the runner's first."""
    closest = (-1, None)
    tried = set()
    attempts = [(0, 0, True, 0)]
    while attempts:
        kernel, runner, enumerating, left_out = attempts.pop()
        if (kernel, runner, enumerating) in tried:
            continue
        tried.add((kernel, runner, enumerating))
        if kernel == len(theirs):
            if runner == len(ours):
                return None, left_out
            fault = f"transfer {runner} ({ours[runner].describe()}) of the runner's capture is not in the kernel's"
            if runner > closest[0]:
                closest = (runner, fault)
            continue
        transfer = theirs[kernel]
        choices = []
        if is_set_address(transfer.setup, address) or (
                enumerating and (transfer.setup[0], transfer.setup[1]) in ENUMERATION_REQUESTS):
            choices.append((kernel + 1, runner, True, left_out + 1))
        fault = None
        if runner < len(ours) and ours[runner].setup == transfer.setup:
            fault = difference(runner, ours[runner], transfer)
            if not fault:
                choices.append((kernel + 1, runner + 1, False, left_out))
        elif not choices:
            expected = ours[runner].describe() if runner < len(ours) else "no more"
            fault = f"the kernel's capture has a transfer ({transfer.describe()}) where the runner's has {expected}"
        if fault and runner > closest[0]:
            closest = (runner, fault)
        attempts.extend(choices)
    return closest[1], None


def compare(runner_path, kernel_path):
    """The first difference of the two captures (None if there is none) and what was compared."""
    runner_events = usbmon_events(runner_path)
    devices = {event.device for event in runner_events if event.transfer_type == CONTROL}
    if len(devices) != 1:
        raise CaptureError(f"{runner_path}: control transfers of {len(devices)} devices, not of one")
    device = devices.pop()
    ours = control_transfers(runner_events, device)
    fault, left_out = align(ours, control_transfers(usbmon_events(kernel_path), device), device[1])
    bus, address = device
    summary = f"{len(ours)} control transfers of bus {bus} device {address} compared"
    if not fault:
        summary += (f", {left_out} of the kernel's capture left out (descriptors read and the configuration set "
                    "before the run or after an address)")
    return fault, summary


def main():
    try:
        fault, summary = compare(sys.argv[1], sys.argv[2])
    except (CaptureError, OSError) as error:
        print(error)
        return 1
    if fault:
        print(fault)
    print(summary)
    return 1 if fault else 0


if __name__ == "__main__":
    sys.exit(main())
