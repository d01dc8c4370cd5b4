#include "linknetlink.h"
#include "socketcanbackend.h"

#include <QtCore/qvariant.h>

#include <linux/can/netlink.h>

#include <cerrno>
#include <climits>
#include <cmath>

namespace {

bool isBitRateKey(SocketCanQt::ConfigurationKey key)
{
    return key == QCanBusDevice::BitRateKey || key == QCanBusDevice::DataBitRateKey;
}

bool isDecimal(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// A bit rate as applications give it: an integer, a double that holds one (JSON), or its
// decimal digits (a settings file); in bits per second, positive and within the 32 bits in
// which the kernel holds it. 0 for anything else.
quint32 bitRateValue(const QVariant &value)
{
    bool ok = false;
    qulonglong rate = 0;
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short: {
        const qlonglong number = value.toLongLong();
        ok = number > 0;
        rate = qulonglong(number);
        break;
    }
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
        rate = value.toULongLong();
        ok = true;
        break;
    case QMetaType::Double:
    case QMetaType::Float: {
        const double number = value.toDouble();
        ok = std::isfinite(number) && number >= 1 && number <= double(UINT32_MAX) && std::floor(number) == number;
        rate = ok ? qulonglong(number) : 0;
        break;
    }
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        const QByteArray text = value.userType() == QMetaType::QString ? value.toString().toLatin1() : value.toByteArray();
        ok = isDecimal(text);
        if (ok)
            rate = text.toULongLong(&ok, 10);
        break;
    }
    default:
        break;
    }
    return ok && rate > 0 && rate <= UINT32_MAX ? quint32(rate) : 0;
}

// A rate the controller cannot take, as far as it tells: a driver with a fixed list of rates
// (slcan) takes those alone, which the kernel checks only once the link is down.
bool outsideFixedRates(const QVector<quint32> &fixedRates, quint32 rate)
{
    return !fixedRates.isEmpty() && !fixedRates.contains(rate);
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

    // At the asked rates already: nothing to send, and nothing that needs a privilege.
    if (!dataPhase && bitRate == link.bitRate)
        return true;
    if (dataPhase && fdMode && asked == link.dataBitRate && bitRate == link.bitRate)
        return true;

    // Refused before the link goes down, where the kernel says what the controller takes, and
    // where it would take the rates but then not bring the link up (open_candev()).
    int error = 0;
    if (dataPhase && link.supportedKnown && !(link.supportedControlModes & CAN_CTRLMODE_FD))
        error = EOPNOTSUPP;
    else if (outsideFixedRates(link.fixedBitRates, bitRate)
             || (withDataPhase && outsideFixedRates(link.fixedDataBitRates, dataBitRate)))
        error = EINVAL;
    else if (withDataPhase && dataBitRate < bitRate)
        error = EINVAL;
    if (error != 0) {
        setError(qt_error_string(error), QCanBusDevice::ConfigurationError);
        return false;
    }

    change->bitRate = bitRate;
    if (withDataPhase) {
        change->dataBitRate = dataBitRate;
        change->setControlMode(CAN_CTRLMODE_FD, CAN_CTRLMODE_FD);
    }
    return true;
}

// At connect, the rates of the controller, for the keys that the application left unset.
// They are the kernel's: removed again at close, never pushed into a later connect.
void SocketCanBackend::fillInBitRates(const LinkInfo &link)
{
    const struct {
        SocketCanQt::ConfigurationKey key;
        quint32 rate;
    } rates[] = { { QCanBusDevice::BitRateKey, link.bitRate },
                  { QCanBusDevice::DataBitRateKey, (link.controlMode & CAN_CTRLMODE_FD) ? link.dataBitRate : 0 } };
    for (const auto &rate : rates) {
        if (rate.rate == 0 || configurationParameter(rate.key).isValid())
            continue;
        // An int, as applications give a rate, where it fits.
        QCanBusDevice::setConfigurationParameter(
                rate.key, rate.rate <= quint32(INT_MAX) ? QVariant(int(rate.rate)) : QVariant(uint(rate.rate)));
        filledInKeys.append(rate.key);
    }
}

void SocketCanBackend::forgetFilledInBitRates()
{
    for (SocketCanQt::ConfigurationKey key : qAsConst(filledInKeys))
        QCanBusDevice::setConfigurationParameter(key, QVariant());
    filledInKeys.clear();
}
