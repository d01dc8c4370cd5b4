// SPDX-License-Identifier: MIT
#ifndef RATECALCULATION_H
#define RATECALCULATION_H

#include <QtCore/qglobal.h>

#include <linux/can/netlink.h>

// The rate a controller runs at when it is given a bit rate alone (`ip link set DEV type can
// bitrate B`): the kernel then chooses the bit timing itself, within the controller's limits
// (can_bittiming_const) and from its clock. It takes the prescaler and the number of time
// quanta per bit whose rate is nearest the asked one and, among those, the one whose sample
// point is nearest below the CiA's recommended point (87.5 % up to 500 kbit/s, 80 % up to
// 800 kbit/s, 75 % above). 0 when no prescaler within the limits gives any rate.
quint32 computedBitRate(quint32 asked, const can_bittiming_const &limits, quint32 clockHz);

// Whether the kernel takes a controller running at `running` for `asked` (can_calc_bittiming()):
// it refuses an error above CAN_CALC_MAX_ERROR, 50 tenths of a percent, the tenths truncated, so
// an error of up to 5.09 % is taken.
bool withinTolerance(quint32 asked, quint32 running);

#endif
