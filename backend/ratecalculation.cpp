// SPDX-License-Identifier: MIT
#include "ratecalculation.h"

#include <algorithm>
#include <limits>

namespace {

constexpr quint64 noError = std::numeric_limits<quint64>::max();

quint64 distance(quint64 a, quint64 b)
{
    return a > b ? a - b : b - a;
}

// How far below the nominal sample point (in tenths of a percent) the best split of `tseg`
// time quanta (after the synchronisation quantum) into the segments before and after the
// sample point lies: the kernel tries the segment after it rounded to the nominal point and
// one quantum shorter, each within the controller's limits, and keeps the nearer of those
// not beyond the nominal point. noError when neither is.
quint64 samplePointError(const can_bittiming_const &limits, quint64 nominal, quint64 tseg)
{
    quint64 best = noError;
    const quint64 quanta = tseg + 1;
    for (quint64 shorter = 0; shorter <= 1; ++shorter) {
        quint64 after = quanta - nominal * quanta / 1000 - shorter;
        after = std::clamp<quint64>(after, limits.tseg2_min, limits.tseg2_max);
        // The segment before the sample point is the rest, at most its own maximum.
        if (tseg >= after && tseg - after > limits.tseg1_max)
            after = tseg - limits.tseg1_max;
        const quint64 point = 1000 * (quanta - after) / quanta;
        if (point <= nominal)
            best = std::min(best, nominal - point);
    }
    return best;
}

} // namespace

quint32 computedBitRate(quint32 asked, const can_bittiming_const &limits, quint32 clockHz)
{
    if (asked == 0 || clockHz == 0 || limits.brp_max == 0)
        return 0;
    const quint64 nominal = asked > 800000 ? 750 : asked > 500000 ? 800 : 875;
    const quint64 step = std::max<quint32>(limits.brp_inc, 1);
    quint64 bestRateError = noError;
    quint64 bestPointError = noError;
    quint32 best = 0;
    // From the most time quanta per bit to the fewest; for each, the prescaler rounded up
    // first, then rounded down, both to a step the controller has.
    for (quint64 tseg = quint64(limits.tseg1_max) + limits.tseg2_max;
         tseg >= quint64(limits.tseg1_min) + limits.tseg2_min && tseg > 0; --tseg) {
        const quint64 quanta = tseg + 1;
        for (const quint64 up : { 1, 0 }) {
            quint64 prescaler = clockHz / (quanta * asked) + up;
            prescaler = prescaler / step * step;
            if (prescaler < limits.brp_min || prescaler > limits.brp_max || prescaler == 0)
                continue;
            const quint64 rate = clockHz / (prescaler * quanta);
            const quint64 rateError = distance(asked, rate);
            if (rateError > bestRateError)
                continue;
            if (rateError < bestRateError)
                bestPointError = noError;
            const quint64 pointError = samplePointError(limits, nominal, tseg);
            if (pointError >= bestPointError)
                continue;
            bestRateError = rateError;
            bestPointError = pointError;
            best = quint32(rate);
            if (rateError == 0 && pointError == 0)
                return best;
        }
    }
    return best;
}

bool withinTolerance(quint32 asked, quint32 running)
{
    // The kernel's CAN_CALC_MAX_ERROR (drivers/net/can/dev/calc_bittiming.c).
    constexpr quint64 maxErrorTenthsOfPercent = 50;
    return running != 0 && asked != 0 && distance(asked, running) * 1000 / asked <= maxErrorTenthsOfPercent;
}
