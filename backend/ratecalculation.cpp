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

// The split of `tseg` time quanta (after the synchronisation quantum) into the segments before
// and after the sample point, as can_update_sample_point() makes it, in its 32-bit unsigned
// arithmetic: it tries the segment after the point rounded to the nominal point and one quantum
// shorter, each within the controller's limits, and keeps the nearer of those not beyond the
// nominal point. Returns that point, and how far below the nominal one it lies in *error
// (noError when neither is at or below it).
quint32 splitSamplePoint(const can_bittiming_const &limits, quint32 nominal, quint32 tseg, quint64 *error)
{
    *error = noError;
    quint32 best = 0;
    const quint32 quanta = tseg + 1;
    for (quint32 shorter = 0; shorter <= 1; ++shorter) {
        quint32 after = quanta - nominal * quanta / 1000 - shorter;
        after = std::clamp(after, limits.tseg2_min, limits.tseg2_max);
        // The segment before the sample point is the rest, at most its own maximum.
        const quint32 before = tseg - after;
        if (before > limits.tseg1_max)
            after = tseg - limits.tseg1_max;
        const quint32 point = 1000 * (quanta - after) / quanta;
        if (point <= nominal && nominal - point < *error) {
            *error = nominal - point;
            best = point;
        }
    }
    return best;
}

} // namespace

ComputedTiming computedTiming(quint32 asked, quint32 samplePoint, const can_bittiming_const &limits,
                              quint32 clockHz)
{
    ComputedTiming best;
    if (asked == 0 || clockHz == 0 || limits.brp_max == 0 || samplePoint >= 1000)
        return best;
    const quint32 nominal = samplePoint != 0 ? samplePoint : asked > 800000 ? 750 : asked > 500000 ? 800 : 875;
    const quint64 step = std::max<quint32>(limits.brp_inc, 1);
    quint64 bestRateError = noError;
    quint64 bestPointError = noError;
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
            quint64 pointError = noError;
            const quint32 point = splitSamplePoint(limits, nominal, quint32(tseg), &pointError);
            if (pointError >= bestPointError)
                continue;
            bestRateError = rateError;
            bestPointError = pointError;
            best.bitRate = quint32(rate);
            best.samplePoint = point;
            if (rateError == 0 && pointError == 0)
                return best;
        }
    }
    return best;
}

quint32 computedBitRate(quint32 asked, const can_bittiming_const &limits, quint32 clockHz)
{
    return computedTiming(asked, 0, limits, clockHz).bitRate;
}

bool withinTolerance(quint32 asked, quint32 running)
{
    // The kernel's CAN_CALC_MAX_ERROR (drivers/net/can/dev/calc_bittiming.c).
    constexpr quint64 maxErrorTenthsOfPercent = 50;
    return running != 0 && asked != 0 && distance(asked, running) * 1000 / asked <= maxErrorTenthsOfPercent;
}
