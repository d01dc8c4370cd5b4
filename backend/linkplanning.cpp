// SPDX-License-Identifier: MIT
#include "linkplanning.h"
#include "integervalue.h"
#include "messages.h"
#include "ratecalculation.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qvariant.h>

#include <linux/can/netlink.h>

#include <cerrno>
#include <climits>
#include <cmath>

namespace {

// The kernel's control modes behind the ControllerMode bits that are control modes.
const struct
{
    unsigned mode;
    quint32 controlMode;
} controlModes[] = {
    { SocketCan::ListenOnlyMode, CAN_CTRLMODE_LISTENONLY },
    { SocketCan::LoopbackMode, CAN_CTRLMODE_LOOPBACK },
    { SocketCan::OneShotMode, CAN_CTRLMODE_ONE_SHOT },
};

// The ControllerMode bits in the order in which a refusal names the first one.
const unsigned allModes[] = { SocketCan::ListenOnlyMode, SocketCan::LoopbackMode, SocketCan::OneShotMode,
                              SocketCan::TerminationMode, SocketCan::AutoRestartMode };

quint32 controlModesOf(quint32 modes)
{
    quint32 flags = 0;
    for (const auto &mode : controlModes) {
        if (modes & mode.mode)
            flags |= mode.controlMode;
    }
    return flags;
}

// The termination the controller offers for "on": its first value other than 0 (off).
quint16 terminationOn(const LinkInfo &link)
{
    for (quint16 value : link.terminationValues) {
        if (value != 0)
            return value;
    }
    return 0;
}

// A rate the controller cannot take, as far as it tells: a driver with a fixed list of rates
// (slcan) takes those alone, which the kernel checks only once the link is down.
bool outsideFixedRates(const QVector<quint32> &fixedRates, quint32 rate)
{
    return !fixedRates.isEmpty() && !fixedRates.contains(rate);
}

// The timing the controller would run, asked for that rate and sample point (0: the kernel's
// choice) in that phase: one of its fixed rates, or what the kernel computes from its clock and
// timing limits; a rate of 0 when it takes no timing for them. Where the kernel reports neither,
// the asked rate and point themselves: the kernel decides.
ComputedTiming expectedTiming(const LinkInfo &link, bool dataPhase, quint32 rate, quint32 samplePoint)
{
    const QVector<quint32> &fixedRates = dataPhase ? link.fixedDataBitRates : link.fixedBitRates;
    ComputedTiming asked;
    asked.bitRate = rate;
    asked.samplePoint = samplePoint;
    if (!fixedRates.isEmpty()) {
        if (!fixedRates.contains(rate))
            asked.bitRate = 0;
        return asked;
    }
    const std::optional<can_bittiming_const> &limits = dataPhase ? link.dataTimingLimits : link.timingLimits;
    if (!limits || link.clockHz == 0)
        return asked;
    return computedTiming(rate, samplePoint, *limits, link.clockHz);
}

// Why the sample point asked for a phase cannot be had at its rate, or an empty text: a driver
// with a fixed list of rates takes none, and the kernel's timing either reaches no point at or
// below it (or none within the rate's tolerance, where the kernel's choice of point would), or
// samples beyond the tolerance of it.
QString samplePointRefusal(const LinkInfo &link, bool dataPhase, quint32 rate, quint32 asked,
                           const ComputedTiming &expected, const QString &interface)
{
    const QVector<quint32> &fixedRates = dataPhase ? link.fixedDataBitRates : link.fixedBitRates;
    if (!fixedRates.isEmpty())
        return Messages::samplePointWithFixedRates(dataPhase, asked, interface);
    const std::optional<can_bittiming_const> &limits = dataPhase ? link.dataTimingLimits : link.timingLimits;
    if (!limits || link.clockHz == 0)
        return QString();
    if (!withinTolerance(rate, expected.bitRate)) {
        // The rate's own fault when the kernel's choice of point misses it too: refused as a rate.
        if (!withinTolerance(rate, computedBitRate(rate, *limits, link.clockHz)))
            return QString();
        return Messages::samplePointNotWithinTolerance(dataPhase, asked, interface, rate, 0);
    }
    if (!withinTolerance(asked, expected.samplePoint))
        return Messages::samplePointNotWithinTolerance(dataPhase, asked, interface, rate, expected.samplePoint);
    return QString();
}

LinkPlan refusal(const QString &text)
{
    LinkPlan plan;
    plan.refusal = text;
    return plan;
}

} // namespace

std::optional<quint32> bitRateOf(const QVariant &value)
{
    qint64 rate = 0;
    if (!integerValue(value, 1, UINT32_MAX, DecimalText, &rate))
        return std::nullopt;
    return quint32(rate);
}

std::optional<quint32> modesOf(const QVariant &value)
{
    qint64 number = 0;
    if (!integerValue(value, 0, SocketCan::AllControllerModes, DecimalText | HexText | BlanksAroundText, &number, 8))
        return std::nullopt;
    return quint32(number);
}

std::optional<quint32> samplePointOf(const QVariant &value)
{
    if (value.userType() == QMetaType::Double || value.userType() == QMetaType::Float) {
        const double fraction = value.toDouble();
        if (fraction > 0 && fraction < 1) {
            const quint32 point = quint32(std::lround(fraction * 1000));
            return point >= 1 && point <= 999 ? std::optional<quint32>(point) : std::nullopt;
        }
    }
    qint64 point = 0;
    if (!integerValue(value, 1, 999, DecimalText, &point))
        return std::nullopt;
    return quint32(point);
}

quint32 linkModes(const CanParameters &parameters)
{
    quint32 modes = 0;
    for (const auto &mode : controlModes) {
        if (parameters.controlModes() & mode.controlMode)
            modes |= mode.mode;
    }
    if (parameters.termination.value_or(0) != 0)
        modes |= SocketCan::TerminationMode;
    if (parameters.restartMs.value_or(0) != 0)
        modes |= SocketCan::AutoRestartMode;
    return modes;
}

namespace {

// The timing of both phases as the application asks it, the key it sets already in: the rates
// it set or else the controller's, its sample points or else the kernel's choice. dataKey: a key
// of the data phase is set, which needs the phase even where the controller is not in CAN FD
// mode.
LinkPlan planTiming(bool dataKey, const LinkSettings &asked, const LinkInfo &link, const QString &interface)
{
    const bool fdMode = link.can.controlModes() & CAN_CTRLMODE_FD;
    const quint32 linkBitRate = link.can.bitRate.value_or(0);
    const quint32 linkDataBitRate = link.can.dataBitRate.value_or(0);
    const quint32 bitRate = asked.bitRate.value_or(linkBitRate);
    const quint32 dataBitRate = dataKey || fdMode ? asked.dataBitRate.value_or(linkDataBitRate) : 0;
    const bool withDataPhase = dataBitRate != 0;
    const std::optional<quint32> samplePoint = asked.samplePoint;
    const std::optional<quint32> dataSamplePoint = withDataPhase ? asked.dataSamplePoint : std::nullopt;

    // The timing the controller would run for those asked, after the kernel's own computation
    // (a rate it rounds runs already when it runs at the rounded rate).
    const ComputedTiming expected = expectedTiming(link, false, bitRate, samplePoint.value_or(0));
    const ComputedTiming expectedData =
            withDataPhase ? expectedTiming(link, true, dataBitRate, dataSamplePoint.value_or(0)) : ComputedTiming();

    // A data phase the controller does not have.
    if (dataKey && link.supportedControlModes && !(*link.supportedControlModes & CAN_CTRLMODE_FD))
        return refusal(qt_error_string(EOPNOTSUPP));
    // A sample point is refused whether or not the controller runs at what the kernel makes of
    // it: the kernel itself takes any point, and samples where its time quanta allow.
    if (samplePoint) {
        const QString text = samplePointRefusal(link, false, bitRate, *samplePoint, expected, interface);
        if (!text.isEmpty())
            return refusal(text);
    }
    if (dataSamplePoint) {
        const QString text = samplePointRefusal(link, true, dataBitRate, *dataSamplePoint, expectedData, interface);
        if (!text.isEmpty())
            return refusal(text);
    }

    // At the asked timing already, on a link that is up: nothing to send, and nothing that needs
    // a privilege. A link that is down runs at no rate: it is changed and brought up.
    const auto runs = [](const ComputedTiming &timing, quint32 rate, const std::optional<quint32> &point,
                         const std::optional<quint32> &linkPoint) {
        return rate != 0 && timing.bitRate == rate && (!point || timing.samplePoint == linkPoint.value_or(0));
    };
    LinkPlan plan;
    if (link.up && runs(expected, linkBitRate, samplePoint, link.can.samplePoint)
            && (!dataKey || (fdMode && runs(expectedData, linkDataBitRate, dataSamplePoint, link.can.dataSamplePoint)))) {
        return plan;
    }

    // Refused before the link goes down, where the kernel says what the controller takes, and
    // where it would take the rates but then not bring the link up (open_candev()): in CAN FD
    // mode without a data rate, or with one below the bit rate. The kernel itself refuses a
    // computed timing that is far off the asked rate only in some of its paths: a rate the
    // controller does not run within the tolerance of is refused here.
    if (outsideFixedRates(link.fixedBitRates, bitRate)
            || (withDataPhase && outsideFixedRates(link.fixedDataBitRates, dataBitRate))) {
        return refusal(qt_error_string(EINVAL));
    }
    if (!withinTolerance(bitRate, expected.bitRate))
        return refusal(Messages::rateNotWithinTolerance(false, bitRate, interface, expected.bitRate));
    if (withDataPhase && !withinTolerance(dataBitRate, expectedData.bitRate))
        return refusal(Messages::rateNotWithinTolerance(true, dataBitRate, interface, expectedData.bitRate));
    if ((dataKey && !withDataPhase) || (withDataPhase && dataBitRate < bitRate))
        return refusal(qt_error_string(EINVAL));

    plan.change.bitRate = bitRate;
    plan.change.samplePoint = samplePoint;
    if (withDataPhase) {
        plan.change.dataBitRate = dataBitRate;
        plan.change.dataSamplePoint = dataSamplePoint;
        plan.change.setControlModes(CAN_CTRLMODE_FD, CAN_CTRLMODE_FD);
    }
    return plan;
}

} // namespace

LinkPlan planBitRate(bool dataPhase, quint32 asked, const LinkSettings &settings, const LinkInfo &link,
                     const QString &interface)
{
    LinkSettings request = settings;
    (dataPhase ? request.dataBitRate : request.bitRate) = asked;
    return planTiming(dataPhase, request, link, interface);
}

LinkPlan planSamplePoint(bool dataPhase, quint32 asked, const LinkSettings &settings, const LinkInfo &link,
                         const QString &interface)
{
    LinkSettings request = settings;
    (dataPhase ? request.dataSamplePoint : request.samplePoint) = asked;
    return planTiming(dataPhase, request, link, interface);
}

bool needsRestartAbility(quint32 asked, const LinkInfo &link)
{
    return (asked & SocketCan::AutoRestartMode) && !(linkModes(link.can) & SocketCan::AutoRestartMode);
}

LinkPlan planControllerModes(quint32 asked, const LinkInfo &link, const LinkAbilities &abilities,
                             const QString &interface)
{
    LinkPlan plan;
    const quint32 differing = asked ^ linkModes(link.can);
    if (differing == 0)
        return plan;

    for (const unsigned mode : allModes) {
        if (!(differing & asked & mode))
            continue;
        bool supported = true;
        if (const quint32 controlMode = controlModesOf(mode)) {
            // A kernel that does not report them refuses the change itself.
            supported = !link.supportedControlModes || (*link.supportedControlModes & controlMode);
        } else if (mode == SocketCan::TerminationMode) {
            supported = terminationOn(link) != 0;
        } else {
            // The kernel keeps a restart delay for a controller whose driver can restart it;
            // slcan and gs_usb cannot.
            supported = abilities.canRestart.value_or(true);
        }
        if (!supported)
            return refusal(Messages::modeUnsupported(interface, mode));
    }

    plan.changedModes = differing;
    plan.change.setControlModes(controlModesOf(differing), controlModesOf(asked));
    if (differing & SocketCan::TerminationMode)
        plan.change.termination = (asked & SocketCan::TerminationMode) ? terminationOn(link) : quint16(0);
    if (differing & SocketCan::AutoRestartMode)
        plan.change.restartMs = (asked & SocketCan::AutoRestartMode) ? abilities.restartMs : 0;
    return plan;
}

QString modesRefusalWithoutController(const QVariant &value, const QString &interface)
{
    const std::optional<quint32> asked = modesOf(value);
    if (!value.isValid() || asked == 0u)
        return QString();
    if (!asked)
        return Messages::modesValue(value);
    for (const unsigned mode : allModes) {
        if (*asked & mode)
            return Messages::modeUnsupported(interface, mode);
    }
    return QString();
}

LinkPlan checkRatesTaken(const CanParameters &change, const LinkInfo &before, const LinkInfo &now,
                         const QString &interface)
{
    LinkPlan plan;
    if (!change.bitRate)
        return plan;
    // A controller that reports no rate, or no sample point, tells nothing of it.
    const quint32 bitRate = now.can.bitRate.value_or(0);
    const quint32 dataBitRate = now.can.dataBitRate.value_or(0);
    const quint32 samplePoint = now.can.samplePoint.value_or(0);
    const quint32 dataSamplePoint = now.can.dataSamplePoint.value_or(0);
    const auto off = [](const std::optional<quint32> &asked, quint32 running) {
        return asked && running != 0 && !withinTolerance(*asked, running);
    };
    if (off(change.bitRate, bitRate))
        plan.refusal = Messages::rateNotWithinTolerance(false, *change.bitRate, interface, bitRate);
    else if (off(change.dataBitRate, dataBitRate))
        plan.refusal = Messages::rateNotWithinTolerance(true, *change.dataBitRate, interface, dataBitRate);
    else if (off(change.samplePoint, samplePoint))
        plan.refusal = Messages::samplePointNotWithinTolerance(false, *change.samplePoint, interface, bitRate, samplePoint);
    else if (change.dataBitRate && off(change.dataSamplePoint, dataSamplePoint))
        plan.refusal = Messages::samplePointNotWithinTolerance(true, *change.dataSamplePoint, interface, dataBitRate,
                                                               dataSamplePoint);
    else
        return plan;
    // The rates of before with their sample points, and the mode: a data phase that was not
    // there goes again.
    if (before.can.bitRate) {
        const bool fdMode = before.can.controlModes() & CAN_CTRLMODE_FD;
        plan.change.bitRate = before.can.bitRate;
        plan.change.samplePoint = before.can.samplePoint;
        if (fdMode && before.can.dataBitRate) {
            plan.change.dataBitRate = before.can.dataBitRate;
            plan.change.dataSamplePoint = before.can.dataSamplePoint;
            plan.change.setControlModes(CAN_CTRLMODE_FD, CAN_CTRLMODE_FD);
        } else if (!fdMode && change.dataBitRate) {
            plan.change.setControlModes(CAN_CTRLMODE_FD, 0);
        }
    }
    return plan;
}

CanParameters modesPutBack(quint32 modes, const CanParameters &saved, const LinkInfo &now)
{
    CanParameters change;
    const quint32 differing = (linkModes(saved) ^ linkModes(now.can)) & modes;
    change.setControlModes(controlModesOf(differing), saved.controlModes());
    if (differing & SocketCan::TerminationMode)
        change.termination = saved.termination.value_or(0);
    if (differing & SocketCan::AutoRestartMode)
        change.restartMs = saved.restartMs.value_or(0);
    return change;
}
