// SPDX-License-Identifier: MIT
#ifndef RATECALCULATION_H
#define RATECALCULATION_H

#include <QtCore/qglobal.h>

#include <linux/can/netlink.h>

// What a controller runs when it is given a bit rate, and perhaps a sample point, alone (`ip
// link set DEV type can bitrate B [sample-point P]`): the kernel then chooses the bit timing
// itself (can_calc_bittiming()), within the controller's limits (can_bittiming_const) and from
// its clock. The nominal sample point is the one asked, or else the CiA's recommended one (87.5 %
// up to 500 kbit/s, 80 % up to 800 kbit/s, 75 % above). Of the prescalers and numbers of time
// quanta per bit whose rate is nearest the asked one it takes the one whose sample point is
// nearest the nominal one without lying beyond it, and reports the point of that split.
struct ComputedTiming
{
    // 0 when no prescaler within the limits gives any rate, or no split a sample point at or
    // below the nominal one.
    quint32 bitRate = 0;
    // In tenths of a percent.
    quint32 samplePoint = 0;
};

// samplePoint: the nominal point in tenths of a percent, below 1000; 0 for the CiA's.
ComputedTiming computedTiming(quint32 asked, quint32 samplePoint, const can_bittiming_const &limits,
                              quint32 clockHz);
// The rate of computedTiming() at the CiA's sample point.
quint32 computedBitRate(quint32 asked, const can_bittiming_const &limits, quint32 clockHz);

// Whether the kernel takes a controller running at `running` for `asked` (can_calc_bittiming()):
// it refuses an error above CAN_CALC_MAX_ERROR, 50 tenths of a percent, the tenths truncated, so
// an error of up to 5.09 % is taken. The same rule holds the sample point to the one asked.
bool withinTolerance(quint32 asked, quint32 running);

#endif
