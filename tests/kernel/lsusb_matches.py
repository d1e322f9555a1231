#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Compares what `lsusb -v` shows of a device, and the descriptors the kernel read from it (its
sysfs `descriptors` attribute, in hex), with the firmware model's own descriptors and texts as
`usbip-device --descriptors` prints them. Prints every difference; exit status 1 if there is one.
Usage: lsusb_matches.py MODEL LSUSB SYSFS_HEX"""
import re
import sys

FIELDS = {
    1: ["bLength", "bDescriptorType", "bcdUSB", "bDeviceClass", "bDeviceSubClass", "bDeviceProtocol",
        "bMaxPacketSize0", "idVendor", "idProduct", "bcdDevice", "iManufacturer", "iProduct", "iSerial",
        "bNumConfigurations"],
    2: ["bLength", "bDescriptorType", "wTotalLength", "bNumInterfaces", "bConfigurationValue", "iConfiguration",
        "bmAttributes", "MaxPower"],
    4: ["bLength", "bDescriptorType", "bInterfaceNumber", "bAlternateSetting", "bNumEndpoints", "bInterfaceClass",
        "bInterfaceSubClass", "bInterfaceProtocol", "iInterface"],
    5: ["bLength", "bDescriptorType", "bEndpointAddress", "bmAttributes", "wMaxPacketSize", "bInterval"],
}
WORDS = {"bcdUSB", "idVendor", "idProduct", "bcdDevice", "wTotalLength", "wMaxPacketSize"}


def field_values(descriptor):
    """(field, value as lsusb writes it) for each field of one descriptor."""
    kind = descriptor[1]
    values = []
    at = 0
    for name in FIELDS.get(kind, []):
        if name in WORDS:
            word = descriptor[at] | descriptor[at + 1] << 8
            at += 2
            text = f"{word >> 8:2x}.{word & 0xff:02x}".strip() if name.startswith("bcd") else f"0x{word:04x}"
        else:
            byte = descriptor[at]
            at += 1
            if name == "MaxPower":
                text = f"{byte * 2}mA"
            elif name == "bEndpointAddress" or (name == "bmAttributes" and kind == 2):
                text = f"0x{byte:02x}"
            else:
                text = str(byte)
        values.append((name, text))
    return values


def main():
    model = dict(line.rstrip("\n").split(" ", 1) for line in open(sys.argv[1], encoding="utf-8"))
    lsusb = open(sys.argv[2], encoding="utf-8").read()
    sysfs = open(sys.argv[3], encoding="ascii").read().strip()
    faults = []

    if sysfs != model["device"] + model["configuration"]:
        faults.append(f"the kernel read {sysfs}, the model has {model['device']}{model['configuration']}")

    descriptors = [bytes.fromhex(model["device"])]
    configuration = bytes.fromhex(model["configuration"])
    while configuration:
        descriptors.append(configuration[:configuration[0]])
        configuration = configuration[configuration[0]:]
    expected = [pair for descriptor in descriptors for pair in field_values(descriptor)]

    names = {name for fields in FIELDS.values() for name in fields}
    shown_lines = lsusb.split("Device Status:")[0].splitlines()
    shown = []
    texts = {}
    for line in shown_lines:
        match = re.match(r"^\s+(\w+)\s+(\S+)(?:\s+(.*))?$", line)
        if match and match.group(1) in names:
            shown.append((match.group(1), match.group(2)))
            texts[match.group(1)] = match.group(3) or ""
    if shown != expected:
        for i in range(max(len(shown), len(expected))):
            want = expected[i] if i < len(expected) else None
            got = shown[i] if i < len(shown) else None
            if want != got:
                faults.append(f"field {i}: lsusb shows {got}, the model has {want}")

    for field, text in (("iManufacturer", "manufacturer"), ("iProduct", "product"), ("iSerial", "serial")):
        if texts.get(field) != model[text]:
            faults.append(f"{field}: lsusb shows {texts.get(field)!r}, the model has {model[text]!r}")

    for fault in faults:
        print(fault)
    print(f"{len(expected)} descriptor fields and 3 texts compared")
    return 1 if faults else 0


sys.exit(main())
