// SPDX-License-Identifier: MIT
#include "integervalue.h"
#include "linknetlink.h"
#include "ratecalculation.h"
#include "socketcanbackend.h"

#include <QtCore/qvariant.h>

#include <linux/can/netlink.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace {

bool isBitRateKey(SocketCanQt::ConfigurationKey key)
{
    return key == QCanBusDevice::BitRateKey || key == QCanBusDevice::DataBitRateKey;
}

// A bit rate as applications give it: an integer, a double that holds one (JSON), or its
// decimal digits (a settings file); in bits per second, positive and within the 32 bits in
// which the kernel holds it. 0 for anything else.
quint32 bitRateValue(const QVariant &value)
{
    qint64 rate = 0;
    return integerValue(value, 1, UINT32_MAX, DecimalText, &rate) ? quint32(rate) : 0;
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
    const bool hasLimits = dataPhase ? link.hasDataTimingLimits : link.hasTimingLimits;
    if (!hasLimits || link.clockHz == 0)
        return rate;
    return computedBitRate(rate, dataPhase ? link.dataTimingLimits : link.timingLimits, link.clockHz);
}

QString notWithinFivePercent(bool dataPhase, quint32 asked, const QString &interface, quint32 running)
{
    if (running == 0) {
        return dataPhase ? SocketCanBackend::tr("Cannot set data bit rate %1: the controller of %2 cannot run within 5% of it.")
                                   .arg(asked).arg(interface)
                         : SocketCanBackend::tr("Cannot set bit rate %1: the controller of %2 cannot run within 5% of it.")
                                   .arg(asked).arg(interface);
    }
    return dataPhase ? SocketCanBackend::tr("Cannot set data bit rate %1: the controller of %2 cannot run within 5% of it (it "
                                            "would run at %3).").arg(asked).arg(interface).arg(running)
                     : SocketCanBackend::tr("Cannot set bit rate %1: the controller of %2 cannot run within 5% of it (it "
                                            "would run at %3).").arg(asked).arg(interface).arg(running);
}

// A change of the link's rates, as `ip link set DEV type can bitrate B [dbitrate D fd on]`
// sends it; with fdOff (and no data rate), CAN FD mode off.
QByteArray rateChange(int ifindex, quint32 bitRate, quint32 dataBitRate, bool fdOff = false)
{
    LinkRequest request(RTM_NEWLINK, NLM_F_ACK, ifindex);
    request.openCanData();
    if (bitRate != 0) {
        can_bittiming timing = {};
        timing.bitrate = bitRate;
        request.addAttribute(IFLA_CAN_BITTIMING, &timing, sizeof(timing));
    }
    if (dataBitRate != 0) {
        can_bittiming dataTiming = {};
        dataTiming.bitrate = dataBitRate;
        request.addAttribute(IFLA_CAN_DATA_BITTIMING, &dataTiming, sizeof(dataTiming));
    }
    if (dataBitRate != 0 || fdOff) {
        can_ctrlmode mode = {};
        mode.mask = CAN_CTRLMODE_FD;
        mode.flags = dataBitRate != 0 ? CAN_CTRLMODE_FD : 0;
        request.addAttribute(IFLA_CAN_CTRLMODE, &mode, sizeof(mode));
    }
    request.closeCanData();
    return request.finished();
}

} // namespace

bool SocketCanBackend::checkBitRate(SocketCanQt::ConfigurationKey key, const QVariant &value)
{
    // An invalid value is the framework's way to remove a key.
    if (!isBitRateKey(key) || !value.isValid() || bitRateValue(value) != 0)
        return true;
    setError(tr("Cannot set bit rate %1: a bit rate is a positive integer, in bits per second.").arg(value.toString()),
             QCanBusDevice::ConfigurationError);
    return false;
}

// A rate the application set itself (not one filled in from the controller), or 0.
quint32 SocketCanBackend::applicationBitRate(SocketCanQt::ConfigurationKey key) const
{
    return filledInKeys.contains(key) ? 0 : bitRateValue(configurationParameter(key));
}

// As `ip link set DEV type can bitrate B` does, and for a data rate `bitrate B dbitrate D fd
// on` with the application's B or else the controller's own (the kernel takes the data phase
// only with both and the mode). A controller in CAN FD mode gets its bit rate with the data
// phase too, the application's D or else its own: the kernel brings it up only with a data
// rate at least its bit rate, and both at once take one down and up. The kernel computes the
// timing from the rates. The change goes into change, nothing when the controller runs at
// the rates already.
bool SocketCanBackend::planBitRates(SocketCanQt::ConfigurationKey key, const QVariant &value, const LinkInfo &link,
                                    LinkChange *change)
{
    if (!value.isValid())
        return true;
    const bool dataPhase = key == QCanBusDevice::DataBitRateKey;
    const bool fdMode = link.controlMode & CAN_CTRLMODE_FD;
    const quint32 asked = bitRateValue(value);
    quint32 bitRate = asked;
    quint32 dataBitRate = 0;
    if (dataPhase) {
        dataBitRate = asked;
        bitRate = applicationBitRate(QCanBusDevice::BitRateKey);
        if (bitRate == 0)
            bitRate = link.bitRate;
    } else if (fdMode) {
        dataBitRate = applicationBitRate(QCanBusDevice::DataBitRateKey);
        if (dataBitRate == 0)
            dataBitRate = link.dataBitRate;
    }
    const bool withDataPhase = dataBitRate != 0;

    // The rates the controller would run at for those asked, after the kernel's own timing
    // computation (a rate it rounds runs already when it runs at the rounded rate).
    const quint32 expectedBitRate = expectedRate(link, false, bitRate);
    const quint32 expectedDataBitRate = withDataPhase ? expectedRate(link, true, dataBitRate) : 0;

    // At the asked rates already, on a link that is up: nothing to send, and nothing that
    // needs a privilege. A link that is down runs at no rate: it is changed and brought up,
    // or the failure is reported (a change that could not bring it up again left it so).
    if (link.up && link.bitRate != 0 && expectedBitRate == link.bitRate
            && (!dataPhase || (fdMode && link.dataBitRate != 0 && expectedDataBitRate == link.dataBitRate))) {
        return true;
    }

    // Refused before the link goes down, where the kernel says what the controller takes, and
    // where it would take the rates but then not bring the link up (open_candev()). The
    // kernel itself refuses a computed timing that is far off the asked rate only in some of
    // its paths: a rate the controller does not run within 5 % of is refused here.
    int error = 0;
    if (dataPhase && link.supportedKnown && !(link.supportedControlModes & CAN_CTRLMODE_FD))
        error = EOPNOTSUPP;
    else if (outsideFixedRates(link.fixedBitRates, bitRate)
             || (withDataPhase && outsideFixedRates(link.fixedDataBitRates, dataBitRate)))
        error = EINVAL;
    if (error != 0) {
        setError(qt_error_string(error), QCanBusDevice::ConfigurationError);
        return false;
    }

    if (!withinFivePercent(bitRate, expectedBitRate)) {
        setError(notWithinFivePercent(false, bitRate, interfaceName, expectedBitRate), QCanBusDevice::ConfigurationError);
        return false;
    }
    if (withDataPhase && !withinFivePercent(dataBitRate, expectedDataBitRate)) {
        setError(notWithinFivePercent(true, dataBitRate, interfaceName, expectedDataBitRate),
                 QCanBusDevice::ConfigurationError);
        return false;
    }
    if (withDataPhase && dataBitRate < bitRate) {
        setError(qt_error_string(EINVAL), QCanBusDevice::ConfigurationError);
        return false;
    }

    change->bitRate = bitRate;
    if (withDataPhase) {
        change->dataBitRate = dataBitRate;
        change->setControlMode(CAN_CTRLMODE_FD, CAN_CTRLMODE_FD);
    }
    return true;
}

// After a change of the rates, what the kernel made of it: a controller whose timing the
// computation before the change does not know may still run far off. Then its old rates
// (those of before) are put back, and false returned.
bool SocketCanBackend::checkBitRatesTaken(const LinkChange &change, const LinkInfo &before)
{
    if (change.bitRate == 0)
        return true;
    LinkInfo now;
    if (queryLink(interfaceIndex, &now) != 0)
        return true;
    const bool withDataPhase = change.dataBitRate != 0;
    const bool fdMode = before.controlMode & CAN_CTRLMODE_FD;
    // A controller that reports no rate (0) tells nothing.
    const bool bitRateOff = now.bitRate != 0 && !withinFivePercent(change.bitRate, now.bitRate);
    const bool dataBitRateOff = withDataPhase && now.dataBitRate != 0 && !withinFivePercent(change.dataBitRate, now.dataBitRate);
    if (!bitRateOff && !dataBitRateOff)
        return true;
    if (before.bitRate != 0) {
        changeLinkWhileDown(rateChange(interfaceIndex, before.bitRate, fdMode ? before.dataBitRate : 0,
                                       withDataPhase && !fdMode));
    }
    setError(bitRateOff ? notWithinFivePercent(false, change.bitRate, interfaceName, now.bitRate)
                        : notWithinFivePercent(true, change.dataBitRate, interfaceName, now.dataBitRate),
             QCanBusDevice::ConfigurationError);
    return false;
}

// The rates of the controller, at connect and at every change of the link while connected,
// for the keys that the application left unset; a data rate only in CAN FD mode. They are
// the kernel's: removed again at close, never pushed into a later connect.
void SocketCanBackend::fillInBitRates(const LinkInfo &link)
{
    const struct {
        SocketCanQt::ConfigurationKey key;
        quint32 rate;
    } rates[] = { { QCanBusDevice::BitRateKey, link.bitRate },
                  { QCanBusDevice::DataBitRateKey, (link.controlMode & CAN_CTRLMODE_FD) ? link.dataBitRate : 0 } };
    for (const auto &rate : rates) {
        const bool filledIn = filledInKeys.contains(rate.key);
        if (!filledIn && configurationParameter(rate.key).isValid())
            continue;
        // An int, as applications give a rate, where it fits.
        const QVariant value = rate.rate == 0                ? QVariant()
                             : rate.rate <= quint32(INT_MAX) ? QVariant(int(rate.rate))
                                                             : QVariant(uint(rate.rate));
        if (filledIn && configurationParameter(rate.key) == value)
            continue;
        QCanBusDevice::setConfigurationParameter(rate.key, value);
        if (rate.rate == 0)
            filledInKeys.removeOne(rate.key);
        else if (!filledIn)
            filledInKeys.append(rate.key);
    }
}

void SocketCanBackend::forgetFilledInBitRates()
{
    for (SocketCanQt::ConfigurationKey key : std::as_const(filledInKeys))
        QCanBusDevice::setConfigurationParameter(key, QVariant());
    filledInKeys.clear();
}
