#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""captures_match.py on small captures written here: a runner's capture of a few control transfers
against a kernel's capture of the same run (other URB ids and times, other devices' traffic, the
kernel's own enumeration), and against kernel captures with one thing changed.
Usage: captures_match_test.py CAPTURES_MATCH"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

CAPTURES_MATCH = sys.argv.pop(1)
DEVICE = (1, 2)


def changed(base, **fields):
    return dict(base, **fields)


def transfer(setup, status=0, sent=b"", received=b"", device=DEVICE, transfer_type=2):
    return {"setup": bytes.fromhex(setup), "status": status, "sent": sent, "received": received, "device": device,
            "type": transfer_type}


# The runner's check starts as libpcap's probe does, with the device descriptor.
DEVICE_DESCRIPTOR = transfer("80 06 00 01 00 00 12 00", received=bytes.fromhex("12 01 10 01 ff 00 00 08") + bytes(10))
ECHO = transfer("c0 00 34 12 00 00 04 00", received=bytes.fromhex("00 00 34 12"))
STATUS = transfer("c0 01 00 00 00 00 08 00", received=bytes.fromhex("07 00 10 00 00 00 00 00"))
STALL = transfer("c0 7f 00 00 00 00 01 00", status=-32)
OUT = transfer("40 05 01 00 00 00 02 00", sent=b"ab")
TIMED_OUT = transfer("c0 00 78 56 00 00 04 00", status=-110)
RUN = [DEVICE_DESCRIPTOR, STATUS, ECHO, STALL, OUT, ECHO, TIMED_OUT]
DESCRIPTOR_READS = [DEVICE_DESCRIPTOR, transfer("80 06 00 02 00 00 09 00", received=bytes(9))]
ENUMERATION = DESCRIPTOR_READS + [transfer("00 09 01 00 00 00 00 00")]
# A port reset: the kernel reads the device descriptor at address 0 and gives the device its address again.
READDRESSED = [transfer("80 06 00 01 00 00 40 00", received=bytes(18), device=(1, 0)),
               transfer("00 05 02 00 00 00 00 00", device=(1, 0))]
OTHER_ADDRESSED = [changed(READDRESSED[1], setup=bytes.fromhex("00 05 03 00 00 00 00 00"))]
HUB = transfer("a3 00 00 00 01 00 04 00", received=bytes(4), device=(1, 1))
INTERRUPT = transfer("00 00 00 00 00 00 00 00", received=bytes(8), transfer_type=1)


def usbmon_packet(urb, kind, event, second):
    """usbmon's 64-byte mmapped header and the data, as the kernel fills them for EVENT."""
    inwards = event["setup"][0] & 0x80
    if kind == "S":
        data = b"" if inwards else event["sent"]
        status, length, setup_flag = -115, struct.unpack_from("<H", event["setup"], 6)[0], 0
    else:
        data = event["received"] if inwards else b""
        status, length, setup_flag = event["status"], len(event["received"] or event["sent"]), ord("-")
    if event["status"] and kind == "C":
        length = 0
    bus, device = event["device"]
    header = struct.pack("<QBBBBHbbqiiII8siiII", urb, ord(kind), event["type"], 0x80 if inwards else 0, device, bus,
                         setup_flag, 0 if data else ord("<"), second, 250, status, length, len(data),
                         event["setup"] if kind == "S" else bytes(8), 0, 0, 0x200 if inwards else 0, 0)
    return header + data


def block(kind, body):
    body += bytes(-len(body) % 4)
    return struct.pack("<II", kind, len(body) + 12) + body + struct.pack("<I", len(body) + 12)


def write_capture(path, transfers, first_urb, link_type=220):
    """A pcapng file of TRANSFERS, each submitted and completed, with URB ids from FIRST_URB."""
    blocks = [block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1)),
              block(1, struct.pack("<HHI", link_type, 0, 262144))]
    for number, event in enumerate(transfers):
        urb = first_urb + 0x100 * number
        for kind in ("S", "C") if event["status"] is not None else ("S",):
            packet = usbmon_packet(urb, kind, event, first_urb % 1000 + number)
            blocks.append(block(6, struct.pack("<IIIII", 0, 0, number, len(packet), len(packet)) + packet))
    with open(path, "wb") as capture:
        capture.write(b"".join(blocks))


class CapturesMatch(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.runner = os.path.join(self.directory.name, "runner.pcapng")
        self.kernel = os.path.join(self.directory.name, "kernel.pcapng")
        write_capture(self.runner, RUN, 0x5600)

    def tearDown(self):
        self.directory.cleanup()

    def compare(self, kernel_transfers):
        write_capture(self.kernel, kernel_transfers, 0xFFFF888003A1C000)
        return subprocess.run([CAPTURES_MATCH, self.runner, self.kernel], capture_output=True, text=True, check=False)

    def test_the_same_run_matches(self):
        cases = {
            "the same transfers, the URB that timed out killed": RUN[:-1] + [changed(TIMED_OUT, status=-2)],
            "other devices' and other transfer types' traffic between": RUN[:2] + [HUB, INTERRUPT, HUB] + RUN[2:],
            "libpcap's descriptor reads as the capture starts": DESCRIPTOR_READS + RUN,
            "the kernel's enumeration after a port reset": RUN[:2] + READDRESSED + ENUMERATION + RUN[2:],
        }
        for case, kernel in cases.items():
            with self.subTest(case):
                result = self.compare(kernel)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertIn("7 control transfers of bus 1 device 2 compared", result.stdout)

    def test_a_difference_fails(self):
        wrong_echo = bytes.fromhex("00 00 12 34")
        cases = {
            "a setup byte": (RUN[:2] + [changed(ECHO, setup=bytes.fromhex("c0 00 35 12 00 00 04 00"))] + RUN[3:],
                             "transfer (setup c0 00 35 12 00 00 04 00) where the runner's has setup c0 00 34 12"),
            "a data byte received": (RUN[:2] + [changed(ECHO, received=wrong_echo)] + RUN[3:],
                                     "transfer 2 (setup c0 00 34 12 00 00 04 00): received 00 00 34 12 in the "
                                     "runner's capture, 00 00 12 34 in the kernel's"),
            "a data byte received, after libpcap's reads": (
                DESCRIPTOR_READS + RUN[:2] + [changed(ECHO, received=wrong_echo)] + RUN[3:],
                "transfer 2 (setup c0 00 34 12"),
            "a data byte sent": (RUN[:4] + [changed(OUT, sent=b"aB")] + RUN[5:],
                                 "transfer 4 (setup 40 05 01 00 00 00 02 00): sent 61 62 in the runner's capture, "
                                 "61 42 in the kernel's"),
            "a status": (RUN[:3] + [changed(STALL, status=-71)] + RUN[4:], "status -32 in the runner's capture, -71"),
            "a completion missing": (RUN[:3] + [changed(STALL, status=None)] + RUN[4:],
                                     "status -32 in the runner's capture, None in the kernel's"),
            "descriptor reads amid the run": (RUN[:2] + DESCRIPTOR_READS + RUN[2:],
                                              "transfer (setup 80 06 00 01 00 00 12 00) where the runner's has "
                                              "setup c0 00 34 12"),
            "descriptor reads after another device's address": (RUN[:2] + OTHER_ADDRESSED + ENUMERATION + RUN[2:],
                                                                 "transfer (setup 80 06 00 01"),
            "a vendor request the runner did not make": (RUN[:2] + [STALL] + RUN[2:],
                                                         "where the runner's has setup c0 00"),
            "a transfer missing": (RUN[:-1], "transfer 6 (setup c0 00 78 56 00 00 04 00) of the runner's capture is "
                                   "not in the kernel's"),
            "a time-out where the kernel's transfer failed otherwise": (RUN[:-1] + [changed(TIMED_OUT, status=-108)],
                                                                        "status -110 in the runner's capture, -108"),
            "the device's transfers on another address": ([changed(t, device=(1, 3)) for t in RUN],
                                                          "transfer 0 (setup 80 06"),
        }
        for case, (kernel, message) in cases.items():
            with self.subTest(case):
                result = self.compare(kernel)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(message, result.stdout)

    def test_a_capture_that_cannot_be_compared_is_refused(self):
        cases = {
            "a runner's capture of two devices": (RUN + [HUB], 220, "control transfers of 2 devices, not of one"),
            "another link type": (RUN, 189, "is not of link type 220"),
        }
        for case, (runner, link_type, message) in cases.items():
            with self.subTest(case):
                write_capture(self.runner, runner, 0x5600, link_type)
                result = self.compare(RUN)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(message, result.stdout)

    def test_tshark_reads_the_fixtures_as_usbmon_captures(self):
        # The fixtures are what the kernel writes only if Wireshark's dissector reads them so.
        write_capture(self.kernel, [ECHO, STALL], 0xFFFF888003A1C000)
        fields = ["usb.urb_type", "usb.device_address", "usb.setup.bRequest", "usb.setup.wValue",
                  "usb.urb_status", "usb.data_len", "usb.control.Response"]
        shown = subprocess.run(["tshark", "-r", self.kernel, "-T", "fields"] + [a for f in fields for a in ("-e", f)],
                               capture_output=True, text=True, check=True).stdout.splitlines()
        self.assertEqual([line.split("\t") for line in shown], [
            ["'S'", "2", "0", "0x1234", "-115", "0", ""],
            ["'C'", "2", "", "", "0", "4", "00003412"],
            ["'S'", "2", "127", "0x0000", "-115", "0", ""],
            ["'C'", "2", "", "", "-32", "0", ""],
        ])


if __name__ == "__main__":
    unittest.main()
