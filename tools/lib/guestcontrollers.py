# SPDX-License-Identifier: MIT
"""tests/support/guestcontrollers.json, the one description of the guest's CAN interfaces:
read here for tools/run-in-guest, which sets the guest up from it (qemu's devices and what
the guest's init does), and by the tests through tests/support/guestsettings.h."""

import json
import os
import shlex

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
PATH = os.path.join(TOP, "tests", "support", "guestcontrollers.json")


class DescriptionError(Exception):
    pass


def load(path=PATH):
    try:
        with open(path) as f:
            description = json.load(f)
    except (OSError, ValueError) as error:
        raise DescriptionError(f"{path}: {error}") from None
    try:
        virtual = description["virtual"]
        controllers = description["controllers"]
        for role in ("fd", "classic", "down"):
            link = virtual[role]
            if not isinstance(link["name"], str) or link["mtu"] not in (16, 72) or not isinstance(link["up"], bool):
                raise DescriptionError(f"{path}: virtual.{role} wants a name, an MTU of 16 or 72 and up true or false")
        sja = controllers["sja1000"]
        if len(sja["names"]) < 2:
            raise DescriptionError(f"{path}: controllers.sja1000 wants two names at least (a bus of two)")
        for kind in ("sja1000", "slcan", "gs_usb"):
            if not isinstance(controllers[kind]["bitrate"], int) or controllers[kind]["bitrate"] <= 0:
                raise DescriptionError(f"{path}: controllers.{kind}.bitrate wants a positive whole number")
        if controllers["gs_usb"]["channels"] not in (1, 2):
            raise DescriptionError(f"{path}: controllers.gs_usb.channels is 1 or 2")
    except (KeyError, TypeError) as error:
        raise DescriptionError(f"{path}: missing or wrong entry {error}") from None
    return description


def qemu_devices(description):
    """qemu's arguments for the emulated controllers: one CAN bus object for each bus
    named, the SJA1000 cards on theirs."""
    sja = description["controllers"]["sja1000"]
    args = ["-object", f"can-bus,id={sja['bus']}"]
    for _ in sja["names"]:
        args += ["-device", f"{sja['qemu_device']},canbus={sja['bus']}"]
    return args


def init_files(description):
    """The files of /guest in the initramfs that tools/guest-init sets the guest up from:
    name -> text."""
    virtual = description["virtual"]
    sja = description["controllers"]["sja1000"]
    slcan = description["controllers"]["slcan"]
    usb = description["controllers"]["gs_usb"]
    batch = ["link set lo up"]
    for role in ("fd", "classic", "down"):
        link = virtual[role]
        batch.append(f"link add {link['name']} type vcan")
        if link["mtu"] != 72:
            batch.append(f"link set {link['name']} mtu {link['mtu']}")
        if link["up"]:
            batch.append(f"link set {link['name']} up")
    sja_batch = []
    for name in sja["names"]:
        sja_batch += [f"link set {name} type can bitrate {sja['bitrate']}", f"link set {name} up"]
    settings = {
        "VIRTUAL_LINKS": " ".join(virtual[r]["name"] for r in ("fd", "classic", "down")),
        "SJA1000_NAMES": " ".join(sja["names"]),
        "SJA1000_DRIVER": sja["driver"],
        "SJA1000_BITRATE": sja["bitrate"],
        "SJA1000_CPU_MASK": 1 << sja["interrupts_cpu"],
        "NETDEV_MAX_BACKLOG": sja["netdev_max_backlog"],
        "SLCAN_CONTROL": slcan["control"],
        "SLCAN_BITRATE": slcan["bitrate"],
        "GSUSB_CONTROL": usb["control"],
        "GSUSB_CHANNELS": usb["channels"],
        "GSUSB_BITRATE": usb["bitrate"],
        "GSUSB_DBITRATE": usb["dbitrate"],
        "GSUSB_FD": "on" if usb["fd"] else "off",
        "GSUSB_VENDOR": usb["usb"]["vendor"],
        "GSUSB_PRODUCT": usb["usb"]["product"],
        "GSUSB_MANUFACTURER": usb["usb"]["manufacturer"],
        "GSUSB_PRODUCT_NAME": usb["usb"]["product_name"],
        "GSUSB_SERIAL": usb["usb"]["serial"],
    }
    setup = "".join(f"{key}={shlex.quote(str(value))}\n" for key, value in settings.items())
    return {
        "setup": "# SPDX-License-Identifier: MIT\n" + setup,
        "virtual.batch": "\n".join(batch) + "\n",
        "sja1000.batch": "\n".join(sja_batch) + "\n",
    }


def emulator_sources(description):
    return [os.path.join(TOP, description["controllers"][kind]["emulator"]) for kind in ("slcan", "gs_usb")]
