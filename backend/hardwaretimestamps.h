// SPDX-License-Identifier: MIT
#ifndef HARDWARETIMESTAMPS_H
#define HARDWARETIMESTAMPS_H

// Reception times from a controller's clock (SO_TIMESTAMPING with raw hardware stamps).

// Whether the driver of the interface with that index stamps received frames in hardware, as
// ETHTOOL_GET_TS_INFO reports it, asked through socket: 0 and the answer in stamped, or the
// errno. A kernel without ethtool (EOPNOTSUPP) has no hardware stamps either.
int stampsInHardware(int socket, int ifindex, bool *stamped);

// Switches the controller's stamps on the socket on or off (off, only SO_TIMESTAMP stays: the
// records carry the system's time alone). 0 or the errno.
int setHardwareStamping(int socket, bool on);

#endif
