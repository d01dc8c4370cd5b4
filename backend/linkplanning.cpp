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

// The rate the controller would run at, asked for that rate in that phase: one of its fixed
// rates, or what the kernel computes from its clock and timing limits; 0 when it takes no
// timing for it. Where the kernel reports neither, the asked rate itself: the kernel decides.
quint32 expectedRate(const LinkInfo &link, bool dataPhase, quint32 rate)
{
    const QVector<quint32> &fixedRates = dataPhase ? link.fixedDataBitRates : link.fixedBitRates;
    if (!fixedRates.isEmpty())
        return fixedRates.contains(rate) ? rate : 0;
    const std::optional<can_bittiming_const> &limits = dataPhase ? link.dataTimingLimits : link.timingLimits;
    if (!limits || link.clockHz == 0)
        return rate;
    return computedBitRate(rate, *limits, link.clockHz);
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

LinkPlan planBitRate(bool dataPhase, quint32 asked, const LinkSettings &settings, const LinkInfo &link,
                     const QString &interface)
{
    const bool fdMode = link.can.controlModes() & CAN_CTRLMODE_FD;
    const quint32 linkBitRate = link.can.bitRate.value_or(0);
    const quint32 linkDataBitRate = link.can.dataBitRate.value_or(0);
    quint32 bitRate = asked;
    quint32 dataBitRate = 0;
    if (dataPhase) {
        dataBitRate = asked;
        bitRate = settings.bitRate.value_or(linkBitRate);
    } else if (fdMode) {
        dataBitRate = settings.dataBitRate.value_or(linkDataBitRate);
    }
    const bool withDataPhase = dataBitRate != 0;

    // The rates the controller would run at for those asked, after the kernel's own timing
    // computation (a rate it rounds runs already when it runs at the rounded rate).
    const quint32 expectedBitRate = expectedRate(link, false, bitRate);
    const quint32 expectedDataBitRate = withDataPhase ? expectedRate(link, true, dataBitRate) : 0;

    // At the asked rates already, on a link that is up: nothing to send, and nothing that needs
    // a privilege. A link that is down runs at no rate: it is changed and brought up.
    LinkPlan plan;
    if (link.up && linkBitRate != 0 && expectedBitRate == linkBitRate
            && (!dataPhase || (fdMode && linkDataBitRate != 0 && expectedDataBitRate == linkDataBitRate))) {
        return plan;
    }

    // Refused before the link goes down, where the kernel says what the controller takes, and
    // where it would take the rates but then not bring the link up (open_candev()). The kernel
    // itself refuses a computed timing that is far off the asked rate only in some of its
    // paths: a rate the controller does not run within the tolerance of is refused here.
    if (dataPhase && link.supportedControlModes && !(*link.supportedControlModes & CAN_CTRLMODE_FD))
        return refusal(qt_error_string(EOPNOTSUPP));
    if (outsideFixedRates(link.fixedBitRates, bitRate)
            || (withDataPhase && outsideFixedRates(link.fixedDataBitRates, dataBitRate))) {
        return refusal(qt_error_string(EINVAL));
    }
    if (!withinTolerance(bitRate, expectedBitRate))
        return refusal(Messages::rateNotWithinTolerance(false, bitRate, interface, expectedBitRate));
    if (withDataPhase && !withinTolerance(dataBitRate, expectedDataBitRate))
        return refusal(Messages::rateNotWithinTolerance(true, dataBitRate, interface, expectedDataBitRate));
    if (withDataPhase && dataBitRate < bitRate)
        return refusal(qt_error_string(EINVAL));

    plan.change.bitRate = bitRate;
    if (withDataPhase) {
        plan.change.dataBitRate = dataBitRate;
        plan.change.setControlModes(CAN_CTRLMODE_FD, CAN_CTRLMODE_FD);
    }
    return plan;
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
    // A controller that reports no rate tells nothing.
    const quint32 bitRate = now.can.bitRate.value_or(0);
    const quint32 dataBitRate = now.can.dataBitRate.value_or(0);
    const bool bitRateOff = bitRate != 0 && !withinTolerance(*change.bitRate, bitRate);
    const bool dataBitRateOff = change.dataBitRate && dataBitRate != 0
            && !withinTolerance(*change.dataBitRate, dataBitRate);
    if (!bitRateOff && !dataBitRateOff)
        return plan;
    plan.refusal = bitRateOff ? Messages::rateNotWithinTolerance(false, *change.bitRate, interface, bitRate)
                              : Messages::rateNotWithinTolerance(true, *change.dataBitRate, interface, dataBitRate);
    // The rates of before, and the mode: a data phase that was not there goes again.
    if (before.can.bitRate) {
        const bool fdMode = before.can.controlModes() & CAN_CTRLMODE_FD;
        plan.change.bitRate = before.can.bitRate;
        if (fdMode && before.can.dataBitRate) {
            plan.change.dataBitRate = before.can.dataBitRate;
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
