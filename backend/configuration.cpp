// SPDX-License-Identifier: MIT
#include "socketcanbackend.h"
#include "controllerlink.h"
#include "integervalue.h"
#include "kernelrecords.h"
#include "linknetlink.h"
#include "linkplanning.h"
#include "messages.h"
#include "receiver.h"
#include "socketcanlogging.h"
#include "transmitter.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qvector.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

// The number in a filter's type or format. An application can put any number there (and
// QDataStream restores whatever it reads), but loading an enumeration outside the range of
// its members is undefined: its bytes are read as the underlying integer instead.
template<typename Enum>
int enumValue(const Enum &member)
{
    std::underlying_type_t<Enum> value;
    static_assert(sizeof(value) == sizeof(member), "an enumeration is stored as its underlying type");
    std::memcpy(&value, &member, sizeof(value));
    return int(value);
}

// The kernel's filter for one framework filter: the type adds the flag bits that must
// match, the format decides whether CAN_EFF_FLAG takes part in the comparison.
bool translateFilter(const QCanBusDevice::Filter &filter, can_filter *result)
{
    // Identifier and mask cover the 29 bits of an identifier. Above them the kernel reads
    // its flags, which only the type and the format set: a mask of all ones with
    // CAN_ERR_FLAG in it would make an error-frame filter that no data frame passes.
    canid_t id = filter.frameId & CAN_EFF_MASK;
    canid_t mask = filter.frameIdMask & CAN_EFF_MASK;
    switch (enumValue(filter.type)) {
    case QCanBusFrame::DataFrame:
        mask |= CAN_RTR_FLAG;
        break;
    case QCanBusFrame::ErrorFrame:
        id |= CAN_ERR_FLAG;
        mask |= CAN_ERR_FLAG;
        break;
    case QCanBusFrame::RemoteRequestFrame:
        id |= CAN_RTR_FLAG;
        mask |= CAN_RTR_FLAG;
        break;
    case QCanBusFrame::InvalidFrame: // any frame type
        break;
    default:
        return false;
    }

    switch (enumValue(filter.format) & QCanBusDevice::Filter::MatchBaseAndExtendedFormat) {
    case QCanBusDevice::Filter::MatchBaseFormat:
        mask |= CAN_EFF_FLAG;
        break;
    case QCanBusDevice::Filter::MatchExtendedFormat:
        id |= CAN_EFF_FLAG;
        mask |= CAN_EFF_FLAG;
        break;
    default:
        break;
    }
    result->can_id = id;
    result->can_mask = mask;
    return true;
}


bool isFilterType(const QCanBusFrame::FrameType &member)
{
    const int type = enumValue(member);
    return type == QCanBusFrame::DataFrame || type == QCanBusFrame::ErrorFrame
            || type == QCanBusFrame::RemoteRequestFrame || type == QCanBusFrame::InvalidFrame;
}

// The error classes to receive: QCanBusFrame::FrameErrors, or an integer taken as the mask
// it plainly is, also when it comes as a double (as JSON numbers do) or as decimal or 0x
// text (as settings files give it). False for anything else, a bool included: no value is
// read as a mask it does not state.
bool errorMask(const QVariant &value, can_err_mask_t *mask)
{
    if (value.userType() == qMetaTypeId<QCanBusFrame::FrameErrors>()) {
        *mask = can_err_mask_t(value.value<QCanBusFrame::FrameErrors>());
        return true;
    }
    // Any integer type, its low bits the mask; a double of the range a mask or an int
    // holds, as the same integer would be; decimal or 0x text, blanks around it dropped.
    qint64 number = 0;
    if (!integerValue(value, std::numeric_limits<qint32>::min(), std::numeric_limits<can_err_mask_t>::max(),
                      DecimalText | HexText | BlanksAroundText | AnyIntegerType, &number)) {
        return false;
    }
    *mask = can_err_mask_t(number);
    return true;
}


// The filters the value holds: an empty list for anything else.
QList<QCanBusDevice::Filter> filtersOf(const QVariant &value)
{
    return value.value<QList<QCanBusDevice::Filter>>();
}

// Why a filter list cannot be set, or an empty text.
QString filtersRefusal(const QList<QCanBusDevice::Filter> &filters)
{
    // The kernel takes at most CAN_RAW_FILTER_MAX filters on a socket, and refuses more with
    // EINVAL: refused here already, a list that cannot work is never stored.
    if (filters.size() > CAN_RAW_FILTER_MAX)
        return qt_error_string(EINVAL);
    for (const QCanBusDevice::Filter &filter : filters) {
        if (!isFilterType(filter.type))
            return Messages::filterFrameType(enumValue(filter.type));
        if (filter.frameId > CAN_EFF_MASK)
            return Messages::filterIdentifier(filter.frameId);
    }
    return QString();
}

bool isSocketOption(int key)
{
    return key == QCanBusDevice::RawFilterKey || key == QCanBusDevice::ErrorFilterKey
            || key == QCanBusDevice::LoopbackKey || key == QCanBusDevice::ReceiveOwnKey
            || key == QCanBusDevice::CanFdKey;
}

// Frames in flight with transmit confirmation, at most: more than a controller holds (a gs_usb
// adapter takes 21 before the kernel refuses more).
constexpr int maxFramesInFlight = 64;

// The error classes that transmit confirmation reads, besides those the application asks for:
// the controller's bus-off and a frame nobody acknowledged.
constexpr can_err_mask_t confirmationErrors = CAN_ERR_BUSOFF | CAN_ERR_ACK;

// Puts a socket option's value into the socket: the errno, or -1 with the text in *text. With
// transmit confirmation (confirming), the socket receives its own frames and the error classes
// the confirmation reads too.
int setSocketOption(int socket, int key, const QVariant &value, bool confirming, QString *text)
{
    int result = -1;
    switch (key) {
    case QCanBusDevice::RawFilterKey: {
        const auto filters = filtersOf(value);
        if (filters.isEmpty()) {
            // One filter with a zero mask matches every identifier.
            const can_filter passAll = { 0, 0 };
            if (::setsockopt(socket, SOL_CAN_RAW, CAN_RAW_FILTER, &passAll, sizeof(passAll)) < 0) {
                const int error = errno;
                qCWarning(socketCanCategory, Messages::filtersNotUnset);
                return error;
            }
            return 0;
        }
        // One array, so that the kernel replaces the whole filter set in one call.
        QVector<can_filter> kernelFilters(filters.size());
        for (int i = 0; i < filters.size(); ++i) {
            if (!translateFilter(filters.at(i), &kernelFilters[i])) {
                *text = Messages::filterFrameType(enumValue(filters.at(i).type));
                return -1;
            }
        }
        result = ::setsockopt(socket, SOL_CAN_RAW, CAN_RAW_FILTER, kernelFilters.constData(),
                              socklen_t(sizeof(can_filter) * size_t(kernelFilters.size())));
        break;
    }
    case QCanBusDevice::ErrorFilterKey: {
        // Removed: the kernel's default, no error frames.
        can_err_mask_t mask = 0;
        if (value.isValid() && !errorMask(value, &mask)) {
            *text = Messages::errorMaskValue(value);
            return -1;
        }
        if (confirming)
            mask |= confirmationErrors;
        result = ::setsockopt(socket, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof(mask));
        break;
    }
    default: {
        const int option = key == QCanBusDevice::LoopbackKey      ? CAN_RAW_LOOPBACK
                         : key == QCanBusDevice::ReceiveOwnKey    ? CAN_RAW_RECV_OWN_MSGS
                                                                  : CAN_RAW_FD_FRAMES;
        const int enable = value.toBool() || (confirming && key == QCanBusDevice::ReceiveOwnKey) ? 1 : 0;
        result = ::setsockopt(socket, SOL_CAN_RAW, option, &enable, sizeof(enable));
        break;
    }
    }
    return result < 0 ? errno : 0;
}

} // namespace

void SocketCanBackend::storeDefaultParameters()
{
    QCanBusDevice::setConfigurationParameter(QCanBusDevice::LoopbackKey, true);
    QCanBusDevice::setConfigurationParameter(QCanBusDevice::ReceiveOwnKey, false);
    QCanBusDevice::setConfigurationParameter(
            QCanBusDevice::ErrorFilterKey,
            QVariant::fromValue(QCanBusFrame::FrameErrors(QCanBusFrame::AnyError)));
    QCanBusDevice::setConfigurationParameter(QCanBusDevice::CanFdKey, false);
}

void SocketCanBackend::setConfigurationParameter(SocketCanQt::ConfigurationKey frameworkKey, const QVariant &value)
{
    const int key = SocketCanQt::keyNumber(frameworkKey);

    // Values that can never be applied are refused whenever they are set, and never stored.
    // An invalid value removes the key, as it removes any other.
    QString refusal;
    if (key == QCanBusDevice::RawFilterKey) {
        refusal = filtersRefusal(filtersOf(value));
    } else if (key == QCanBusDevice::ErrorFilterKey) {
        can_err_mask_t mask = 0;
        if (value.isValid() && !errorMask(value, &mask))
            refusal = Messages::errorMaskValue(value);
    } else if ((key == QCanBusDevice::BitRateKey || key == QCanBusDevice::DataBitRateKey) && value.isValid()
               && !bitRateOf(value)) {
        refusal = Messages::bitRateValue(value);
    } else if ((key == SocketCan::SamplePointKey.number() || key == SocketCan::DataSamplePointKey.number())
               && value.isValid() && !samplePointOf(value)) {
        refusal = Messages::samplePointValue(key == SocketCan::DataSamplePointKey.number(), value);
    } else if (key == SocketCan::ErrorCountersKey.number()) {
        // The controller's alone, removed too.
        refusal = Messages::errorCountersReadOnly();
    } else if (key == SocketCan::ControllerModesKey && value.isValid() && !modesOf(value)) {
        refusal = Messages::modesValue(value);
    } else if (key == QCanBusDevice::LoopbackKey && value.isValid() && !value.toBool() && transmitter->confirms()) {
        refusal = Messages::confirmationWithoutLoopback(interfaceName);
    } else if (Receiver::ownsKey(key) && !receiver->check(key, value)) {
        return;
    }
    if (!refusal.isEmpty()) {
        setError(refusal, QCanBusDevice::ConfigurationError);
        return;
    }

    // While connected the socket decides: the store never records a value it refused.
    if (socketDescriptor != -1 && !applyParameter(key, value))
        return;
    // A receiver's key is stored as the socket took it.
    const bool taken = socketDescriptor != -1 && Receiver::ownsKey(key) && value.isValid();
    storeParameter(key, taken ? receiver->value(key) : value);
    receiver->keySet(key, value);
    if (link) {
        link->keySet(key, value);
        link->idle();
    }

    if (key == QCanBusDevice::CanFdKey)
        transmitter->setFdFrames(value.toBool());
}

bool SocketCanBackend::applyParameter(int key, const QVariant &value)
{
    if (isSocketOption(key)) {
        QString text;
        const int error = setSocketOption(int(socketDescriptor), key, value, transmitter->confirms(), &text);
        if (error == 0) {
            if (key == QCanBusDevice::ReceiveOwnKey || key == QCanBusDevice::ErrorFilterKey)
                confirmationChanged(transmitter->confirms());
            return true;
        }
        setError(error > 0 ? qt_error_string(error) : text, QCanBusDevice::ConfigurationError);
        return false;
    }
    if (Receiver::ownsKey(key)) {
        if (!receiver->apply(key, value))
            return false;
        // The frames in flight follow the room the echoes have.
        if (key == SocketCan::ReceiveBufferSizeKey)
            confirmationChanged(transmitter->confirms());
        return true;
    }
    if (key == SocketCan::TransmitConfirmationKey.number())
        return applyTransmitConfirmation(value.toBool());
    // A CAN controller's bit rates and modes are its link's; other links have no rates, and no
    // modes but none.
    if (link && ControllerLink::ownsKey(key)) {
        const QPointer<ControllerLink> part = link;
        QVector<int> failed;
        const bool applied = part->apply({ ControllerLink::Setting(key, value) }, &failed);
        if (part)
            part->idle();
        return applied;
    }
    if (key == SocketCan::ControllerModesKey) {
        const QString refusal = modesRefusalWithoutController(value, interfaceName);
        if (refusal.isEmpty())
            return true;
        setError(refusal, QCanBusDevice::ConfigurationError);
        return false;
    }
    setError(Messages::noSuchConfiguration(key), QCanBusDevice::ConfigurationError);
    return false;
}

// The driver must hand each sent frame back (IFF_ECHO), which the kernel does only for frames it
// loops back: then the socket receives its own frames and the error classes the confirmation
// reads, whatever the application asked for.
bool SocketCanBackend::applyTransmitConfirmation(bool on)
{
    if (on) {
        RouteSocket route;
        LinkInfo info;
        const int error = route.queryLink(boundIndex, &info);
        QString refusal;
        if (error != 0)
            refusal = qt_error_string(error);
        else if (!info.echo)
            refusal = Messages::noEcho(interfaceName);
        else if (!parameter(QCanBusDevice::LoopbackKey).toBool())
            refusal = Messages::confirmationWithoutLoopback(interfaceName);
        if (!refusal.isEmpty()) {
            setError(refusal, QCanBusDevice::ConfigurationError);
            return false;
        }
    }
    const int socket = int(socketDescriptor);
    for (const int key : { int(QCanBusDevice::ReceiveOwnKey), int(QCanBusDevice::ErrorFilterKey) }) {
        QString text;
        const int error = setSocketOption(socket, key, parameter(key), on, &text);
        if (error != 0) {
            setError(error > 0 ? qt_error_string(error) : text, QCanBusDevice::ConfigurationError);
            return false;
        }
    }
    confirmationChanged(on);
    return true;
}

// What the receiver hands on with confirmation, and how many frames may be in flight: half of
// what the receive buffer holds, for the echoes beside the frames of other nodes.
void SocketCanBackend::confirmationChanged(bool on)
{
    can_err_mask_t mask = 0;
    const QVariant errors = parameter(QCanBusDevice::ErrorFilterKey);
    if (errors.isValid() && !errorMask(errors, &mask))
        mask = 0;
    receiver->setConfirmation(on, parameter(QCanBusDevice::ReceiveOwnKey).toBool(), mask);
    transmitter->setConfirmation(on, qBound(1, receiver->bufferFrames() / 2, maxFramesInFlight));
}
