#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""tools/lib/guestconsole.py on guest consoles as the serial line gives them (\\r\\n, a boot
before the command, the kernel going down after it), one of them with an oops, and
tools/lib/guestcontrollers.py on the guest's description."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tools", "lib"))
import guestconsole  # noqa: E402
import guestcontrollers  # noqa: E402

TOKEN = "@@run-in-guest-0123456789abcdef@@"
BOOT = [b"SeaBIOS (version 1.16.2-debian-1.16.2-1)\r\n", b"guest-init: the USB adapter's channels after 350 ms or less\r\n"]
OOPS = [b"[   42.123456] BUG: kernel NULL pointer dereference, address: 0000000000000010\r\n",
        b"[   42.123501] #PF: supervisor read access in kernel mode\r\n",
        b"[   42.123530] Oops: 0000 [#1] PREEMPT SMP NOPTI\r\n",
        b"[   42.123600] RIP: 0010:can_rcv_filter+0x25/0x260 [can]\r\n",
        b"[   42.130000] Kernel panic - not syncing: Fatal exception in interrupt\r\n"]


def read(lines):
    out = []
    console = guestconsole.Console(TOKEN, out.append).feed_all(lines)
    return console, "".join(out)


class Console(unittest.TestCase):
    def test_command_and_its_status(self):
        console, out = read(BOOT + [f"{TOKEN} start\r\n".encode(), b"1/2 Test #1: kernel.tst_plugin ... Passed\r\n",
                                    b"a last line without newline" + f"{TOKEN} exit 3\r\n".encode(),
                                    b"reboot: Restarting system\r\n"])
        self.assertEqual(out, "1/2 Test #1: kernel.tst_plugin ... Passed\na last line without newline\n")
        self.assertEqual(console.status, 3)
        self.assertEqual(console.boot[-1], "guest-init: the USB adapter's channels after 350 ms or less")
        self.assertIsNone(console.verdict())

    def test_oops_while_the_command_runs(self):
        console, out = read(BOOT + [f"{TOKEN} start\r\n".encode(), b"1/2 Test #1: kernel.tst_plugin ... Passed\r\n"]
                            + OOPS)
        self.assertIsNone(console.status)
        verdict = console.verdict()
        self.assertIn("while the command ran", verdict)
        self.assertIn("BUG: kernel NULL pointer dereference", verdict)
        self.assertIn("[   42.123600] RIP: 0010:can_rcv_filter+0x25/0x260 [can]", console.oops)
        self.assertIn("Kernel panic - not syncing", out)

    def test_oops_before_the_command(self):
        console, out = read(BOOT + OOPS)
        self.assertEqual(out, "")
        self.assertIn("before the command started", console.verdict())

    def test_no_status_without_oops(self):
        console, _ = read(BOOT + [b"guest-init: cannot mount the host root over 9p\r\n"])
        self.assertEqual(console.verdict(), "the guest ended without reporting the command's exit status "
                                            "(it never started)")
        self.assertEqual(console.tail[-1], "guest-init: cannot mount the host root over 9p")

    def test_a_warning_after_a_status(self):
        console, _ = read([f"{TOKEN} start\n".encode(), b"[    9.1] WARNING: CPU: 1 PID: 77 at net/core/dev.c:1\n",
                           f"{TOKEN} exit 0\n".encode()])
        self.assertEqual(console.status, 0)
        self.assertIn("reported a failure: [    9.1] WARNING: CPU: 1", console.verdict())


class Description(unittest.TestCase):
    def test_the_guest_set_up_from_it(self):
        description = guestcontrollers.load()
        files = guestcontrollers.init_files(description)
        names = description["controllers"]["sja1000"]["names"]
        self.assertEqual(guestcontrollers.qemu_devices(description).count("-device"), len(names))
        for name in names:
            self.assertIn(f"link set {name} type can bitrate {description['controllers']['sja1000']['bitrate']}",
                          files["sja1000.batch"])
        classic = description["virtual"]["classic"]
        self.assertIn(f"link set {classic['name']} mtu {classic['mtu']}", files["virtual.batch"])
        self.assertNotIn(f"link set {description['virtual']['down']['name']} up", files["virtual.batch"])
        self.assertIn(f"GSUSB_CHANNELS={description['controllers']['gs_usb']['channels']}\n", files["setup"])

    def test_a_wrong_description(self):
        path = os.path.join(os.path.dirname(os.path.realpath(__file__)), "no-such-description.json")
        with self.assertRaises(guestcontrollers.DescriptionError):
            guestcontrollers.load(path)


if __name__ == "__main__":
    unittest.main(verbosity=2)
