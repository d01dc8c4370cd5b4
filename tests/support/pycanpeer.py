#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A python-can peer of the kernel tier, with can-utils' frame syntax.

  pycanpeer.py send INTERFACE FRAME   sends one frame, written as cansend takes it
  pycanpeer.py dump INTERFACE         prints the first frame heard, as candump -L prints it
                                      (on stderr "listening" once its socket is bound)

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


def main(argv):
    if len(argv) < 3 or argv[1] not in ('send', 'dump') or (argv[1] == 'send') != (len(argv) == 4):
        sys.exit(__doc__)
    interface = argv[2]
    with can.Bus(interface='socketcan', channel=interface, fd=True) as bus:
        if argv[1] == 'send':
            bus.send(parse(argv[3]))
            return
        print('pycanpeer: listening on %s' % interface, file=sys.stderr, flush=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            msg = bus.recv(timeout=1)
            if msg is not None:
                print('(%.6f) %s %s' % (msg.timestamp, interface, format_frame(msg)), flush=True)
                return
        sys.exit('pycanpeer: no frame on %s' % interface)


if __name__ == '__main__':
    main(sys.argv)
