#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A python-can peer of the kernel tier, with can-utils' frame syntax.

  pycanpeer.py    says "ready" once python-can is loaded, then takes commands from stdin,
                  one a line, and answers each on stdout:
    send INTERFACE FRAME   sends one frame, written as cansend takes it: "sent"
    dump INTERFACE         "listening" once its socket is bound, then the first frame heard
                           within 20 s as candump -L prints it, or "no frame"
  A command that fails answers "error: ...". One interpreter for all the frames of a test:
  it takes seconds to start under emulation.

FRAME: ID#DATA (classic), ID#R (remote request), ID##FDATA (CAN FD, F: 1 BRS, 2 ESI);
an ID of more than three hex digits is extended. Both open the interface with CAN FD on.
"""
import sys
import time

import can

CANFD_BRS = 0x01
CANFD_ESI = 0x02
CAN_ERR_FLAG = 0x20000000


def parse(text):
    ident, _, rest = text.partition('#')
    fields = dict(arbitration_id=int(ident, 16), is_extended_id=len(ident) > 3)
    if rest.startswith('#'):
        flags = int(rest[1], 16)
        return can.Message(**fields, is_fd=True, bitrate_switch=bool(flags & CANFD_BRS),
                           error_state_indicator=bool(flags & CANFD_ESI), data=bytes.fromhex(rest[2:]))
    if rest.startswith('R'):
        return can.Message(**fields, is_remote_frame=True, dlc=int(rest[1:] or '0'))
    return can.Message(**fields, data=bytes.fromhex(rest))


def format_frame(msg):
    if msg.is_error_frame:
        ident = '%08X' % (msg.arbitration_id | CAN_ERR_FLAG)
    elif msg.is_extended_id:
        ident = '%08X' % msg.arbitration_id
    else:
        ident = '%03X' % msg.arbitration_id
    if msg.is_remote_frame:
        return '%s#R%s' % (ident, msg.dlc or '')
    data = bytes(msg.data).hex().upper()
    if msg.is_fd:
        flags = (CANFD_BRS if msg.bitrate_switch else 0) | (CANFD_ESI if msg.error_state_indicator else 0)
        return '%s##%X%s' % (ident, flags, data)
    return '%s#%s' % (ident, data)


def first_frame(bus, interface):
    """The first frame heard within 20 s, as candump -L prints it; None when none came."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        msg = bus.recv(timeout=1)
        if msg is not None:
            return '(%.6f) %s %s' % (msg.timestamp, interface, format_frame(msg))
    return None


def open_bus(interface):
    return can.Bus(interface='socketcan', channel=interface, fd=True)


def serve():
    print('ready', flush=True)
    for line in sys.stdin:
        words = line.split()
        try:
            if len(words) == 3 and words[0] == 'send':
                with open_bus(words[1]) as bus:
                    bus.send(parse(words[2]))
                print('sent', flush=True)
            elif len(words) == 2 and words[0] == 'dump':
                with open_bus(words[1]) as bus:
                    print('listening', flush=True)
                    print(first_frame(bus, words[1]) or 'no frame', flush=True)
            else:
                print('error: not a command: %s' % line.strip(), flush=True)
        except (can.CanError, OSError, ValueError, IndexError) as error:
            print('error: %s' % error, flush=True)


if __name__ == '__main__':
    if len(sys.argv) != 1:
        sys.exit(__doc__)
    serve()
